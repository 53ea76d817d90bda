// Cluster integrands and marginal log-likelihoods.
//
// Everything that does not depend on the quadrature node (cure probability,
// cumulative hazard, covariate part of the linear predictor) is computed once
// per cluster by ClusterTerms; the node loop only adds the random effect.
#include "likelihood/likelihood.h"

#include <cmath>
#include <vector>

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

// Log of one cluster's marginal likelihood from its quadrature sum L. A sum of
// at least 1e-30 (or one that is not a number) gives log(L). Below that, the
// product of the subjects' probabilities has lost its precision or underflowed
// (any cluster of a hundred or more subjects is there), so the log integral is
// formed in log space from the cluster log-likelihoods ll[k] at the nodes:
// log sum_k w_k exp(log integrand at node k). Where even that cannot be formed
// (no node, no positive sum, every node's integrand zero), the sum is taken as
// 1e-30, as for a zero sum.
double cluster_log_integral(double L, const GaussHermiteNodes& nodes, const vec& weights,
                            std::vector<double>& ll) {
  if (!(L < kProbFloor)) return std::log(floor_probability(L));
  const arma::uword H = nodes.size();
  for (arma::uword k = 0; k < H; ++k) ll[k] = nodes.log_value(k, ll[k]);
  const double v = log_weighted_sum_exp(weights.memptr(), ll.data(), H);
  return std::isfinite(v) ? v : std::log(kProbFloor);
}

// Log marginal likelihoods of all clusters, passed one at a time to
// add(j, log L_j).
template <typename Add>
void cluster_log_integrals(const Layout& layout, const vec& theta, const mat& ghq, const fvec& deltaF,
                           const fvec& xF, const mat& zmat, int m, const vec& nvec, double r,
                           const fmat& basisF, int p, int q, Add add) {
  const vec weights = ghq.col(1);
  const arma::uword H = ghq.n_rows;
  const GaussHermiteNodes nodes(ghq);
  vec v(H, arma::fill::zeros);
  std::vector<double> ll(H, 0.0);  // cluster log-likelihood at each node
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
          ll[k] = terms.loglik(nodes.node(k));
          v(k) = nodes.value(k, ll[k]);
        }
      } else {
        for (arma::uword k = 0; k < H; ++k) {
          ll[k] = 0.0;
          v(k) = nodes.value(k, 0.0);
        }
      }
    }
    add(j, cluster_log_integral(arma::dot(v, weights), nodes, weights, ll));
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
    cluster_log_integrals(layout, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                          [&ll](int, double logL) { ll += logL; });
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
  cluster_log_integrals(layout, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q,
                        [&sum, &cweights](int j, double logL) { sum += logL * element(cweights, j); });
  const double C = cauchy_sum(segment(theta, 0, layout.scale));
  return -(sum - C);
}

}  // namespace tovald
