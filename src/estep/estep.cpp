// Placeholder until this module is written.
#include "estep/estep.h"

#include <stdexcept>

namespace tovald {

vec ui(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis, const double& r, const int& ni) {
  // The throw is the whole body: no argument is read and no vec is formed. ui has no row in the
  // routine table, so the exception first reaches C++ callers.
  throw std::logic_error("ui is not implemented yet");
}

// This one is registered, so a call from R passes through Frame::call. All fourteen arguments are
// converted before the body runs, and a missing p, q or ni is therefore reported ahead of the
// error thrown here.
vec uicure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma, const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis, const double& r, const int& ni) {
  // Frame::call catches only out_of_range, a class derived from logic_error. A plain logic_error
  // passes that handler and is turned into an R error by END_RCPP, with this text as its message.
  throw std::logic_error("uicure is not implemented yet");
}

double g0b(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis, const double& r, const int& ni) {
  // Like ui, g0b is not in the routine table, and the message names the function so that the error
  // can be traced when it surfaces through another routine.
  throw std::logic_error("g0b is not implemented yet");
}

double g0bcure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma, const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis, const double& r, const int& ni) {
  // g0bcure has its own row in the table, so this text reaches R directly.
  throw std::logic_error("g0bcure is not implemented yet");
}

fmat uijq(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  // The exception unwinds through Frame::call, which destroys the converted arguments and closes
  // the RNG scope before R sees the error.
  throw std::logic_error("uijq is not implemented yet");
}

vec NormalConstant(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  // The result object in Frame::call is still empty at this point, since wrap runs only after the
  // model function has returned.
  throw std::logic_error("NormalConstant is not implemented yet");
}

mat g0bmat(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  throw std::logic_error("g0bmat is not implemented yet");
}

fmat uijqcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  // The text is fixed and holds no argument values, so it is the same for any input that converts.
  throw std::logic_error("uijqcure is not implemented yet");
}

vec NormalConstantcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  throw std::logic_error("NormalConstantcure is not implemented yet");
}

mat g0bmatcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  throw std::logic_error("g0bmatcure is not implemented yet");
}

}  // namespace tovald
