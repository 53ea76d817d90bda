// Cluster likelihood integrands and the penalised marginal log-likelihood.
#ifndef TOVALD_LIKELIHOOD_LIKELIHOOD_H
#define TOVALD_LIKELIHOOD_LIKELIHOOD_H

#include "model/model.h"

namespace tovald {

// Integrand of the Gauss-Hermite sum of one cluster at node b (full layout):
// the cluster likelihood at b times phi(b) times exp(b^2).
//   b      node (standardised random effect)
//   theta  parameter vector, full layout
//   delta  event indicators, at least ni elements
//   x      subject covariates, at least ni rows, p columns
//   z      cluster covariates, q elements
//   ni     number of subjects (below 1: none)
//   r      transformation parameter (r > 0 odds type, otherwise proportional hazards)
//   basis  spline basis, K rows, at least ni columns
double likelihoodfunc_i(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                        const int& ni, const double& r, const mat& basis, const int& p, const int& q);
// The same computation as likelihoodfunc_i, kept as a routine of its own.
double likelihoodfunc1(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                       const int& ni, const double& r, const mat& basis, const int& p, const int& q);
// The integrand in the reduced layout (intercept-only cure probability).
double likelihoodfunccure(const double& b, const vec& theta, const vec& delta, const mat& x, const vec& z,
                          const int& ni, const double& r, const mat& basis, const int& p, const int& q);

// Penalised marginal log-likelihood of m clusters:
//   sum_j log L_j - Cauchy(theta[0 .. scale]) [if cauchy] - lambda * g' omega g,
// with L_j the Gauss-Hermite sum over the rows of ghq (column 0 nodes, column 1
// weights) and g the spline block. xF holds one vector per cluster, so p must be 1.
// A cluster with L_j < 1e-30 adds log L_j formed in log space from the
// integrand's logarithm at the nodes; where that cannot be formed as a finite
// number it adds log(1e-30).
double Loglikelihood(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                     const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                     const int& q, const double& lambda, const mat& omega, const bool& cauchy);
double Loglikelihoodcure(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                         const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                         const int& q, const double& lambda, const mat& omega, const bool& cauchy);
// Negated weighted marginal log-likelihood plus the Cauchy term, no penalty:
//   -(sum_j cweights[j] * log L_j - Cauchy(theta[0 .. 2p+2q+1])), log L_j as above.
double testquadrature1(const vec& theta, const mat& ghq, const fvec& deltaF, const fvec& xF, const mat& zmat,
                       const int& m, const vec& nvec, const double& r, const fmat& basisF, const int& p,
                       const int& q, const vec& cweights);

}  // namespace tovald

#endif  // TOVALD_LIKELIHOOD_LIKELIHOOD_H
