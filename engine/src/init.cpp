// R's side of the kernel: the .Call entry points, which check and convert
// their arguments on R's thread before any thread starts, and the routine
// table.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "kernel.h"
#include "setup.h"

using namespace tovald_engine;

namespace {

// Argument errors are thrown as exceptions and turned into R errors at the
// entry points, after every C++ object has been destroyed.
[[noreturn]] void fail(const char* fmt, ...) {
  // Holds the formatted message; vsnprintf cuts anything longer than 511 characters and still ends
  // it with a null.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The exception takes its own copy of the text, so buf may vanish with this frame. Throwing,
  // where Rf_error would jump, lets the vectors of the callers release their memory on the way to
  // guarded.
  throw std::invalid_argument(buf);
}

// Looks an element up by name with a linear scan; the first match wins. An element that is present
// but NULL comes back as R_NilValue, so the type checks of the callers decide whether that is
// acceptable.
SEXP get(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  // A list without names has R_NilValue here and is refused before STRING_ELT could be applied to
  // it.
  if (TYPEOF(list) != VECSXP || names == R_NilValue) fail("tovald engine: a named list is needed");
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
    if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
  // fail never returns, so the function needs no return value after the loop.
  fail("tovald engine: element '%s' is missing", name);
}

// An element that may be absent or NULL (R_NilValue then).
SEXP get_optional(SEXP list, const char* name) {
  // The same lookup as get, and the same refusal of an unnamed list; the two differ just in what a
  // missing name leads to.
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || names == R_NilValue) fail("tovald engine: a named list is needed");
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
    if (std::string(CHAR(STRING_ELT(names, k))) == name) return VECTOR_ELT(list, k);
  return R_NilValue;
}

// Returns a pointer into x itself, with no copy, so the result is usable only while R keeps x
// alive. The number of rows is imposed by the caller and the number of columns is reported through
// *cols, which may be 0.
const double* real_matrix(SEXP x, const char* name, int rows, int* cols) {
  if (TYPEOF(x) != REALSXP) fail("tovald engine: '%s' must be a double matrix", name);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(dim) != 2 || INTEGER(dim)[0] != rows)
    fail("tovald engine: '%s' must be a matrix with %d rows", name, rows);
  *cols = INTEGER(dim)[1];
  // R stores matrices by column: element (i, j), both from 0, is at i + j * rows.
  return REAL(x);
}

// A double matrix of any dimensions, its length checked against them; its
// numbers of rows and columns in *rows and *cols.
const double* any_real_matrix(SEXP x, const char* name, R_xlen_t* rows, R_xlen_t* cols) {
  if (TYPEOF(x) != REALSXP) fail("tovald engine: '%s' must be a double matrix", name);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A plain vector has no dim attribute, its length here is 0, and it is refused; so is an array
  // of three dimensions.
  if (Rf_length(dim) != 2) fail("tovald engine: '%s' must be a matrix", name);
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
  // Both factors are R_xlen_t, so on a 64-bit R the product does not overflow where int would:
  // 100000 rows by 100000 columns is 1e10 elements.
  if (*rows * *cols != Rf_xlength(x)) fail("tovald engine: '%s' has the wrong length for its dimensions", name);
  return REAL(x);
}

// The columns of a double matrix with `rows` rows, or of a list of them
// side by side.
std::vector<const double*> real_columns(SEXP x, const char* name, int rows) {
  // One pointer per column, each to the start of that column in R's memory. Two matrices of 2 and
  // 3 columns give 5 pointers, in that order, which is also the order the coefficient indices in
  // params_of must follow.
  std::vector<const double*> out;
  const auto add = [&](SEXP m) {
    int cols = 0;
    const double* p = real_matrix(m, name, rows, &cols);
    // The cast comes before the product, so that the offset of a late column is computed in size_t
    // and not in int.
    for (int j = 0; j < cols; ++j) out.push_back(p + std::size_t(j) * rows);
  };
  if (TYPEOF(x) == VECSXP) {
    for (R_xlen_t k = 0; k < Rf_xlength(x); ++k) add(VECTOR_ELT(x, k));
  } else {
    // Anything that is not a list goes through real_matrix, so NULL fails here; a model without
    // covariates passes a matrix with 0 columns or an empty list.
    add(x);
  }
  return out;
}

// Also a pointer into R's memory. Integer vectors are refused and not converted, since a
// conversion would need a new object that somebody has to protect.
const double* real_vector(SEXP x, const char* name, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != n)
    fail("tovald engine: '%s' must be a double vector of length %lld", name, (long long)n);
  return REAL(x);
}

// The type is strict: 1 is accepted, 1L is not.
double real_scalar(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1) fail("tovald engine: '%s' must be one number", name);
  return REAL(x)[0];
}

// The counterpart for integers: 2L is accepted, a plain 2 is a double in R and is refused.
int int_scalar(SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
    fail("tovald engine: '%s' must be one integer", name);
  return INTEGER(x)[0];
}

// 1-based R indices into theta, converted to 0-based and checked.
std::vector<int> indices(SEXP x, const char* name, int n, int P) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != n)
    fail("tovald engine: '%s' must be an integer vector of length %d", name, n);
  std::vector<int> out(n);
  // With P = 6, the R vector c(1, 4) becomes {0, 3}; 0 and 7 are refused, so each result can index
  // theta without a further check.
  for (int k = 0; k < n; ++k) {
    const int v = INTEGER(x)[k];
    if (v == NA_INTEGER || v < 1 || v > P) fail("tovald engine: '%s' indexes outside theta", name);
    out[k] = v - 1;
  }
  return out;
}

// Builds the view of the subjects that the other routines read. Its delta, columns, basis and
// start are pointers into the R list, so the result must not outlive the .Call that received the
// list. Later steps rely on the order here: N is fixed first and each other length is checked
// against it.
Data data_of(SEXP data) {
  Data d;
  SEXP delta = get(data, "delta");
  if (TYPEOF(delta) != REALSXP) fail("tovald engine: 'delta' must be a double vector");
  // This test has to precede the narrowing to int on the next line.
  if (Rf_xlength(delta) > 2147483647) fail("tovald engine: too many subjects for one engine");
  d.N = int(Rf_xlength(delta));
  d.delta = REAL(delta);
  // Written as a negated equality so that NA and NaN, which equal nothing, are refused as well.
  for (int i = 0; i < d.N; ++i)
    if (!(d.delta[i] == 0.0 || d.delta[i] == 1.0)) fail("tovald engine: 'delta' must hold 0 or 1 (element %d)", i + 1);
  // The column counts nc and nh come from the matrices themselves; params_of later demands exactly
  // as many coefficient indices.
  d.xc = real_columns(get(data, "xc"), "xc", d.N);
  d.nc = int(d.xc.size());
  d.xh = real_columns(get(data, "xh"), "xh", d.N);
  d.nh = int(d.xh.size());
  d.basis = real_matrix(get(data, "basis"), "basis", d.N, &d.K);
  if (d.K < 1) fail("tovald engine: the spline basis needs a column");
  // start holds m + 1 offsets counted from 0: cluster j owns the subjects start[j] up to but not
  // including start[j + 1]. For clusters of 2, 3 and 1 subjects it is 0, 2, 5, 6, so m = 3 and N =
  // 6.
  SEXP start = get(data, "start");
  if (TYPEOF(start) != INTSXP || Rf_xlength(start) < 1)
    fail("tovald engine: 'start' must be an integer vector");
  d.m = int(Rf_xlength(start)) - 1;
  d.start = INTEGER(start);
  if (d.start[0] != 0 || d.start[d.m] != d.N) fail("tovald engine: 'start' must run from 0 to N");
  // Strictly increasing offsets between 0 and N mean that the clusters cover each subject once and
  // that none is empty. An NA also fails, because R stores it as the smallest int.
  for (int j = 0; j < d.m; ++j)
    if (d.start[j + 1] <= d.start[j]) fail("tovald engine: every cluster needs a subject");
  // Without weights the member keeps the default it has in Data.
  SEXP w = get_optional(data, "weight");
  if (w != R_NilValue) {
    d.weight = real_vector(w, "weight", d.N);
    // The negated comparison catches NaN, and the second test catches infinity.
    for (int i = 0; i < d.N; ++i)
      if (!(d.weight[i] > 0) || !std::isfinite(d.weight[i]))
        fail("tovald engine: 'weight' must be positive and finite");
  }
  // The two offsets are independent of each other: names and destinations are paired by position,
  // so one loop checks both and a missing one is skipped.
  const char* offs[2] = {"offset_cure", "offset_hazard"};
  const double** to[2] = {&d.off_cure, &d.off_hazard};
  for (int k = 0; k < 2; ++k) {
    SEXP o = get_optional(data, offs[k]);
    if (o == R_NilValue) continue;
    *to[k] = real_vector(o, offs[k], d.N);
    for (int i = 0; i < d.N; ++i)
      if (!std::isfinite((*to[k])[i])) fail("tovald engine: '%s' must be finite", offs[k]);
  }
  return d;
}

// Needs a Data that is already filled, since nc, nh and K set how many indices each block of theta
// must have. It copies theta and forms the exponentials once, so that they are not recomputed for
// each subject.
Params params_of(SEXP theta, SEXP r, SEXP idx, const Data& d) {
  Params par;
  if (TYPEOF(theta) != REALSXP) fail("tovald engine: 'theta' must be a double vector");
  par.P = int(Rf_xlength(theta));
  par.theta.assign(REAL(theta), REAL(theta) + par.P);
  par.r = real_scalar(r, "r");
  // no cure intercept: a model without a cure fraction, and no cure covariates
  SEXP c0 = get(idx, "cure0");
  // An empty integer vector, integer(0), is the signal for a model without a cure fraction. A NULL
  // is not: it goes on to indices and is refused there.
  const bool cure = !(TYPEOF(c0) == INTSXP && Rf_xlength(c0) == 0);
  if (!cure && d.nc) fail("tovald engine: a model without a cure intercept has no cure covariates");
  // -1 marks the absent intercept; a real position is 0 or more.
  par.i_cure0 = cure ? indices(c0, "cure0", 1, par.P)[0] : -1;
  par.i_cure = indices(get(idx, "cure"), "cure", d.nc, par.P);
  par.i_hazard = indices(get(idx, "hazard"), "hazard", d.nh, par.P);
  par.i_logsigma = indices(get(idx, "logsigma"), "logsigma", 1, par.P)[0];
  par.i_spline = indices(get(idx, "spline"), "spline", d.K, par.P);
  // theta carries log sigma and the logs of the spline coefficients, so the exponentials are
  // positive for ordinary finite values without any constraint on theta.
  par.sigma = std::exp(par.theta[par.i_logsigma]);
  par.exp_gamma.resize(d.K);
  for (int k = 0; k < d.K; ++k) par.exp_gamma[k] = std::exp(par.theta[par.i_spline[k]]);
  return par;
}

// Reads a quadrature rule of H nodes. A common rule needs just nodes and log weights; an adaptive
// one also has four numbers per cluster and Gauss-type tables split over four panels.
Rule rule_of(SEXP rule, const Data& d) {
  Rule q;
  q.H = int_scalar(get(rule, "H"), "H");
  if (q.H < 1) fail("tovald engine: a rule needs a node");
  // Comparing with TRUE makes NA count as not adaptive.
  q.adaptive = Rf_asLogical(get(rule, "adaptive")) == TRUE;
  const double* x = real_vector(get(rule, "node"), "node", q.H);
  const double* lw = real_vector(get(rule, "log_weight"), "log_weight", q.H);
  q.node.assign(x, x + q.H);
  q.log_weight.assign(lw, lw + q.H);
  // For a common rule the remaining elements are never looked up, so the list may leave them out.
  if (!q.adaptive) return q;
  // One value per cluster in each of these, the shape in which modes_body returns its mu, s, lo
  // and hi.
  q.mu = real_vector(get(rule, "mu"), "mu", d.m);
  q.s = real_vector(get(rule, "s"), "s", d.m);
  q.lo = real_vector(get(rule, "lo"), "lo", d.m);
  q.hi = real_vector(get(rule, "hi"), "hi", d.m);
  SEXP n = get(rule, "panel_n");
  if (TYPEOF(n) != INTSXP || Rf_xlength(n) != 4) fail("tovald engine: 'panel_n' must be 4 integers");
  // The panels lie one after another in the two tables, so their sizes must add up to H: sizes 5,
  // 10, 10 and 5 fit H = 30 and nothing else.
  int tot = 0;
  for (int p = 0; p < 4; ++p) {
    q.panel_n[p] = INTEGER(n)[p];
    if (q.panel_n[p] < 1) fail("tovald engine: every panel needs a node");
    tot += q.panel_n[p];
  }
  if (tot != q.H) fail("tovald engine: the panels must hold H nodes");
  const double* gx = real_vector(get(rule, "gl_node"), "gl_node", tot);
  const double* gw = real_vector(get(rule, "gl_log_weight"), "gl_log_weight", tot);
  q.gl_node.assign(gx, gx + tot);
  q.gl_log_weight.assign(gw, gw + tot);
  return q;
}

// Called on R's thread before the work begins; 0 is not taken as a request for a default.
int threads_of(SEXP threads) {
  const int t = int_scalar(threads, "threads");
  if (t < 1) fail("tovald engine: 'threads' must be at least 1");
  return t;
}

// Copies a C++ vector into a new R vector, and into a matrix when rows is given; v must then be
// stored by column and hold rows * cols values. The result is returned unprotected, so the caller
// has to protect it before the next allocation.
SEXP real_out(const std::vector<double>& v, int rows = -1, int cols = -1) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, R_xlen_t(v.size())));
  std::copy(v.begin(), v.end(), REAL(out));
  // The test is on >= 0 and not > 0, so that a matrix with no rows still gets its dimensions.
  if (rows >= 0) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(out, R_DimSymbol, dim);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

// The values must be protected by the caller: the allocations here can trigger R's garbage
// collector before the values are stored in the list.
SEXP named_list(const std::vector<std::pair<const char*, SEXP>>& items) {
  const int n = int(items.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) {
    SET_VECTOR_ELT(out, k, items[k].second);
    // The new string is stored at once, with no allocation in between, so it needs no protection
    // of its own.
    SET_STRING_ELT(names, k, Rf_mkChar(items[k].first));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// Runs body, turning an exception into an R error once it has unwound.
template <typename F>
SEXP guarded(F body) {
  // A plain array outside the try block: the text survives the exception object, and nothing with
  // a destructor is left in this frame when Rf_error jumps out.
  char msg[512];
  try {
    return body();
  } catch (const std::exception& e) {
    std::snprintf(msg, sizeof msg, "%s", e.what());
  } catch (...) {
    std::snprintf(msg, sizeof msg, "tovald engine: unknown failure");
  }
  Rf_error("%s", msg);
  // Not reached, as Rf_error does not return; it only gives the function a value on every path.
  return R_NilValue;
}

// Converts the arguments, has evaluate fill a Result, and copies the requested parts into an R
// list. The list always has the same nine names; a part that was not asked for is NULL. Data comes
// first because the parameters and the rule are checked against its counts.
SEXP eval_body(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP rule, SEXP request) {
  const Data d = data_of(data);
  const Params par = params_of(theta, r, idx, d);
  const Rule q = rule_of(rule, d);
  Request req;
  // The level sets how far the derivatives go: 0 returns the log-likelihood, 1 adds the score, 2
  // adds the two P by P Hessian matrices.
  req.level = int_scalar(get(request, "level"), "level");
  if (req.level < 0 || req.level > 2) fail("tovald engine: 'level' must be 0, 1 or 2");
  // Both of these are built from first derivatives, so at level 0 the request is dropped silently
  // and the element is NULL.
  req.clusters = Rf_asLogical(get(request, "clusters")) == TRUE && req.level >= 1;
  // The element may be missing from the request: R_NilValue turns into NA, which is not TRUE.
  req.cross = Rf_asLogical(get_optional(request, "cross")) == TRUE && req.level >= 1;
  req.cluster_ll = Rf_asLogical(get(request, "cluster_ll")) == TRUE;
  req.posterior = Rf_asLogical(get(request, "posterior")) == TRUE;
  req.threads = threads_of(get(request, "threads"));
  Result res;
  evaluate(d, par, q, req, res);
  const int P = par.P;
  // Each line protects exactly one object, R_NilValue included, so the count of 9 below holds
  // whatever was requested.
  SEXP ll = PROTECT(Rf_ScalarReal(res.ll));
  SEXP score = PROTECT(req.level >= 1 ? real_out(res.score) : R_NilValue);
  SEXP hess = PROTECT(req.level >= 2 ? real_out(res.hess, P, P) : R_NilValue);
  SEXP hc = PROTECT(req.level >= 2 ? real_out(res.hess_complete, P, P) : R_NilValue);
  // One row per cluster and one column per element of theta.
  SEXP cl = PROTECT(req.clusters ? real_out(res.clusters, d.m, P) : R_NilValue);
  SEXP cll = PROTECT(req.cluster_ll ? real_out(res.cluster_ll) : R_NilValue);
  // Nodes and weights are m by H, a row for each cluster, for a common rule too.
  SEXP nodes = PROTECT(req.posterior ? real_out(res.nodes, d.m, q.H) : R_NilValue);
  SEXP weights = PROTECT(req.posterior ? real_out(res.weights, d.m, q.H) : R_NilValue);
  SEXP cross = PROTECT(req.cross ? real_out(res.cross, P, P) : R_NilValue);
  SEXP out = named_list({{"ll", ll}, {"score", score}, {"hess", hess}, {"hess_complete", hc}, {"clusters", cl},
                         {"cluster_ll", cll}, {"nodes", nodes}, {"weights", weights}, {"cross", cross}});
  UNPROTECT(9);
  return out;
}

SEXP modes_body(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP warm, SEXP threads) {
  const Data d = data_of(data);
  const Params par = params_of(theta, r, idx, d);
  // NULL means no starting values; otherwise there must be one per cluster.
  const double* w = Rf_isNull(warm) ? nullptr : real_vector(warm, "warm", d.m);
  Modes md;
  modes(d, par, w, threads_of(threads), md);
  SEXP mu = PROTECT(real_out(md.mu)), s = PROTECT(real_out(md.s));
  SEXP lo = PROTECT(real_out(md.lo)), hi = PROTECT(real_out(md.hi));
  SEXP out = named_list({{"mu", mu}, {"s", s}, {"lo", lo}, {"hi", hi}});
  UNPROTECT(4);
  return out;
}

SEXP logf_body(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP b, SEXP threads) {
  const Data d = data_of(data);
  const Params par = params_of(theta, r, idx, d);
  // One effect per cluster, and one value per cluster in the result.
  const double* bb = real_vector(b, "b", d.m);
  const int t = threads_of(threads);
  // The result is allocated here, on R's thread, and log_integrand writes straight into it, which
  // spares a copy.
  SEXP out = PROTECT(Rf_allocVector(REALSXP, d.m));
  log_integrand(d, par, bb, t, REAL(out));
  UNPROTECT(1);
  return out;
}

// The columns of x (a double matrix, or a list of them with the same
// number of rows), checked before any thread starts.
SEXP moments_body(SEXP x, SEXP threads) {
  const int t = threads_of(threads);
  std::vector<const double*> cols;
  // -1 means that no matrix has been seen yet. The first one sets the number of rows and the
  // others must match it.
  R_xlen_t n = -1;
  const auto add = [&](SEXP m, const char* name) {
    R_xlen_t rows = 0, nc = 0;
    const double* v = any_real_matrix(m, name, &rows, &nc);
    if (n < 0) n = rows;
    if (rows != n) fail("tovald engine: the matrices of '%s' must have the same number of rows", name);
    // The columns of all matrices are numbered through: matrices of 2 and 3 columns give p = 5 and
    // a 5 by 5 cross matrix.
    for (R_xlen_t j = 0; j < nc; ++j) cols.push_back(v + j * rows);
  };
  if (TYPEOF(x) == VECSXP) {
    for (R_xlen_t k = 0; k < Rf_xlength(x); ++k) add(VECTOR_ELT(x, k), "x");
  } else {
    add(x, "x");
  }
  // An empty list leaves n at -1; it is treated as 0 rows and 0 columns.
  if (n < 0) n = 0;
  if (n > 2147483647) fail("tovald engine: too many rows");
  const int p = int(cols.size());
  Moments mo;
  moments(cols, long(n), t, mo);
  SEXP mean = PROTECT(real_out(mo.mean)), lo = PROTECT(real_out(mo.lo)), hi = PROTECT(real_out(mo.hi));
  SEXP cross = PROTECT(real_out(mo.cross, p, p));
  SEXP binary = PROTECT(Rf_allocVector(LGLSXP, p)), bad = PROTECT(Rf_allocVector(INTSXP, p));
  // The two flags per column are copied by hand because real_out makes double vectors only.
  for (int j = 0; j < p; ++j) {
    LOGICAL(binary)[j] = mo.binary[j];
    INTEGER(bad)[j] = mo.nonfinite[j];
  }
  SEXP nn = PROTECT(Rf_ScalarReal(double(n)));
  SEXP out = named_list({{"n", nn}, {"mean", mean}, {"min", lo}, {"max", hi}, {"binary", binary},
                         {"nonfinite", bad}, {"cross", cross}});
  UNPROTECT(7);
  return out;
}

// The basis at times x for interior knots `knots` strictly inside the
// boundary (lo, hi), M-splines of degree `degree`, with or without the
// first column (intercept).
SEXP ispline_body(SEXP x, SEXP knots, SEXP boundary, SEXP degree, SEXP intercept, SEXP threads) {
  const int t = threads_of(threads);
  if (TYPEOF(x) != REALSXP) fail("tovald engine: 'x' must be a double vector");
  const R_xlen_t n = Rf_xlength(x);
  if (n > 2147483647) fail("tovald engine: too many times");
  // The boundary and the knots are checked together so that the knot sequence built below is
  // strictly increasing apart from its repeated ends; equal interior knots would leave empty
  // intervals.
  const double* bd = real_vector(boundary, "boundary", 2);
  if (!std::isfinite(bd[0]) || !std::isfinite(bd[1]) || !(bd[0] < bd[1]))
    fail("tovald engine: 'boundary' must be two finite increasing numbers");
  if (TYPEOF(knots) != REALSXP) fail("tovald engine: 'knots' must be a double vector");
  const int nk = int(Rf_xlength(knots));
  const double* kn = REAL(knots);
  for (int j = 0; j < nk; ++j) {
    if (!std::isfinite(kn[j]) || kn[j] <= bd[0] || kn[j] >= bd[1] || (j > 0 && kn[j] <= kn[j - 1]))
      fail("tovald engine: 'knots' must be increasing and strictly inside 'boundary'");
  }
  const int d = int_scalar(degree, "degree");
  if (d < 0 || d > 20) fail("tovald engine: 'degree' must be between 0 and 20");
  const int ic = Rf_asLogical(intercept);
  if (ic == NA_LOGICAL) fail("tovald engine: 'intercept' must be TRUE or FALSE");
  // The I-splines are sums of B-splines of order degree + 2, which also sets how often each
  // boundary knot is repeated.
  const int k = d + 2;
  std::vector<double> tk;
  tk.insert(tk.end(), k, bd[0]);
  tk.insert(tk.end(), kn, kn + nk);
  tk.insert(tk.end(), k, bd[1]);
  // Without the intercept the basis starts at its second column, hence from = 1.
  const int nt = int(tk.size()), from = ic ? 0 : 1;
  // There are nt - k B-splines and one I-spline fewer. For degree 3 and 2 interior knots, k = 5
  // and nt = 12, which gives 6 columns with the intercept and 5 without.
  const int K = nt - k - 1 - from;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), K));
  ispline_basis(REAL(x), long(n), tk.data(), nt, k, from, t, REAL(out));
  UNPROTECT(1);
  return out;
}

// The length of a vector of subjects, at most what an int indexes.
long subjects_of(SEXP x, const char* name) {
  // Checked as R_xlen_t before the conversion, because long has 32 bits on some platforms.
  const R_xlen_t n = Rf_xlength(x);
  if (n > 2147483647) fail("tovald engine: too many elements in '%s'", name);
  return long(n);
}

// The distinct sorted times of x (finite) and, with event, the sums of the
// (weighted) subjects and events from each of them on.
SEXP times_body(SEXP x, SEXP event, SEXP weight, SEXP threads) {
  const int t = threads_of(threads);
  if (TYPEOF(x) != REALSXP) fail("tovald engine: 'x' must be a double vector");
  const long n = subjects_of(x, "x");
  const double* tx = REAL(x);
  // NaN has no place in an ordering, so it must be kept out before sorting; infinite times are
  // refused with it.
  for (long i = 0; i < n; ++i)
    if (!std::isfinite(tx[i])) fail("tovald engine: 'x' must hold finite times (element %ld)", i + 1);
  const double* ev = Rf_isNull(event) ? nullptr : real_vector(event, "event", n);
  const double* w = Rf_isNull(weight) ? nullptr : real_vector(weight, "weight", n);
  // Weights enter only the sums over subjects and events, and these are not formed without event.
  if (w && !ev) fail("tovald engine: 'weight' needs 'event'");
  // Sorting comes first because the number of distinct times, k, is the length of the results;
  // only then can they be allocated and filled by time_table.
  const Sorted a = sorted_times(tx, n, t);
  const long k = distinct_times(a);
  SEXP time = PROTECT(Rf_allocVector(REALSXP, k));
  SEXP sn = PROTECT(ev ? Rf_allocVector(REALSXP, k) : R_NilValue);
  SEXP sd = PROTECT(ev ? Rf_allocVector(REALSXP, k) : R_NilValue);
  SEXP ends = PROTECT(ev ? Rf_allocVector(REALSXP, 2) : R_NilValue);
  // The null pointers go with the R_NilValue placeholders above: without event only the times are
  // written.
  time_table(a, ev, w, t, REAL(time), ev ? REAL(sn) : nullptr, ev ? REAL(sd) : nullptr, ev ? REAL(ends) : nullptr);
  SEXP out = named_list({{"time", time}, {"n", sn}, {"events", sd}, {"ends", ends}});
  UNPROTECT(4);
  return out;
}

// The runs of equal values of an integer or double vector that is
// non-decreasing without missing values: the first position of each and
// every element's run; NULL for any other vector of those types.
SEXP runs_body(SEXP x) {
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) fail("tovald engine: 'x' must be an integer or double vector");
  const long n = subjects_of(x, "x");
  const bool ints = TYPEOF(x) == INTSXP;
  // A first pass with null outputs just counts the runs, so that the vectors can be allocated at
  // their exact size. The values 3, 3, 5, 9, 9 have three runs: first gets 3 elements and index
  // gets 5.
  const long k = ints ? sorted_runs(INTEGER(x), n, NA_INTEGER, nullptr, nullptr)
                      : sorted_runs(REAL(x), n, nullptr, nullptr);
  // A negative count is the answer for a vector that is not sorted or has missing values; it is an
  // ordinary result and not an error.
  if (k < 0) return R_NilValue;
  SEXP first = PROTECT(Rf_allocVector(INTSXP, k));
  SEXP index = PROTECT(Rf_allocVector(INTSXP, n));
  // The second pass repeats the scan and now writes both vectors. Integers need the NA code as an
  // argument, since to C++ it is an int like any other.
  if (ints) sorted_runs(INTEGER(x), n, NA_INTEGER, INTEGER(first), INTEGER(index));
  else sorted_runs(REAL(x), n, INTEGER(first), INTEGER(index));
  SEXP out = named_list({{"first", first}, {"index", index}});
  UNPROTECT(2);
  return out;
}

// The first element of x (1-based) that differs from the first of its
// group g (1..m), 0 for none.
SEXP varies_body(SEXP x, SEXP g, SEXP m) {
  const int T = TYPEOF(x);
  if (T != INTSXP && T != LGLSXP && T != REALSXP)
    fail("tovald engine: 'x' must be a logical, integer or double vector");
  const long n = subjects_of(x, "x");
  const int groups = int_scalar(m, "m");
  if (groups < 0) fail("tovald engine: 'm' must be at least 0");
  if (TYPEOF(g) != INTSXP || Rf_xlength(g) != n)
    fail("tovald engine: 'g' must be an integer vector of length %ld", n);
  const int* gi = INTEGER(g);
  // Each group number is checked here, so first_differing receives numbers from 1 to m only.
  for (long i = 0; i < n; ++i)
    if (gi[i] == NA_INTEGER || gi[i] < 1 || gi[i] > groups) fail("tovald engine: 'g' must hold groups 1 to m");
  // Logical and integer vectors share one path: R stores both as int, with the same code for NA.
  const long at = T == REALSXP ? first_differing(REAL(x), gi, n, groups)
                               : first_differing(T == INTSXP ? INTEGER(x) : LOGICAL(x), gi, n, groups, NA_INTEGER);
  return Rf_ScalarInteger(int(at));
}

// The columns of the double matrix x centred and scaled (a new matrix with
// the dimensions and dimnames of x).
SEXP scale_body(SEXP x, SEXP centre, SEXP scale, SEXP threads) {
  const int t = threads_of(threads);
  R_xlen_t rows = 0, cols = 0;
  // Called for its checks and the dimensions; the pointer it returns is not kept.
  any_real_matrix(x, "x", &rows, &cols);
  const long n = long(rows);
  const int p = int(cols);
  // One centre and one scale per column, in the order of the columns.
  const double* c = real_vector(centre, "centre", p);
  const double* s = real_vector(scale, "scale", p);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), p));
  SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
  // out is protected before this point, so setting the attribute cannot lose it. x itself is left
  // unchanged.
  if (!Rf_isNull(dn)) Rf_setAttrib(out, R_DimNamesSymbol, dn);
  scale_columns(REAL(x), n, p, c, s, t, REAL(out));
  UNPROTECT(1);
  return out;
}

// Columns `columns` (1-based) of the double matrix x, a new matrix without
// dimnames.
SEXP take_body(SEXP x, SEXP columns) {
  R_xlen_t rows = 0, cols = 0;
  any_real_matrix(x, "x", &rows, &cols);
  const long n = long(rows);
  const int p = int(cols);
  if (TYPEOF(columns) != INTSXP) fail("tovald engine: 'columns' must be an integer vector");
  const int k = int(Rf_xlength(columns));
  const int* c = INTEGER(columns);
  // Any order is allowed and a column may be repeated: c(3, 1, 3) gives a matrix of three columns.
  // An empty vector gives a matrix with no columns.
  for (int j = 0; j < k; ++j)
    if (c[j] == NA_INTEGER || c[j] < 1 || c[j] > p) fail("tovald engine: 'columns' must be columns of 'x'");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), k));
  // Column c[j] occupies the elements from (c[j] - 1) * n to c[j] * n; with n = 3, column 2 is the
  // elements 3, 4 and 5. The casts keep these offsets out of int.
  for (int j = 0; j < k; ++j)
    std::copy(REAL(x) + std::size_t(c[j] - 1) * n, REAL(x) + std::size_t(c[j]) * n, REAL(out) + std::size_t(j) * n);
  UNPROTECT(1);
  return out;
}

// The double vectors of the list x (of one length) side by side, a matrix
// without dimnames.
SEXP bind_body(SEXP x, SEXP threads) {
  const int t = threads_of(threads);
  if (TYPEOF(x) != VECSXP) fail("tovald engine: 'x' must be a list of double vectors");
  const R_xlen_t p = Rf_xlength(x);
  if (p > 2147483647) fail("tovald engine: 'x' has too many columns");
  // The first vector sets the number of rows; an empty list gives a 0 by 0 matrix. Its type is
  // checked in the loop below, together with the others.
  const long n = p ? subjects_of(VECTOR_ELT(x, 0), "x") : 0;
  std::vector<const double*> cols;
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP v = VECTOR_ELT(x, j);
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != n)
      fail("tovald engine: 'x' must be a list of double vectors of one length");
    cols.push_back(REAL(v));
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(n), int(p)));
  bind_columns(cols, n, t, REAL(out));
  UNPROTECT(1);
  return out;
}

// The rows of the double matrix s mapped by the double matrix m (rows of
// m as many as the columns of s) through m's nonzero elements.
SEXP map_rows_body(SEXP s, SEXP m, SEXP threads) {
  const int t = threads_of(threads);
  R_xlen_t rows = 0, cols = 0, mr = 0, mc = 0;
  any_real_matrix(s, "s", &rows, &cols);
  any_real_matrix(m, "map", &mr, &mc);
  // The shapes are those of a matrix product: s of 1000 by 6 and a map of 6 by 4 give 1000 by 4.
  if (mr != cols) fail("tovald engine: 'map' must have as many rows as 's' has columns (%ld)", long(cols));
  if (rows > 2147483647 || mc > 2147483647) fail("tovald engine: 's' or 'm' is too large");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, int(rows), int(mc)));
  map_rows(REAL(s), long(rows), int(cols), REAL(m), int(mc), t, REAL(out));
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" {

// The entry points differ only in the body they run. The lambda may capture by reference because
// guarded runs it before this function returns.
SEXP tovald_engine_bind(SEXP x, SEXP threads) {
  return guarded([&] { return bind_body(x, threads); });
}

SEXP tovald_engine_map_rows(SEXP s, SEXP m, SEXP threads) {
  return guarded([&] { return map_rows_body(s, m, threads); });
}

SEXP tovald_engine_take(SEXP x, SEXP columns) {
  return guarded([&] { return take_body(x, columns); });
}

SEXP tovald_engine_times(SEXP x, SEXP event, SEXP weight, SEXP threads) {
  return guarded([&] { return times_body(x, event, weight, threads); });
}

SEXP tovald_engine_runs(SEXP x) {
  return guarded([&] { return runs_body(x); });
}

SEXP tovald_engine_varies(SEXP x, SEXP g, SEXP m) {
  return guarded([&] { return varies_body(x, g, m); });
}

SEXP tovald_engine_scale(SEXP x, SEXP centre, SEXP scale, SEXP threads) {
  return guarded([&] { return scale_body(x, centre, scale, threads); });
}

SEXP tovald_engine_ispline(SEXP x, SEXP knots, SEXP boundary, SEXP degree, SEXP intercept, SEXP threads) {
  return guarded([&] { return ispline_body(x, knots, boundary, degree, intercept, threads); });
}


SEXP tovald_engine_moments(SEXP x, SEXP threads) {
  return guarded([&] { return moments_body(x, threads); });
}


// The arguments must stay in this order and number, which the table below repeats for R.
SEXP tovald_engine_eval(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP rule, SEXP request) {
  return guarded([&] { return eval_body(theta, r, data, idx, rule, request); });
}

SEXP tovald_engine_modes(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP warm, SEXP threads) {
  return guarded([&] { return modes_body(theta, r, data, idx, warm, threads); });
}

SEXP tovald_engine_logf(SEXP theta, SEXP r, SEXP data, SEXP idx, SEXP b, SEXP threads) {
  return guarded([&] { return logf_body(theta, r, data, idx, b, threads); });
}

// Runs the full checks of data_of first, so chunks sees the same kind of Data as an evaluation
// does.
SEXP tovald_engine_chunks(SEXP data) {
  return guarded([&] {
    const Data d = data_of(data);
    const std::vector<int> ch = chunks(d);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(ch.size())));
    std::copy(ch.begin(), ch.end(), INTEGER(out));
    UNPROTECT(1);
    return out;
  });
}

SEXP tovald_engine_threads() {
#ifdef _OPENMP
  // Counts the processors available to the program, not the threads that OpenMP would start by
  // default.
  return Rf_ScalarInteger(omp_get_num_procs());
#else
  return Rf_ScalarInteger(1);
#endif
}

// Only declared here, so that the table can hold their addresses; inside the extern "C" block they
// have the C linkage their definitions need.
SEXP tovald_engine_tcp_sockets();
SEXP tovald_engine_tcp_nodelay(SEXP fds);

// The number in each row is the count of SEXP arguments, which R compares with the .Call; a
// changed signature needs a changed number. The row of nulls ends the table.
static const R_CallMethodDef call_methods[] = {
    {"tovald_engine_eval", (DL_FUNC)&tovald_engine_eval, 6},
    {"tovald_engine_modes", (DL_FUNC)&tovald_engine_modes, 6},
    {"tovald_engine_logf", (DL_FUNC)&tovald_engine_logf, 6},
    {"tovald_engine_chunks", (DL_FUNC)&tovald_engine_chunks, 1},
    {"tovald_engine_threads", (DL_FUNC)&tovald_engine_threads, 0},
    {"tovald_engine_tcp_sockets", (DL_FUNC)&tovald_engine_tcp_sockets, 0},
    {"tovald_engine_tcp_nodelay", (DL_FUNC)&tovald_engine_tcp_nodelay, 1},
    {"tovald_engine_moments", (DL_FUNC)&tovald_engine_moments, 2},
    {"tovald_engine_ispline", (DL_FUNC)&tovald_engine_ispline, 6},
    {"tovald_engine_times", (DL_FUNC)&tovald_engine_times, 4},
    {"tovald_engine_runs", (DL_FUNC)&tovald_engine_runs, 1},
    {"tovald_engine_varies", (DL_FUNC)&tovald_engine_varies, 3},
    {"tovald_engine_scale", (DL_FUNC)&tovald_engine_scale, 4},
    {"tovald_engine_take", (DL_FUNC)&tovald_engine_take, 2},
    {"tovald_engine_map_rows", (DL_FUNC)&tovald_engine_map_rows, 3},
    {"tovald_engine_bind", (DL_FUNC)&tovald_engine_bind, 2},
    {nullptr, nullptr, 0}};

// R finds this function by its name, R_init_ followed by the name of the library, and runs it on
// loading.
void R_init_TOVALDengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  // With FALSE, R looks up only the registered routines and does not search the library for other
  // symbols.
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
