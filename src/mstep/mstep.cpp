// Placeholder until this module is written.
#include "mstep/mstep.h"

#include <stdexcept>

namespace tovald {

double Q1(const vec& theta1, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const bool& cauchy) {
  throw std::logic_error("Q1 is not implemented yet");
}

double Q1cure(const double& theta1, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const bool& cauchy) {
  throw std::logic_error("Q1cure is not implemented yet");
}

double Q2(const vec& theta2, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const double& lambda, const mat& omega, const bool& cauchy) {
  throw std::logic_error("Q2 is not implemented yet");
}

double Q2cure(const vec& theta2, const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r, const mat& gmat, const vec& nconst, const fmat& uF, const double& lambda, const mat& omega, const bool& cauchy) {
  throw std::logic_error("Q2cure is not implemented yet");
}

}  // namespace tovald
