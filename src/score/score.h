// Cluster log-likelihood at a fixed random effect and its exact score.
#ifndef TOVALD_SCORE_SCORE_H
#define TOVALD_SCORE_SCORE_H

#include "model/model.h"

namespace tovald {

// Log-likelihood of one cluster at the standardised random effect b (full
// layout), with the survival capped at 0.99999999999 and the probability of no
// event floored at 1e-30; the cure probability is not floored. ni <= 0 gives 0.
double loglikelihoodtest(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                         const int& ni, const double& r, const mat& basis, const int& p, const int& q);
double loglikelihoodtestcure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                             const int& ni, const double& r, const mat& basis, const int& p, const int& q);

// Exact gradient of the unclamped cluster log-likelihood with respect to every
// element of theta; x must have ni rows, basis ni columns, delta ni elements.
vec firstderiv_i(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni,
                 const double& r, const mat& basis, const int& p, const int& q);
vec firstderiv_icure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z,
                     const int& ni, const double& r, const mat& basis, const int& p, const int& q);

}  // namespace tovald

#endif  // TOVALD_SCORE_SCORE_H
