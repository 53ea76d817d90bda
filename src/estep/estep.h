// E-step quantities: node functions and the weight functions over all
// clusters and quadrature nodes.
#ifndef TOVALD_ESTEP_ESTEP_H
#define TOVALD_ESTEP_ESTEP_H

#include "model/model.h"

namespace tovald {

// Node functions at one value b of the standardised random effect.
// ui: conditional cure probability of every subject given b and its observation.
vec ui(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const int& p,
       const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis,
       const double& r, const int& ni);
// One scalar alpha0 replaces the vector alpha, so in node.cpp every subject has the same logit and
// p and q play no part in it. The number of probabilities is then ni, which must equal the columns
// of basis (one per subject); a negative ni is an error. A subject with delta 1 gets weight 0,
// through the factor 1 - delta. With delta 0, cure probability 0.4 and survival 0.5 the value is
// 0.4 / (0.4 + 0.6 * 0.5), about 0.57.
vec uicure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
           const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
           const mat& basis, const double& r, const int& ni);
// g0b: conditional likelihood of the cluster given b, times phi(b) exp(b^2).
double g0b(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
           const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
           const mat& basis, const double& r, const int& ni);
// Unlike uicure, ni may be smaller than the number of subjects: node.cpp then takes the product
// over the first ni of them. With 5 subjects, ni = 3 uses three and ni = 6 is a bounds error. For
// ni = 0 no subject is read.
double g0bcure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
               const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
               const mat& basis, const double& r, const int& ni);

// Weight functions: the node functions tabulated over clusters and nodes.
fmat uijq(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
          const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
          const mat& zmat, const vec& gamma, const fmat& basisF, const double& r);
// The name string in init.cpp lists these fifteen parameters by position, so a change of order
// here must be made there too. Counting from 0, p is number 6, and that is how an NA in it is
// reported as 'p'.
vec NormalConstant(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
                   const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
                   const mat& zmat, const vec& gamma, const fmat& basisF, const double& r);
mat g0bmat(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
           const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
           const mat& zmat, const vec& gamma, const fmat& basisF, const double& r);
// The cure variants carry names of their own instead of overloading, because the routine table
// takes the address of each function as a template argument and an overloaded name would be
// ambiguous.
fmat uijqcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
              const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
              const mat& zmat, const vec& gamma, const fmat& basisF, const double& r);
vec NormalConstantcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0,
                       const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m,
                       const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF,
                       const double& r);
// Parameters stay const references even for int and double: Frame matches only signatures of the
// form R (*)(const A&...), and one passed by value would not compile in the table.
mat g0bmatcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
               const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
               const mat& zmat, const vec& gamma, const fmat& basisF, const double& r);

}  // namespace tovald

#endif  // TOVALD_ESTEP_ESTEP_H
