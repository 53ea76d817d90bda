// Placeholder until this module is written.
#include "score/score.h"

#include <stdexcept>

namespace tovald {

double loglikelihoodtest(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  throw std::logic_error("loglikelihoodtest is not implemented yet");
}

double loglikelihoodtestcure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  throw std::logic_error("loglikelihoodtestcure is not implemented yet");
}

vec firstderiv_i(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  throw std::logic_error("firstderiv_i is not implemented yet");
}

vec firstderiv_icure(const vec& theta, const double& b, const vec& delta, const mat& x, const vec& z, const int& ni, const double& r, const mat& basis, const int& p, const int& q) {
  throw std::logic_error("firstderiv_icure is not implemented yet");
}

}  // namespace tovald
