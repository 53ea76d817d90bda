// The evaluation kernel (see kernel.h). Per chunk of clusters, on one
// thread: for every cluster, pass 1 runs over its subjects and, for each
// subject, over the nodes, adding the subject's log-likelihood to the node's
// log integrand and (with the score) its complete-data score to the node's
// score column; the nodes are combined by log-sum-exp. With the
// information, pass 2 runs over the subjects again with the posterior node
// weights known and adds the posterior-weighted complete-data Hessians.
// Working memory per thread: a few vectors of nodes x parameters.
#include "kernel.h"
#include "threads.h"

#include <tovald/formulas.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovald_engine {

using tovald::CureTerms;
using tovald::LogTerms;
using tovald::cure_terms;
using tovald::subject_log_terms;

namespace {

constexpr double kLogRoot2Pi = 0.91893853320467274178;  // log(sqrt(2 pi))

inline double log_phi(double b) { return -0.5 * b * b - kLogRoot2Pi; }

// Node-independent quantities of subject i.
struct Subject {
  bool event;
  CureTerms ct;
  double u0;  // log Lambda0(t) + covariate part of eta
};

// Lambda0 at subject i's observation time and, into v unless it is null,
// the derivatives of log Lambda0 in the log spline coefficients.
inline double cum_hazard(const Data& d, const Params& par, int i, double* v) {
  const std::size_t N = d.N;
  double lam = 0.0;
  for (int k = 0; k < d.K; ++k) lam += d.basis[i + N * k] * par.exp_gamma[k];
  if (v)
    for (int k = 0; k < d.K; ++k) v[k] = d.basis[i + N * k] * par.exp_gamma[k] / lam;
  return lam;
}

// The cure terms of a model without a cure fraction: probability 0.
inline CureTerms no_cure() { return CureTerms{0.0, -std::numeric_limits<double>::infinity(), 0.0}; }

inline Subject subject_at(const Data& d, const Params& par, int i, double* v) {
  CureTerms ct = no_cure();
  if (par.i_cure0 >= 0) {
    double c = par.theta[par.i_cure0];
    for (int a = 0; a < d.nc; ++a) c += d.xc[a][i] * par.theta[par.i_cure[a]];
    if (d.off_cure) c += d.off_cure[i];
    ct = cure_terms(c);
  }
  const double lam = cum_hazard(d, par, i, v);
  double e = 0.0;
  for (int a = 0; a < d.nh; ++a) e += d.xh[a][i] * par.theta[par.i_hazard[a]];
  if (d.off_hazard) e += d.off_hazard[i];
  return Subject{d.delta[i] == 1.0, ct, std::log(lam) + e};
}

// Subject i's frequency weight.
inline double weight_of(const Data& d, int i) { return d.weight ? d.weight[i] : 1.0; }

// Terms of a subject of weight wt: every one is linear in the weight.
inline LogTerms weighted(LogTerms t, double wt) {
  t.l *= wt;
  t.lc *= wt;
  t.lu *= wt;
  t.lcc *= wt;
  t.lcu *= wt;
  t.luu *= wt;
  return t;
}

inline double log_sum_exp(const double* x, int n) {
  double mx = -std::numeric_limits<double>::infinity();
  for (int k = 0; k < n; ++k) mx = std::max(mx, x[k]);
  if (!std::isfinite(mx)) mx = 0.0;
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += std::exp(x[k] - mx);
  return mx + std::log(s);
}

// The kernel's own order of the parameters, "packed": the cure intercept,
// the nc cure coefficients, the nh hazard coefficients, the K log spline
// coefficients, log sigma. Sums are formed in this order and put in their
// places in theta at the end (callers give the places of theta's blocks in
// `idx` and never see this order: it is private to the kernel). A subject's derivatives of its linear
// predictors in them are z = (1, xc, xh, v, 0): the first 1 + nc act on the
// cure linear predictor, the next nh + K on u (v the derivatives of
// log Lambda0), the last on u through sigma b. A model without a cure
// fraction has no cure block (c0 = 0).
struct Packing {
  int c0, Q, nc1, nv, is;  // cure intercept (0 or 1), size, cure block, hazard and spline block, position of log sigma
  std::vector<int> pos;    // place in theta of each packed parameter
  Packing(const Data& d, const Params& par)
      : c0(par.i_cure0 >= 0 ? 1 : 0), Q(c0 + d.nc + d.nh + d.K + 1), nc1(c0 + d.nc), nv(d.nh + d.K),
        is(c0 + d.nc + d.nh + d.K), pos(Q) {
    if (c0) pos[0] = par.i_cure0;
    for (int a = 0; a < d.nc; ++a) pos[c0 + a] = par.i_cure[a];
    for (int a = 0; a < d.nh; ++a) pos[nc1 + a] = par.i_hazard[a];
    for (int k = 0; k < d.K; ++k) pos[nc1 + d.nh + k] = par.i_spline[k];
    pos[is] = par.i_logsigma;
  }
};

// Largest number of subject x node terms of a cluster kept between the two
// passes of the information; a larger cluster forms them again.
constexpr std::size_t kTermCache = 16384;

// Working memory of one thread: vectors of nodes, of parameters and of
// nodes x parameters, and the bounded cache of terms.
struct Work {
  std::vector<double> b, lw, sb, eb, L, W, G, GW, z, S;
  std::vector<LogTerms> terms;
  Work(const Packing& pk, int H)
      : b(H), lw(H), sb(H), eb(H), L(H), W(H), G(std::size_t(H) * pk.Q), GW(std::size_t(H) * pk.Q), z(pk.Q),
        S(pk.Q) {}
};

// Sums of one chunk, packed; the information as lower triangles, row-major.
struct ChunkSums {
  double ll = 0.0;
  std::vector<double> score, hess, hc;
};

// The subject's packed derivatives in z, all but v (z[nc1 + nh ..]).
inline void fill_covariates(const Data& d, const Packing& pk, int i, double* z) {
  if (pk.c0) z[0] = 1.0;
  for (int a = 0; a < d.nc; ++a) z[pk.c0 + a] = d.xc[a][i];
  for (int a = 0; a < d.nh; ++a) z[pk.nc1 + a] = d.xh[a][i];
  z[pk.is] = 0.0;
}

// The subject's node-independent terms, and its packed derivatives in z.
inline Subject subject_z(const Data& d, const Params& par, const Packing& pk, int i, double* z) {
  const Subject s = subject_at(d, par, i, z + pk.nc1 + d.nh);
  fill_covariates(d, pk, i, z);
  return s;
}

// exp(u) at node k of a subject with exp(u0) = eu0: the product of two
// exponentials formed once, or, where u leaves the bounds, the bound's.
inline double hazard_at(const Subject& s, double eu0, const Work& w, int k) {
  const double u = s.u0 + w.sb[k];
  if (!(u <= tovald::kLogHazardBound && u >= -tovald::kLogHazardBound) || !std::isfinite(eu0))
    return std::exp(tovald::clamp_log_hazard(u));
  return eu0 * w.eb[k];
}

void cluster_pass(const Data& d, const Params& par, const Packing& pk, const Rule& rule, const Request& req,
                  int j, Work& w, ChunkSums& cs, Result& out) {
  const int H = rule.H, Q = pk.Q;
  const int level = req.level;
  const double sigma = par.sigma, r = par.r;
  rule.place(j, w.b.data(), w.lw.data());
  for (int k = 0; k < H; ++k) {
    w.sb[k] = sigma * w.b[k];
    w.eb[k] = std::exp(w.sb[k]);
  }
  double* L = w.L.data();
  double* G = w.G.data();
  double* z = w.z.data();
  std::copy(w.lw.begin(), w.lw.end(), L);
  if (level >= 1) std::fill(w.G.begin(), w.G.end(), 0.0);
  const int i0 = d.start[j], i1 = d.start[j + 1];
  const bool cache = level >= 2 && std::size_t(i1 - i0) * H <= kTermCache;
  if (cache && w.terms.size() < std::size_t(i1 - i0) * H) w.terms.resize(std::size_t(i1 - i0) * H);
  const int deriv = level >= 2 ? 2 : level;
  // G[k * Q + q]: node k's complete-data score in packed parameter q; the
  // cure columns get l_c, the hazard and spline columns l_u, log sigma
  // sigma b l_u
  for (int i = i0; i < i1; ++i) {
    const Subject s = level >= 1 ? subject_z(d, par, pk, i, z) : subject_at(d, par, i, nullptr);
    const double eu0 = std::exp(s.u0);
    const double wt = weight_of(d, i);
    if (level < 1) {
      for (int k = 0; k < H; ++k) {
        const double l = tovald::subject_log_terms_at(s.event, s.ct, hazard_at(s, eu0, w, k), r, 0).l;
        L[k] += d.weight ? wt * l : l;
      }
      continue;
    }
    LogTerms* tc = cache ? &w.terms[std::size_t(i - i0) * H] : nullptr;
    for (int k = 0; k < H; ++k) {
      LogTerms t = tovald::subject_log_terms_at(s.event, s.ct, hazard_at(s, eu0, w, k), r, deriv);
      if (d.weight) t = weighted(t, wt);
      L[k] += t.l;
      if (tc) tc[k] = t;
      double* g = G + std::size_t(k) * Q;
      const double lc = t.lc, lu = t.lu;
#pragma omp simd
      for (int q = 0; q < pk.nc1; ++q) g[q] += z[q] * lc;
#pragma omp simd
      for (int q = pk.nc1; q < pk.is; ++q) g[q] += z[q] * lu;
      g[pk.is] += w.sb[k] * lu;
    }
  }
  const double llj = log_sum_exp(L, H);
  cs.ll += llj;
  if (req.cluster_ll) out.cluster_ll[j] = llj;
  double* W = w.W.data();
  for (int k = 0; k < H; ++k) W[k] = std::exp(L[k] - llj);
  if (req.posterior)
    for (int k = 0; k < H; ++k) {
      out.nodes[j + std::size_t(d.m) * k] = w.b[k];
      out.weights[j + std::size_t(d.m) * k] = W[k];
    }
  if (level < 1) return;
  // the cluster's score: posterior mean of the complete-data scores
  double* S = w.S.data();
  double* GW = w.GW.data();
  std::fill(w.S.begin(), w.S.end(), 0.0);
  for (int k = 0; k < H; ++k) {
    const double* g = G + std::size_t(k) * Q;
    double* gw = GW + std::size_t(k) * Q;
    const double wk = W[k];
#pragma omp simd
    for (int q = 0; q < Q; ++q) {
      gw[q] = wk * g[q];
      S[q] += gw[q];
    }
  }
  for (int q = 0; q < Q; ++q) {
    cs.score[q] += S[q];
    if (req.clusters) out.clusters[j + std::size_t(d.m) * pk.pos[q]] = S[q];
  }
  if (level < 2) return;
  // posterior second moment of the node scores minus the square of their mean
  double* h = cs.hess.data();
  for (int k = 0; k < H; ++k) {
    const double* ga = GW + std::size_t(k) * Q;
    const double* gb = G + std::size_t(k) * Q;
    for (int a = 0; a < Q; ++a) {
      double* row = h + std::size_t(a) * Q;
      const double x = ga[a];
#pragma omp simd
      for (int b = 0; b <= a; ++b) row[b] += x * gb[b];
    }
  }
  for (int a = 0; a < Q; ++a) {
    double* row = h + std::size_t(a) * Q;
    const double x = S[a];
#pragma omp simd
    for (int b = 0; b <= a; ++b) row[b] -= x * S[b];
  }
  // pass 2: posterior-weighted complete-data Hessians of the subjects. For
  // subject i, with coefficients c over the blocks (cure; hazard and
  // spline; log sigma): z_a c z_b for every pair of packed parameters, and
  // the second derivatives of log Lambda0 in the spline block.
  double* hc = cs.hc.data();
  const int sp0 = pk.nc1 + d.nh, K = d.K;
  for (int i = i0; i < i1; ++i) {
    // with the terms kept from pass 1 only the derivatives z are formed again
    const LogTerms* tc = cache ? &w.terms[std::size_t(i - i0) * H] : nullptr;
    Subject s{};
    double eu0 = 0.0;
    if (tc) {
      cum_hazard(d, par, i, z + sp0);
      fill_covariates(d, pk, i, z);
    } else {
      s = subject_z(d, par, pk, i, z);
      eu0 = std::exp(s.u0);
    }
    double acc = 0, acu0 = 0, acu1 = 0, auu0 = 0, auu1 = 0, auu2 = 0, eu = 0, eub = 0;
    const double wt = weight_of(d, i);
    for (int k = 0; k < H; ++k) {
      LogTerms t = tc ? tc[k] : tovald::subject_log_terms_at(s.event, s.ct, hazard_at(s, eu0, w, k), r, 2);
      if (!tc && d.weight) t = weighted(t, wt);
      const double bk = w.b[k], wk = W[k];
      acc += wk * t.lcc;
      acu0 += wk * t.lcu;
      acu1 += wk * t.lcu * bk;
      auu0 += wk * t.luu;
      auu1 += wk * t.luu * bk;
      auu2 += wk * t.luu * bk * bk;
      eu += wk * t.lu;
      eub += wk * t.lu * bk;
    }
    const double c[3][3] = {{acc, acu0, sigma * acu1},
                            {acu0, auu0, sigma * auu1},
                            {sigma * acu1, sigma * auu1, sigma * sigma * auu2 + sigma * eub}};
    z[pk.is] = 1.0;
    for (int a = 0; a < Q; ++a) {
      const double za = z[a];
      if (za == 0.0) continue;
      const int ba = a < pk.nc1 ? 0 : (a < pk.is ? 1 : 2);
      double* row = hc + std::size_t(a) * Q;
      const double k0 = za * c[ba][0], k1 = za * c[ba][1], k2 = za * c[ba][2];
      const int e0 = std::min(a + 1, pk.nc1), e1 = std::min(a + 1, pk.is);
#pragma omp simd
      for (int b = 0; b < e0; ++b) row[b] += k0 * z[b];
#pragma omp simd
      for (int b = pk.nc1; b < e1; ++b) row[b] += k1 * z[b];
      if (a == pk.is) row[pk.is] += k2;
    }
    const double* v = z + sp0;
    for (int a = 0; a < K; ++a) {
      double* row = hc + std::size_t(sp0 + a) * Q + sp0;
      const double ea = eu * v[a];
#pragma omp simd
      for (int b = 0; b < a; ++b) row[b] -= ea * v[b];
      row[a] += ea - ea * v[a];
    }
  }
}

}  // namespace

std::vector<int> chunks(const Data& d) {
  std::vector<int> out{0};
  int n = 0;
  for (int j = 0; j < d.m; ++j) {
    n += d.start[j + 1] - d.start[j];
    if (n >= kChunkSubjects || j == d.m - 1) {
      out.push_back(j + 1);
      n = 0;
    }
  }
  return out;
}

void Rule::place(int j, double* b, double* lw) const {
  if (!adaptive) {
    std::copy(node.begin(), node.end(), b);
    std::copy(log_weight.begin(), log_weight.end(), lw);
    return;
  }
  const double m = mu[j], sj = s[j];
  const bool gh = sj >= 0.5 || (hi[j] <= m + 9 * sj && lo[j] >= m - 9 * sj);
  if (gh) {
    const double cs = std::sqrt(2.0) * sj;
    for (int k = 0; k < H; ++k) {
      b[k] = m + cs * node[k];
      lw[k] = std::log(cs) + (log_weight[k] + node[k] * node[k]) + log_phi(b[k]);
    }
    return;
  }
  const double a[4] = {std::min(lo[j], m - 4 * sj), m - 3 * sj, m + 3 * sj, m + 6 * sj};
  const double e[4] = {m - 3 * sj, m + 3 * sj, m + 6 * sj, std::max(hi[j], m + 9 * sj)};
  int k = 0, t = 0;
  for (int p = 0; p < 4; ++p) {
    const double half = (e[p] - a[p]) / 2, mid = (a[p] + e[p]) / 2;
    for (int u = 0; u < panel_n[p]; ++u, ++k, ++t) {
      b[k] = mid + half * gl_node[t];
      lw[k] = (std::log(half) + gl_log_weight[t]) + log_phi(b[k]);
    }
  }
}

void evaluate(const Data& d, const Params& par, const Rule& rule, const Request& req, Result& out) {
  const int P = par.P, H = rule.H;
  const Packing pk(d, par);
  const int Q = pk.Q;
  const std::vector<int> ch = chunks(d);
  const int nch = int(ch.size()) - 1;
  std::vector<ChunkSums> sums(nch);
  if (req.clusters) out.clusters.assign(std::size_t(d.m) * P, 0.0);
  if (req.cluster_ll) out.cluster_ll.assign(d.m, 0.0);
  if (req.posterior) {
    out.nodes.assign(std::size_t(d.m) * H, 0.0);
    out.weights.assign(std::size_t(d.m) * H, 0.0);
  }
  for_chunks(ch, req.threads, [&](int c) {
    Work w(pk, H);
    ChunkSums& cs = sums[c];
    if (req.level >= 1) cs.score.assign(Q, 0.0);
    if (req.level >= 2) {
      cs.hess.assign(std::size_t(Q) * Q, 0.0);
      cs.hc.assign(std::size_t(Q) * Q, 0.0);
    }
    for (int j = ch[c]; j < ch[c + 1]; ++j) cluster_pass(d, par, pk, rule, req, j, w, cs, out);
  });
  // the chunks' sums in chunk order, then each in its place in theta
  std::vector<double> score(req.level >= 1 ? Q : 0, 0.0), hess, hc;
  if (req.level >= 2) {
    hess.assign(std::size_t(Q) * Q, 0.0);
    hc.assign(std::size_t(Q) * Q, 0.0);
  }
  out.ll = 0.0;
  for (const ChunkSums& cs : sums) {
    out.ll += cs.ll;
    for (std::size_t a = 0; a < cs.score.size(); ++a) score[a] += cs.score[a];
    for (std::size_t a = 0; a < cs.hess.size(); ++a) {
      hess[a] += cs.hess[a] + cs.hc[a];
      hc[a] += cs.hc[a];
    }
  }
  out.score.assign(req.level >= 1 ? P : 0, 0.0);
  for (int a = 0; a < int(score.size()); ++a) out.score[pk.pos[a]] = score[a];
  out.hess.assign(req.level >= 2 ? std::size_t(P) * P : 0, 0.0);
  out.hess_complete.assign(req.level >= 2 ? std::size_t(P) * P : 0, 0.0);
  if (req.level < 2) return;
  for (int a = 0; a < Q; ++a)
    for (int b = 0; b <= a; ++b) {
      const std::size_t ra = pk.pos[a], rb = pk.pos[b];
      out.hess[ra + P * rb] = out.hess[rb + P * ra] = hess[std::size_t(a) * Q + b];
      out.hess_complete[ra + P * rb] = out.hess_complete[rb + P * ra] = hc[std::size_t(a) * Q + b];
    }
}

namespace {

// f(b) = l_j(b) - b^2 / 2 and its first two derivatives in b.
struct ModeValue {
  double f, d1, d2;
};

ModeValue mode_value(const Data& d, const Params& par, int j, double b) {
  double f = 0, d1 = 0, d2 = 0;
  for (int i = d.start[j]; i < d.start[j + 1]; ++i) {
    const Subject s = subject_at(d, par, i, nullptr);
    LogTerms t = subject_log_terms(s.event, s.ct, s.u0 + par.sigma * b, par.r, 2);
    if (d.weight) t = weighted(t, weight_of(d, i));
    f += t.l;
    d1 += t.lu;
    d2 += t.luu;
  }
  return ModeValue{f - b * b / 2, par.sigma * d1 - b, par.sigma * par.sigma * d2 - 1};
}

// Safeguarded Newton iterations from b0, with step halving wherever f would
// fall; the scale is 1 / sqrt(-f''(mode)), at most 1.
void cluster_mode(const Data& d, const Params& par, int j, double b0, Modes& out) {
  double b = b0;
  ModeValue cur = mode_value(d, par, j, b);
  for (int it = 0; it < 60; ++it) {
    double step = cur.d2 < 0 ? -cur.d1 / cur.d2 : (cur.d1 > 0 ? 1.0 : (cur.d1 < 0 ? -1.0 : 0.0));
    step = std::max(std::min(step, 2.0), -2.0);
    if (!std::isfinite(step)) step = 0.0;
    double fac = 1.0;
    bool ok = false;
    ModeValue nv{0, 0, 0};
    for (int h = 0; h < 30; ++h) {
      nv = mode_value(d, par, j, b + fac * step);
      if (std::isfinite(nv.f) && nv.f >= cur.f - 1e-12 * std::fabs(cur.f)) {
        ok = true;
        break;
      }
      fac /= 2;
    }
    if (!ok) break;
    b += fac * step;
    cur = nv;
    if (std::fabs(fac * step) < 1e-9) break;
  }
  const double sc = std::isfinite(cur.d2) && cur.d2 < 0 ? 1 / std::sqrt(-cur.d2) : 1.0;
  const double sj = std::min(sc, 1.0);
  // limits of the integrand beyond the peak: as b grows every susceptible
  // subject has its event, and the cluster likelihood tends to that of the
  // events not cured and the others cured; as b falls it tends to 0 when
  // the cluster has an event and to 1 otherwise. The range reaches to
  // where log L - b^2 / 2 is 35 below the peak.
  double linf = 0.0;
  bool any_event = false;
  for (int i = d.start[j]; i < d.start[j + 1]; ++i) {
    const Subject s = subject_at(d, par, i, nullptr);
    const double li = s.event ? s.ct.lq : s.ct.lp;
    linf += d.weight ? weight_of(d, i) * li : li;
    any_event = any_event || s.event;
  }
  const double up = 2 * (linf - cur.f + 35);
  const double inf = std::numeric_limits<double>::infinity();
  const double hi = std::max(b + 9 * sj, std::isfinite(up) && up > 0 ? std::sqrt(up) : -inf);
  const double dn = 2 * (0 - cur.f + 35);
  const double lo = std::min(b - 9 * sj, !any_event && dn > 0 ? -std::sqrt(dn) : inf);
  out.mu[j] = b;
  out.s[j] = sj;
  out.lo[j] = std::max(lo, -40.0);
  out.hi[j] = std::min(hi, 40.0);
}

}  // namespace

void modes(const Data& d, const Params& par, const double* warm, int threads, Modes& out) {
  out.mu.assign(d.m, 0.0);
  out.s.assign(d.m, 1.0);
  out.lo.assign(d.m, 0.0);
  out.hi.assign(d.m, 0.0);
  const std::vector<int> ch = chunks(d);
  for_chunks(ch, threads, [&](int c) {
    for (int j = ch[c]; j < ch[c + 1]; ++j) cluster_mode(d, par, j, warm ? warm[j] : 0.0, out);
  });
}

void log_integrand(const Data& d, const Params& par, const double* b, int threads, double* out) {
  const std::vector<int> ch = chunks(d);
  for_chunks(ch, threads, [&](int c) {
    for (int j = ch[c]; j < ch[c + 1]; ++j) {
      double f = 0.0;
      for (int i = d.start[j]; i < d.start[j + 1]; ++i) {
        const Subject s = subject_at(d, par, i, nullptr);
        const double l = subject_log_terms(s.event, s.ct, s.u0 + par.sigma * b[j], par.r, 0).l;
        f += d.weight ? weight_of(d, i) * l : l;
      }
      out[j] = f + log_phi(b[j]);
    }
  });
}

// The blocks of kMomentRows rows of n as units of for_chunks().
static std::vector<int> row_blocks(long n) { return blocks_of(n, kMomentRows); }

void moments(const std::vector<const double*>& cols, long n, int threads, Moments& out) {
  const int p = int(cols.size());
  const std::vector<int> blk = row_blocks(n);
  const long nb = long(blk.size()) - 1;
  const auto rows = [&](int b, long* lo, long* hi) {
    *lo = long(b) * kMomentRows;
    *hi = std::min(n, *lo + kMomentRows);
  };
  // first pass: sums, ranges, 0/1 columns, values that are not finite
  std::vector<long double> sum(std::size_t(nb) * p, 0.0L);
  std::vector<double> lo(std::size_t(nb) * p, std::numeric_limits<double>::infinity());
  std::vector<double> hi(std::size_t(nb) * p, -std::numeric_limits<double>::infinity());
  std::vector<int> bin(std::size_t(nb) * p, 1), bad(std::size_t(nb) * p, 0);
  for_chunks(blk, threads, [&](int b) {
    long r0, r1;
    rows(b, &r0, &r1);
    for (int j = 0; j < p; ++j) {
      const double* x = cols[j];
      const std::size_t k = std::size_t(b) * p + j;
      long double s = 0.0L;
      double mn = lo[k], mx = hi[k];
      int is01 = 1, nf = 0;
      for (long i = r0; i < r1; ++i) {
        const double v = x[i];
        s += v;
        if (!std::isfinite(v)) {
          ++nf;
          continue;
        }
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        is01 &= (v == 0.0 || v == 1.0);
      }
      sum[k] = s; lo[k] = mn; hi[k] = mx; bin[k] = is01; bad[k] = nf;
    }
  });
  out.mean.assign(p, 0.0);
  out.lo.assign(p, std::numeric_limits<double>::infinity());
  out.hi.assign(p, -std::numeric_limits<double>::infinity());
  out.binary.assign(p, 1);
  out.nonfinite.assign(p, 0);
  for (int j = 0; j < p; ++j) {
    long double s = 0.0L;
    for (long b = 0; b < nb; ++b) {
      const std::size_t k = std::size_t(b) * p + j;
      s += sum[k];
      out.lo[j] = std::min(out.lo[j], lo[k]);
      out.hi[j] = std::max(out.hi[j], hi[k]);
      out.binary[j] &= bin[k] & (bad[k] == 0);
      out.nonfinite[j] += bad[k];
    }
    out.mean[j] = n > 0 ? double(s / n) : std::numeric_limits<double>::quiet_NaN();
  }
  // second pass: cross-products of the centred columns (upper triangle)
  std::vector<double> cp(std::size_t(nb) * p * p, 0.0);
  for_chunks(blk, threads, [&](int b) {
    long r0, r1;
    rows(b, &r0, &r1);
    double* c = cp.data() + std::size_t(b) * p * p;
    for (int a = 0; a < p; ++a) {
      const double* xa = cols[a];
      const double ma = out.mean[a];
      for (int e = a; e < p; ++e) {
        const double* xe = cols[e];
        const double me = out.mean[e];
        double s = 0.0;
        for (long i = r0; i < r1; ++i) s += (xa[i] - ma) * (xe[i] - me);
        c[std::size_t(e) * p + a] = s;
      }
    }
  });
  out.cross.assign(std::size_t(p) * p, 0.0);
  for (long b = 0; b < nb; ++b)
    for (std::size_t k = 0; k < out.cross.size(); ++k) out.cross[k] += cp[std::size_t(b) * p * p + k];
  for (int a = 0; a < p; ++a)
    for (int e = 0; e < a; ++e) out.cross[std::size_t(e) * p + a] = out.cross[std::size_t(a) * p + e];
}

void ispline_basis(const double* x, long n, const double* t, int nt, int k, int from, int threads, double* out) {
  const int nb1 = nt - k - 1, K = nb1 - from;
  for_chunks(row_blocks(n), threads, [&](int b) {
    std::vector<double> work(k), row(nb1);
    const long r0 = long(b) * kMomentRows, r1 = std::min(n, r0 + kMomentRows);
    for (long i = r0; i < r1; ++i) {
      if (std::isnan(x[i])) {
        for (int c = 0; c < K; ++c) out[std::size_t(c) * n + i] = x[i];
        continue;
      }
      tovald::ispline_row(x[i], t, nt, k, work.data(), row.data());
      for (int c = 0; c < K; ++c) out[std::size_t(c) * n + i] = row[from + c];
    }
  });
}

}  // namespace tovald_engine
