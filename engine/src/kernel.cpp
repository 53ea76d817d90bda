// The evaluation kernel (see kernel.h). Per chunk of clusters, on one
// thread: for every cluster, pass 1 runs over its subjects and, for each
// subject, over the nodes, adding the subject's log-likelihood to the node's
// log integrand and (with the score) its complete-data score to the node's
// score column; the nodes are combined by log-sum-exp. With the
// information, pass 2 runs over the subjects again with the posterior node
// weights known and adds the posterior-weighted complete-data Hessians.
// Working memory per thread: a few vectors of nodes x parameters.
#include "kernel.h"

#include <tovald/formulas.h>

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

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

inline Subject subject_at(const Data& d, const Params& par, int i, double* v) {
  const int N = d.N;
  double c = par.theta[par.i_cure0];
  for (int a = 0; a < d.nc; ++a) c += d.xc[i + std::size_t(N) * a] * par.theta[par.i_cure[a]];
  double lam = 0.0;
  for (int k = 0; k < d.K; ++k) lam += d.basis[i + std::size_t(N) * k] * par.exp_gamma[k];
  double e = 0.0;
  for (int a = 0; a < d.nh; ++a) e += d.xh[i + std::size_t(N) * a] * par.theta[par.i_hazard[a]];
  // v: the derivatives of log Lambda0 in the log spline coefficients
  if (v)
    for (int k = 0; k < d.K; ++k) v[k] = d.basis[i + std::size_t(N) * k] * par.exp_gamma[k] / lam;
  return Subject{d.delta[i] == 1.0, cure_terms(c), std::log(lam) + e};
}

inline double log_sum_exp(const double* x, int n) {
  double mx = -std::numeric_limits<double>::infinity();
  for (int k = 0; k < n; ++k) mx = std::max(mx, x[k]);
  if (!std::isfinite(mx)) mx = 0.0;
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += std::exp(x[k] - mx);
  return mx + std::log(s);
}

// Working memory of one thread.
struct Work {
  std::vector<double> b, lw, L, W, G, lc, lu, v, S, dc, dv;
  std::vector<int> icure, ihaz;
  Work(const Data& d, const Params& par, int H)
      : b(H), lw(H), L(H), W(H), G(std::size_t(H) * par.P), lc(H), lu(H), v(d.K), S(par.P), dc(1 + d.nc),
        dv(d.nh + d.K), icure(1 + d.nc), ihaz(d.nh + d.K) {
    icure[0] = par.i_cure0;
    for (int a = 0; a < d.nc; ++a) icure[1 + a] = par.i_cure[a];
    for (int a = 0; a < d.nh; ++a) ihaz[a] = par.i_hazard[a];
    for (int k = 0; k < d.K; ++k) ihaz[d.nh + k] = par.i_spline[k];
  }
};

// Sums of one chunk.
struct ChunkSums {
  double ll = 0.0;
  std::vector<double> score, hess, hc;
};

// Adds coef * x x' over the parameters idx into the lower triangle of the
// P x P matrix h.
inline void add_outer(double* h, int P, const int* idx, const double* x, int n, double coef) {
  if (coef == 0.0) return;
  for (int a = 0; a < n; ++a) {
    const double ca = coef * x[a];
    for (int b = 0; b <= a; ++b) {
      int r = idx[a], c = idx[b];
      if (r < c) std::swap(r, c);
      h[r + std::size_t(P) * c] += ca * x[b];
    }
  }
}

// Adds coef * x y' for parameters ix and iy that are disjoint: each pair
// lands once in the lower triangle.
inline void add_cross(double* h, int P, const int* ix, const double* x, int nx, const int* iy, const double* y,
                      int ny, double coef) {
  if (coef == 0.0) return;
  for (int a = 0; a < nx; ++a)
    for (int b = 0; b < ny; ++b) {
      int r = ix[a], c = iy[b];
      if (r < c) std::swap(r, c);
      h[r + std::size_t(P) * c] += coef * x[a] * y[b];
    }
}

void cluster_pass(const Data& d, const Params& par, const Rule& rule, const Request& req, int j, Work& w,
                  ChunkSums& cs, Result& out) {
  const int H = rule.H, P = par.P, K = d.K;
  const int level = req.level;
  const double sigma = par.sigma, r = par.r;
  rule.place(j, w.b.data(), w.lw.data());
  double* L = w.L.data();
  double* G = w.G.data();  // parameter-major: G[col * H + k]
  std::copy(w.lw.begin(), w.lw.end(), L);
  if (level >= 1) std::fill(w.G.begin(), w.G.end(), 0.0);
  const int i0 = d.start[j], i1 = d.start[j + 1];
  double* v = w.v.data();
  for (int i = i0; i < i1; ++i) {
    const Subject s = subject_at(d, par, i, level >= 1 ? v : nullptr);
    for (int k = 0; k < H; ++k) {
      const LogTerms t = subject_log_terms(s.event, s.ct, s.u0 + sigma * w.b[k], r, level >= 1 ? 1 : 0);
      L[k] += t.l;
      w.lc[k] = t.lc;
      w.lu[k] = t.lu;
    }
    if (level < 1) continue;
    const double* lc = w.lc.data();
    const double* lu = w.lu.data();
    auto add_col = [&](int col, const double* f, double x) {
      double* g = G + std::size_t(col) * H;
      for (int k = 0; k < H; ++k) g[k] += x * f[k];
    };
    add_col(par.i_cure0, lc, 1.0);
    for (int a = 0; a < d.nc; ++a) add_col(par.i_cure[a], lc, d.xc[i + std::size_t(d.N) * a]);
    for (int a = 0; a < d.nh; ++a) add_col(par.i_hazard[a], lu, d.xh[i + std::size_t(d.N) * a]);
    for (int k = 0; k < K; ++k) add_col(par.i_spline[k], lu, v[k]);
    double* g = G + std::size_t(par.i_logsigma) * H;
    for (int k = 0; k < H; ++k) g[k] += sigma * w.b[k] * lu[k];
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
  for (int col = 0; col < P; ++col) {
    const double* g = G + std::size_t(col) * H;
    double sum = 0.0;
    for (int k = 0; k < H; ++k) sum += W[k] * g[k];
    S[col] = sum;
    cs.score[col] += sum;
    if (req.clusters) out.clusters[j + std::size_t(d.m) * col] = sum;
  }
  if (level < 2) return;
  // posterior second moment of the node scores minus the square of their mean
  double* h = cs.hess.data();
  for (int a = 0; a < P; ++a) {
    const double* ga = G + std::size_t(a) * H;
    for (int b = 0; b <= a; ++b) {
      const double* gb = G + std::size_t(b) * H;
      double sum = 0.0;
      for (int k = 0; k < H; ++k) sum += W[k] * ga[k] * gb[k];
      h[a + std::size_t(P) * b] += sum - S[a] * S[b];
    }
  }
  // pass 2: posterior-weighted complete-data Hessians of the subjects
  double* hc = cs.hc.data();
  const int* icure = w.icure.data();
  const int* ihaz = w.ihaz.data();
  double* dc = w.dc.data();
  double* dv = w.dv.data();
  const int is = par.i_logsigma;
  const double one = 1.0;
  for (int i = i0; i < i1; ++i) {
    const Subject s = subject_at(d, par, i, v);
    double acc = 0, acu0 = 0, acu1 = 0, auu0 = 0, auu1 = 0, auu2 = 0, eu = 0, eub = 0;
    for (int k = 0; k < H; ++k) {
      const double bk = w.b[k];
      const LogTerms t = subject_log_terms(s.event, s.ct, s.u0 + sigma * bk, r, 2);
      const double wk = W[k];
      acc += wk * t.lcc;
      acu0 += wk * t.lcu;
      acu1 += wk * t.lcu * bk;
      auu0 += wk * t.luu;
      auu1 += wk * t.luu * bk;
      auu2 += wk * t.luu * bk * bk;
      eu += wk * t.lu;
      eub += wk * t.lu * bk;
    }
    dc[0] = 1.0;
    for (int a = 0; a < d.nc; ++a) dc[1 + a] = d.xc[i + std::size_t(d.N) * a];
    for (int a = 0; a < d.nh; ++a) dv[a] = d.xh[i + std::size_t(d.N) * a];
    for (int k = 0; k < K; ++k) dv[d.nh + k] = v[k];
    const int nc1 = 1 + d.nc, nv = d.nh + K;
    add_outer(hc, P, icure, dc, nc1, acc);
    add_outer(hc, P, ihaz, dv, nv, auu0);
    add_cross(hc, P, icure, dc, nc1, ihaz, dv, nv, acu0);
    add_cross(hc, P, icure, dc, nc1, &is, &one, 1, sigma * acu1);
    add_cross(hc, P, ihaz, dv, nv, &is, &one, 1, sigma * auu1);
    hc[is + std::size_t(P) * is] += sigma * sigma * auu2 + sigma * eub;
    // second derivatives of log Lambda0 in the log spline coefficients
    for (int a = 0; a < K; ++a) {
      const int ra = par.i_spline[a];
      for (int b = 0; b <= a; ++b) {
        int rr = ra, c = par.i_spline[b];
        if (rr < c) std::swap(rr, c);
        hc[rr + std::size_t(P) * c] += eu * ((a == b ? v[a] : 0.0) - v[a] * v[b]);
      }
    }
  }
}

template <typename F>
void for_chunks(const std::vector<int>& ch, int threads, F f) {
  const int nch = int(ch.size()) - 1;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
#endif
  for (int c = 0; c < nch; ++c) f(c);
  (void)threads;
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
  const std::vector<int> ch = chunks(d);
  const int nch = int(ch.size()) - 1;
  std::vector<ChunkSums> sums(nch);
  out.score.assign(req.level >= 1 ? P : 0, 0.0);
  out.hess.assign(req.level >= 2 ? std::size_t(P) * P : 0, 0.0);
  out.hess_complete.assign(req.level >= 2 ? std::size_t(P) * P : 0, 0.0);
  if (req.clusters) out.clusters.assign(std::size_t(d.m) * P, 0.0);
  if (req.cluster_ll) out.cluster_ll.assign(d.m, 0.0);
  if (req.posterior) {
    out.nodes.assign(std::size_t(d.m) * H, 0.0);
    out.weights.assign(std::size_t(d.m) * H, 0.0);
  }
  for_chunks(ch, req.threads, [&](int c) {
    Work w(d, par, H);
    ChunkSums& cs = sums[c];
    if (req.level >= 1) cs.score.assign(P, 0.0);
    if (req.level >= 2) {
      cs.hess.assign(std::size_t(P) * P, 0.0);
      cs.hc.assign(std::size_t(P) * P, 0.0);
    }
    for (int j = ch[c]; j < ch[c + 1]; ++j) cluster_pass(d, par, rule, req, j, w, cs, out);
  });
  // the chunks' sums in chunk order
  out.ll = 0.0;
  for (const ChunkSums& cs : sums) {
    out.ll += cs.ll;
    for (int a = 0; a < int(cs.score.size()); ++a) out.score[a] += cs.score[a];
    for (std::size_t a = 0; a < cs.hess.size(); ++a) {
      out.hess[a] += cs.hess[a] + cs.hc[a];
      out.hess_complete[a] += cs.hc[a];
    }
  }
  // the lower triangles mirrored
  for (std::vector<double>* h : {&out.hess, &out.hess_complete}) {
    if (h->empty()) continue;
    for (int a = 0; a < P; ++a)
      for (int b = 0; b < a; ++b) (*h)[b + std::size_t(P) * a] = (*h)[a + std::size_t(P) * b];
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
    const LogTerms t = subject_log_terms(s.event, s.ct, s.u0 + par.sigma * b, par.r, 2);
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
    linf += s.event ? s.ct.lq : s.ct.lp;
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
        f += subject_log_terms(s.event, s.ct, s.u0 + par.sigma * b[j], par.r, 0).l;
      }
      out[j] = f + log_phi(b[j]);
    }
  });
}

}  // namespace tovald_engine
