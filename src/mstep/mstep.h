// M-step objectives: negated expected complete-data log-likelihoods of the
// cure part (Q1) and of the survival part (Q2), with the E-step results fixed.
#ifndef TOVALD_MSTEP_MSTEP_H
#define TOVALD_MSTEP_MSTEP_H

#include "model/model.h"

namespace tovald {

// theta1 holds the intercept, then p and q coefficients; both counts must be at least 1, since an
// empty range fails the slice check. betax, betaz, alpha, logsigma, deltaF, gamma, basisF and r
// are ignored.
double Q1(const vec& theta1, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha,
          const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec,
          const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat,
          const vec& nconst, const fmat& uF, const bool& cauchy);
// One intercept gives every subject the same probability, so nvec(j) must equal the row count of
// uF(j). With cauchy set, theta1 = 2.5 adds log(2) to the result.
double Q1cure(const double& theta1, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha,
              const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m,
              const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF,
              const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const bool& cauchy);
// For p = 2, q = 1, theta2 holds coefficients at 0 to 2, the scale element at 3 and splines from
// 4. The Cauchy term covers 0 to 3; lambda penalises only the splines.
double Q2(const vec& theta2, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha,
          const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec,
          const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat,
          const vec& nconst, const fmat& uF, const double& lambda, const mat& omega, const bool& cauchy);
// Same computation as Q2, because theta2 carries no cure coefficients.
double Q2cure(const vec& theta2, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha,
              const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m,
              const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF,
              const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const double& lambda,
              const mat& omega, const bool& cauchy);

}  // namespace tovald

#endif  // TOVALD_MSTEP_MSTEP_H
