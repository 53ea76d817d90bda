// Node functions: the conditional cure probabilities ui and the conditional
// cluster likelihood g0b at one value b of the random effect.
#include "estep/estep.h"
#include "estep/node.h"

#include <algorithm>
#include <sstream>

namespace tovald {
namespace estep {

void NodeTerms::compute(const Params& P, Use use, const vec& delta, const mat& x, const vec& z, const mat& basis,
                        int ni, const std::string& ni_name) {
  P_ = &P;
  ni_ = 0;

  // Cure linear predictor and cure probabilities (exp(-eta) + 1)^(-1), the
  // reciprocal.
  if (P.alpha != nullptr) {
    const vec& alpha = *P.alpha;
    const double a0 = element(alpha, 0);
    const auto alpha_x = segment(alpha, 1, P.p);
    const auto alpha_z = segment(alpha, index_t(P.p) + 1, index_t(P.p) + P.q);
    const mat dz = alpha_z.t() * z;
    const double d = dz(0, 0);
    work_ = x * alpha_x;
    pi_.set_size(work_.n_elem);
    for (arma::uword i = 0; i < work_.n_elem; ++i) pi_[i] = cure_probability((work_[i] + a0) + d);
    n_pi_ = pi_.n_elem;
  } else {
    // One logit for every subject: ni entries of alpha0 * 1.
    if (ni < 0) {
      std::ostringstream msg;
      msg << ni_name << " is not a valid cluster size: it must not be negative";
      argument_error(msg.str());
    }
    // Its length ni is checked against the subjects below (uicure: equal to
    // the columns of basis; g0bcure: read up to ni, which must not exceed
    // them), so no more entries than basis has columns are ever read: only
    // those are formed, and a huge ni allocates nothing of its size.
    n_pi_ = static_cast<arma::uword>(ni);
    pi_.set_size(std::min(n_pi_, basis.n_cols));
    pi_.fill(cure_probability(P.alpha0 * 1.0));
  }
  omp_.set_size(pi_.n_elem);
  for (arma::uword i = 0; i < pi_.n_elem; ++i) omp_[i] = 1.0 - pi_[i];

  // Covariate part of the linear predictor; the random-effect part is added at
  // each node.
  const mat ez = P.betaz.t() * z;
  lp_ = x * P.betax;
  lp_ += ez(0, 0);

  // Cumulative baseline hazards.
  lam_ = basis.t() * P.exp_gamma;

  // The survival multiplies the hazards by exp(linear predictor) element-wise.
  arma::arma_assert_same_size(lam_.n_elem, 1, lp_.n_elem, 1, "element-wise multiplication");
  const arma::uword nS = lam_.n_elem;

  if (use == Use::ui) {
    // (1 - delta) * pi / (pi + (1 - pi) * S): pi against S, then delta against pi.
    arma::arma_assert_same_size(n_pi_, 1, nS, 1, "element-wise multiplication");
    arma::arma_assert_same_size(delta.n_elem, 1, n_pi_, 1, "element-wise multiplication");
    wpi_.set_size(pi_.n_elem);
    for (arma::uword i = 0; i < pi_.n_elem; ++i) wpi_[i] = (1.0 - delta[i]) * pi_[i];
  } else {
    // The product over the first ni subjects reads delta, pi and S at each one.
    if (ni >= 1) {
      const arma::uword n = static_cast<arma::uword>(ni);
      if (n > delta.n_elem || n > n_pi_ || n > nS) bounds_error("Mat::operator(): index out of bounds");
      del_.set_size(n);
      omd_.set_size(n);
      for (arma::uword i = 0; i < n; ++i) {
        del_[i] = delta[i];
        omd_[i] = 1.0 - delta[i];
      }
      ni_ = ni;
    }
  }
}

}  // namespace estep

namespace {

std::string ni_name(int ni) {
  std::ostringstream s;
  s << "ni = " << ni;
  return s.str();
}

vec ui_at_node(const estep::Params& P, const double& b, const vec& delta, const mat& x, const vec& z,
               const mat& basis, int ni) {
  estep::NodeTerms terms;
  terms.compute(P, estep::Use::ui, delta, x, z, basis, ni, ni < 0 ? ni_name(ni) : std::string());
  vec out(terms.ui_length());
  terms.ui_at(b, out.memptr());
  return out;
}

double g0b_at_node(const estep::Params& P, const double& b, const vec& delta, const mat& x, const vec& z,
                   const mat& basis, int ni) {
  estep::NodeTerms terms;
  terms.compute(P, estep::Use::g0b, delta, x, z, basis, ni, ni < 0 ? ni_name(ni) : std::string());
  return terms.g0b_at(b);
}

}  // namespace

vec ui(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma, const int& p,
       const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma, const mat& basis,
       const double& r, const int& ni) {
  const estep::Params P(betax, betaz, &alpha, 0.0, logsigma, p, q, gamma, r);
  return ui_at_node(P, b, delta, x, z, basis, ni);
}

vec uicure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
           const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
           const mat& basis, const double& r, const int& ni) {
  const estep::Params P(betax, betaz, nullptr, alpha0, logsigma, p, q, gamma, r);
  return ui_at_node(P, b, delta, x, z, basis, ni);
}

double g0b(const double& b, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
           const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
           const mat& basis, const double& r, const int& ni) {
  const estep::Params P(betax, betaz, &alpha, 0.0, logsigma, p, q, gamma, r);
  return g0b_at_node(P, b, delta, x, z, basis, ni);
}

double g0bcure(const double& b, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
               const int& p, const int& q, const vec& delta, const mat& x, const vec& z, const vec& gamma,
               const mat& basis, const double& r, const int& ni) {
  const estep::Params P(betax, betaz, nullptr, alpha0, logsigma, p, q, gamma, r);
  return g0b_at_node(P, b, delta, x, z, basis, ni);
}

}  // namespace tovald
