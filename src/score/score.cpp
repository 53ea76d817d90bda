// Cluster log-likelihood at a fixed random effect, and its exact score.
//
// The log-likelihood is the per-subject sum of ClusterTerms (model.h) with the
// cure probability left unfloored; the survival cap and the floor on the
// probability of no event stay.
//
// The score is the analytic gradient of the same sum with no clamp at all. Its
// per-subject quantities (u, pi, h, Lambda, S, dS/deta, dS/dLambda, P, pi' and
// the weights Dc, Dh, DLambda) are computed subject by subject in one pass, so
// that nothing is allocated per subject; the sizes the vector form of the
// formulas would test are tested up front, in the order the vector form meets
// them, with the messages the matrix library prints for those expressions.
#include "score/score.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tovald {

namespace {

double fixed_effect_loglik(const Layout& layout, const vec& theta, const double& b, const vec& delta,
                           const mat& x, const vec& z, const int& ni, const double& r, const mat& basis,
                           const int& p, const int& q) {
  if (ni <= 0) return 0.0;
  // w holds row i of x and then z. When q < 0 it still has room for the p
  // elements of x, so that the checks of the copy meet the sizes in order.
  const index_t wlen = std::max<index_t>({layout.pq, index_t(p), 0});
  vec w;
  prepare_covariates(w, wlen, x, z, ni, p, q);
  ClusterTerms terms;
  terms.compute(theta, layout, false, delta, x, z, ni, r, basis, p, q, w);
  return terms.loglik(b);
}

vec cluster_score(const Layout& layout, const vec& theta, const double& b, const vec& delta, const mat& x,
                  const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  const index_t n = theta.n_elem;
  const index_t P = p, PQ = layout.pq;
  const index_t hf = layout.hazard_first;
  vec G(theta.n_elem, arma::fill::zeros);

  // Slices of theta, each with its bounds test, before any subject.
  double theta0 = 0.0;
  if (!layout.full) theta0 = element(theta, 0);
  segment(theta, hf, hf + PQ - 1);  // the whole hazard block
  if (layout.full) {
    theta0 = element(theta, 0);
    segment(theta, 1, P);       // a_x
    segment(theta, P + 1, PQ);  // a_z
  }
  segment(theta, hf, hf + P - 1);       // c_x
  segment(theta, hf + P, hf + PQ - 1);  // c_z
  const double theta_s = element(theta, layout.scale);
  segment(theta, layout.spline_first, n - 1);  // gamma
  const arma::uword K = static_cast<arma::uword>(n - layout.spline_first);

  // Vectors of length ni follow.
  const arma::uword N = vector_length(ni);

  // Sizes met by the vector form of steps 3 to 8, in order.
  const arma::uword up = static_cast<arma::uword>(p), uq = static_cast<arma::uword>(q);
  if (z.n_elem != uq) size_mismatch("element-wise multiplication", z.n_rows, z.n_cols, uq, 1);  // z % a_z or z % c_z
  if (x.n_cols != up) size_mismatch("matrix multiplication", x.n_rows, x.n_cols, up, 1);          // x * a_x or x * c_x
  if (x.n_rows != N) {
    if (layout.full) size_mismatch("subtraction", N, 1, x.n_rows, 1);  // -theta0 * 1 - x * a_x
    size_mismatch("addition", x.n_rows, 1, N, 1);                      // x * c_x + f_z * 1
  }
  if (basis.n_rows != K) size_mismatch("matrix multiplication", basis.n_cols, basis.n_rows, K, 1);  // basis' * exp(gamma)
  if (basis.n_cols != N) size_mismatch("element-wise multiplication", basis.n_cols, 1, N, 1);       // r * Lambda % h
  if (delta.n_elem != N) size_mismatch("element-wise multiplication", delta.n_elem, 1, N, 1);       // delta % (1 - pi)^-1

  const double* th = theta.memptr();
  const double* ax = th + 1;
  const double* az = th + 1 + P;
  const double* cx = th + hf;
  const double* cz = th + hf + P;
  const vec eg = arma::exp(theta.tail(K));
  const double* zp = z.memptr();
  const double* xp = x.memptr();
  const double* bp = basis.memptr();
  const double* dp = delta.memptr();
  const arma::uword R = x.n_rows;

  double* g = G.memptr();
  double* g_cx = g + 1;
  double* g_cz = g + 1 + P;
  double* g_hx = g + hf;
  double* g_hz = g + hf + P;
  double* g_sp = g + layout.spline_first;

  // Cluster-level parts of the linear predictors.
  double e_z = 0.0;
  if (layout.full)
    for (arma::uword k = 0; k < uq; ++k) e_z += zp[k] * az[k];
  double f_z = 0.0;
  for (arma::uword k = 0; k < uq; ++k) f_z += zp[k] * cz[k];
  const double es = std::exp(theta_s);
  const double sb = es * b;

  const bool odds = odds_type_in_likelihood(r);
  const double c = odds ? odds_exponent(r) : 0.0;  // -1/r
  const double c1 = c - 1.0;                       // -1/r - 1

  // Reduced layout: one cure probability for every subject.
  const double u_cure = std::exp(-theta0);

  double sum_dh = 0.0;
  for (arma::uword i = 0; i < N; ++i) {
    const double* bi = bp + i * K;

    // Cure part.
    double u = u_cure;
    if (layout.full) {
      double xa = 0.0;
      for (arma::uword k = 0; k < up; ++k) xa += xp[i + k * R] * ax[k];
      u = std::exp((-theta0 - xa) - e_z);
    }
    // pi = 1 / (exp(-a) + 1) as in the shared formula; u = exp(-a) is kept
    // for the derivative of pi, u / (u + 1)^2.
    const double pi = 1.0 / (u + 1.0);

    // Hazard part.
    double xc = 0.0;
    for (arma::uword k = 0; k < up; ++k) xc += xp[i + k * R] * cx[k];
    const double h = std::exp((xc + f_z) + sb);

    // Cumulative baseline hazard.
    double lam = 0.0;
    for (arma::uword k = 0; k < K; ++k) lam += bi[k] * eg[k];

    // Survival and its derivatives in eta and Lambda.
    double S, sigma, tau;
    if (odds) {
      S = tovald::survival_odds(lam, h, r, c);
      const double d = std::pow((r * lam) * h + 1.0, c1);
      sigma = (-d * lam) * h;
      tau = -d * h;
    } else {
      S = tovald::survival_ph(lam, h);
      sigma = (-S * lam) * h;
      tau = -S * h;
    }

    const double Pi = pi + (1.0 - pi) * S;
    const double dpi = std::pow(u + 1.0, -2.0) * u;

    const double di = dp[i];
    const double wi = 1.0 - di;
    const double inv_1mpi = 1.0 / (1.0 - pi);
    const double inv_1ms = 1.0 / (1.0 - S);
    const double inv_p = 1.0 / Pi;
    const double Dc = (di * inv_1mpi) * (-dpi) + ((wi * inv_p) * (1.0 - S)) * dpi;
    const double Dh = (di * inv_1ms) * (-sigma) + ((wi * inv_p) * (1.0 - pi)) * sigma;
    const double DL = (di * inv_1ms) * (-tau) + ((wi * inv_p) * (1.0 - pi)) * tau;

    // Accumulation, subject by subject.
    g[0] += Dc;
    if (layout.full) {
      for (arma::uword k = 0; k < up; ++k) g_cx[k] += Dc * xp[i + k * R];
      for (arma::uword k = 0; k < uq; ++k) g_cz[k] += zp[k] * Dc;
    }
    for (arma::uword k = 0; k < up; ++k) g_hx[k] += Dh * xp[i + k * R];
    for (arma::uword k = 0; k < uq; ++k) g_hz[k] += zp[k] * Dh;
    sum_dh += Dh;
    for (arma::uword k = 0; k < K; ++k) g_sp[k] += (DL * eg[k]) * bi[k];
  }
  if (N > 0) g[layout.scale] = (sum_dh * b) * es;
  return G;
}

}  // namespace

double loglikelihoodtest(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                         const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return fixed_effect_loglik(Layout::make_full(p, q), theta, b, delta, x, z, ni, r, basis, p, q);
}

double loglikelihoodtestcure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                             const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return fixed_effect_loglik(Layout::make_reduced(p, q), theta, b, delta, x, z, ni, r, basis, p, q);
}

vec firstderiv_i(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni,
                 const double& r, const mat& basis, const int& p, const int& q) {
  return cluster_score(Layout::make_full(p, q), theta, b, delta, x, z, ni, r, basis, p, q);
}

vec firstderiv_icure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                     const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return cluster_score(Layout::make_reduced(p, q), theta, b, delta, x, z, ni, r, basis, p, q);
}

}  // namespace tovald
