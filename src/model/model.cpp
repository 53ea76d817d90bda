// Shared formulas, clamps and the two regularising terms of the model.
#include "model/model.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace tovald {

void bounds_error(const char* message) {
  arma::arma_stop_bounds_error(message);
  throw std::logic_error(message);  // not reached: the library throws
}

void size_error(const char* message) {
  arma::get_cerr_stream() << "\nerror: " << message << std::endl;
  throw std::logic_error(message);
}

void size_mismatch(const char* op, arma::uword ar, arma::uword ac, arma::uword br, arma::uword bc) {
  size_error(arma::arma_incompat_size_string(ar, ac, br, bc, op).c_str());
}

void argument_error(const std::string& message) { throw std::invalid_argument(message); }

int cluster_size(const vec& nvec, index_t j) {
  const double v = element(nvec, j);
  // Truncation of a value outside the int range is undefined behaviour in C++.
  if (!(v > -2147483649.0 && v < 2147483648.0)) {
    std::ostringstream msg;
    msg << "nvec[" << (j + 1) << "] = " << v
        << " is not a valid cluster size: sizes must be finite numbers within the integer range";
    argument_error(msg.str());
  }
  return static_cast<int>(v);
}

int nonnegative_cluster_size(const vec& nvec, index_t j) {
  const int ni = cluster_size(nvec, j);
  if (ni < 0) {
    std::ostringstream msg;
    msg << "nvec[" << (j + 1) << "] = " << element(nvec, j)
        << " is not a valid cluster size: it must not be negative";
    argument_error(msg.str());
  }
  return ni;
}

void check_cluster_count(int m) {
  if (m < 0) {
    std::ostringstream msg;
    msg << "m = " << m << " is not a valid number of clusters: it must not be negative";
    argument_error(msg.str());
  }
}

void fill_covariates(vec& w, const mat& x, const vec& z, arma::uword i, int p, int q) {
  const auto xi = x.row(i);
  auto wx = segment(w, 0, index_t(p) - 1);
  wx = xi.t();
  auto wz = segment(w, p, index_t(p) + q - 1);
  wz = z;
}

void prepare_covariates(vec& w, index_t length, const mat& x, const vec& z, int ni, int p, int q) {
  const arma::uword n = vector_length(length);
  if (ni < 1) return;
  if (length <= index_t(x.n_cols) + index_t(z.n_elem)) {
    w.zeros(n);
    return;
  }
  // x does not have p columns or z does not have q elements: the checks of
  // fill_covariates for subject 0, against a vector of `length` elements.
  const index_t pq = index_t(p) + q;
  (void)x.row(0);
  if (p < 1 || index_t(p) - 1 >= length) bounds_error("Col::subvec(): indices out of bounds or incorrectly used");
  if (x.n_cols != arma::uword(p))
    size_mismatch("copy into submatrix", arma::uword(p), 1, x.n_cols, 1);
  if (q < 1 || pq - 1 >= length) bounds_error("Col::subvec(): indices out of bounds or incorrectly used");
  size_mismatch("copy into submatrix", arma::uword(q), 1, z.n_elem, 1);
}

void ClusterTerms::compute(const vec& theta, const Layout& layout, bool floor_cure, const vec& delta,
                           const mat& x, const vec& z, int ni, double r_, const mat& basis, int p, int q,
                           vec& w) {
  subjects.clear();
  r = r_;
  odds = odds_type_in_likelihood(r);
  c = 0.0;
  if (ni < 1) return;
  // Every subject beyond the shortest of x, basis and delta fails its check,
  // so no more room than that is ever needed (ni may be far larger).
  const arma::uword fit = std::min({x.n_rows, basis.n_cols, delta.n_elem, static_cast<arma::uword>(ni)});
  subjects.reserve(static_cast<std::size_t>(fit));
  const index_t n = theta.n_elem;
  double a = 0.0;  // cure intercept
  for (int i = 0; i < ni; ++i) {
    const arma::uword ui = static_cast<arma::uword>(i);
    if (i == 0) {
      // The first subject meets every check of the formulas, in the order the
      // formulas use their pieces: row 0 of x and the copy of x and z into w,
      // theta[0], the cure coefficients, column 0 of basis, the spline block
      // and the rows of basis (the product exp(gamma)' * basis(:, 0)), the
      // hazard block and the scale element. Only the row of x, the column of
      // basis and the element of delta depend on the subject; those are
      // checked again for every later subject, in the same order.
      fill_covariates(w, x, z, 0, p, q);
      a = element(theta, 0);
      if (layout.full) (void)segment(theta, 1, layout.pq);
      if (odds) c = odds_exponent(r);
      if (basis.n_cols == 0) (void)basis.col(0);
      exp_gamma = arma::exp(segment(theta, layout.spline_first, n - 1));
      if (basis.n_rows != exp_gamma.n_elem)
        size_mismatch("matrix multiplication", 1, exp_gamma.n_elem, basis.n_rows, 1);
      (void)segment(theta, layout.hazard_first, layout.hazard_first + layout.pq - 1);
      scale = std::exp(element(theta, layout.scale));
    } else {
      if (ui >= x.n_rows) (void)x.row(ui);
      for (int k = 0; k < p; ++k) w[k] = x(ui, static_cast<arma::uword>(k));
    }
    const arma::uword pq = static_cast<arma::uword>(layout.pq);
    const double* th = theta.memptr();
    const double* wp = w.memptr();
    SubjectTerms s;

    // Cure probability: the dot product of the cure coefficients with w.
    s.pi = layout.full ? cure_probability(a, arma::op_dot::direct_dot(pq, th + 1, wp)) : cure_probability(a);

    // Cumulative baseline hazard, sum_k exp(gamma_k) * basis(k, i), summed in
    // the order of k.
    if (ui >= basis.n_cols) (void)basis.col(ui);
    const double* bi = basis.colptr(ui);
    double lam = 0.0;
    for (arma::uword k = 0; k < exp_gamma.n_elem; ++k) lam += exp_gamma[k] * bi[k];
    s.lambda = lam;

    // Covariate part of the linear predictor.
    s.covariate_lp = arma::op_dot::direct_dot(pq, th + layout.hazard_first, wp);

    if (floor_cure && s.pi < kProbFloor) {
      s.pi = kProbFloor;
      s.one_minus_pi = 1.0;
    } else {
      s.one_minus_pi = 1.0 - s.pi;
    }
    s.log_one_minus_pi = std::log(s.one_minus_pi);
    s.delta = element(delta, i);
    s.event = s.delta == 1.0;
    s.no_event = s.delta == 0.0 && std::isfinite(s.log_one_minus_pi);
    subjects.push_back(s);
  }
}

double ClusterTerms::loglik(double b) const {
  const double sb = scale * b;
  double ll = 0.0;
  for (const SubjectTerms& s : subjects) {
    const double exp_eta = std::exp(s.covariate_lp + sb);
    double S = odds ? survival_odds(s.lambda, exp_eta, r, c) : survival_ph(s.lambda, exp_eta);
    S = cap_survival(S);
    const double P = floor_probability(s.pi + s.one_minus_pi * S);
    // For an event (delta = 1) the last term is log(P) * 0, a zero wherever P
    // is a number; without an event (delta = 0, log(1 - pi) finite) the first
    // is 0 * (log(1 - pi) + log(1 - S)), a zero wherever S is a number above
    // -Inf. ll is never -0 (it starts at +0 and no sum of a non-negative-zero
    // gives -0), so adding that zero leaves it unchanged to the bit, and the
    // contribution is the other term alone, with a single logarithm.
    const bool event = s.event && P == P;
    const bool no_event = s.no_event && S > -std::numeric_limits<double>::infinity();
    if (event || no_event) {
      const double l = std::log(event ? 1.0 - S : P);
      ll = ll + (event ? s.log_one_minus_pi + l : l);
    } else {
      ll = (ll + s.delta * (s.log_one_minus_pi + std::log(1.0 - S))) + std::log(P) * (1.0 - s.delta);
    }
  }
  return ll;
}

GaussHermiteNodes::GaussHermiteNodes(const mat& ghq)
    : node_(ghq.n_rows), log_phi_(ghq.n_rows), exp_bb_(ghq.n_rows) {
  for (arma::uword k = 0; k < ghq.n_rows; ++k) {
    const double b = ghq(k, 0);
    node_[k] = b;
    log_phi_[k] = Rf_dnorm4(b, 0.0, 1.0, 1);
    exp_bb_[k] = std::exp(b * b);
  }
}

double log_weighted_sum_exp(const double* w, const double* t, arma::uword n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  double top = -inf;
  for (arma::uword k = 0; k < n; ++k) {
    if (w[k] == 0.0) continue;
    const double a = std::log(std::fabs(w[k])) + t[k];
    if (std::isnan(a) || a == inf) return nan;
    if (a > top) top = a;
  }
  if (top == -inf) return nan;
  double s = 0.0;
  for (arma::uword k = 0; k < n; ++k) {
    if (w[k] == 0.0) continue;
    const double e = std::exp((std::log(std::fabs(w[k])) + t[k]) - top);
    s += w[k] > 0.0 ? e : -e;
  }
  if (!(s > 0.0) || !std::isfinite(s)) return nan;
  return top + std::log(s);
}

double logcauchy(const vec& theta) { return -cauchy_sum(segment(theta, 0, 9)); }

double penaltyterm(const vec& t, const double& lambda, const mat& omega) {
  const vec e = arma::exp(t);
  return lambda * quadratic_form(e, omega);
}

}  // namespace tovald
