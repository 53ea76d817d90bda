// Cluster integrands and marginal log-likelihoods.
//
// Everything that does not depend on the quadrature node (cure probability,
// cumulative hazard, covariate part of the linear predictor) is computed once
// per cluster by ClusterTerms; the node loop only adds the random effect.
#include "likelihood/likelihood.h"

namespace tovald {

namespace {

double integrand(const Layout& layout, const double& b, const vec& theta, const vec& delta, const mat& x,
                 const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  vec w;
  prepare_covariates(w, layout.pq, x, z, ni, p, q);
  double ll = 0.0;
  if (ni >= 1) {
    ClusterTerms terms;
    terms.compute(theta, layout, true, delta, x, z, ni, r, basis, p, q, w);
    ll = terms.loglik(b);
  }
  return gauss_hermite_form(ll, b);
}

// Quadrature sums of all clusters, passed one at a time to add(j, L_j).
template <typename Add>
void quadrature_sums(const Layout& layout, const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF,
                     const mat& zmat, int m, const vec& nvec, double r, const fmat& basisF, int p, int q,
                     Add add) {
  const vec weights = ghq.col(1);
  const arma::uword H = ghq.n_rows;
  vec v(H, arma::fill::zeros);
  vec w;
  ClusterTerms terms;
  for (int j = 0; j < m; ++j) {
    if (H > 0) {
      const arma::uword uj = static_cast<arma::uword>(j);
      const mat& basis = basisF(uj);
      const int ni = cluster_size(nvec, j);
      const vec z = zmat.row(uj).t();
      const mat& x = xF(uj);
      const vec& delta = deltaF(uj);
      prepare_covariates(w, layout.pq, x, z, ni, p, q);
      if (ni >= 1) {
        terms.compute(theta, layout, true, delta, x, z, ni, r, basis, p, q, w);
        for (arma::uword k = 0; k < H; ++k) {
          const double b = ghq(k, 0);
          v(k) = gauss_hermite_form(terms.loglik(b), b);
        }
      } else {
        for (arma::uword k = 0; k < H; ++k) v(k) = gauss_hermite_form(0.0, ghq(k, 0));
      }
    }
    add(j, floor_probability(arma::dot(v, weights)));
  }
}

double penalised_loglik(const Layout& layout, const vec& theta, const mat& ghq, const fvec& deltaF,
                        const fvec& xF, const mat& zmat, int m, const vec& nvec, double r, const fmat& basisF,
                        int p, int q, double lambda, const mat& omega, bool cauchy) {
  const index_t n = theta.n_elem;
  const vec gamma = segment(theta, layout.spline_first, n - 1);
  double ll = 0.0;
  if (ghq.n_rows == 0) {
    // No node: every cluster's sum is 0, raised to 1e-30, and no per-cluster
    // argument is read; the same sum, without a log per cluster, so that a
    // huge m costs one addition per cluster.
    (void)ghq.col(1);
    const double c = std::log(floor_probability(0.0));
    for (int j = 0; j < m; ++j) ll += c;
  } else {
    quadrature_sums(layout, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                    [&ll](int, double L) { ll += std::log(L); });
  }
  const double pen = quadratic_form(gamma, omega);
  if (cauchy) return (ll - cauchy_sum(segment(theta, 0, layout.scale))) - lambda * pen;
  return ll - lambda * pen;
}

}  // namespace

double likelihoodfunc_i(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                        const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return integrand(Layout::make_full(p, q), b, theta, delta, x, z, ni, r, basis, p, q);
}

double likelihoodfunc1(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                       const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return integrand(Layout::make_full(p, q), b, theta, delta, x, z, ni, r, basis, p, q);
}

double likelihoodfunccure(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                          const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  return integrand(Layout::make_reduced(p, q), b, theta, delta, x, z, ni, r, basis, p, q);
}

double Loglikelihood(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                     const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                     const int& q, const double& lambda, const mat& omega, const bool& cauchy) {
  return penalised_loglik(Layout::make_full(p, q), theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                          lambda, omega, cauchy);
}

double Loglikelihoodcure(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                         const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                         const int& q, const double& lambda, const mat& omega, const bool& cauchy) {
  return penalised_loglik(Layout::make_reduced(p, q), theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                          lambda, omega, cauchy);
}

double testquadrature1(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                       const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                       const int& q, const vec& cweights) {
  const Layout layout = Layout::make_full(p, q);
  double sum = 0.0;
  quadrature_sums(layout, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                  [&sum, &cweights](int j, double L) { sum += std::log(L) * element(cweights, j); });
  const double C = cauchy_sum(segment(theta, 0, layout.scale));
  return -(sum - C);
}

}  // namespace tovald
