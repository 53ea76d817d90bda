// Internal to the estep module: the node-independent terms of one cluster,
// shared by the node functions and the weight functions.
//
// A node function evaluates, at one value b of the random effect, quantities
// of which only the random-effect part exp(logsigma) * b of the linear
// predictor depends on b. NodeTerms::compute runs every step before the
// survival once, with all the size and index checks of the node function in
// its order; ui_at and g0b_at then evaluate the survival and the result at any
// b without a check and without an allocation. The node functions are compute
// followed by one evaluation, so the weight functions return exactly the
// values the node functions return.
#ifndef TOVALD_ESTEP_NODE_H
#define TOVALD_ESTEP_NODE_H

#include "model/model.h"

namespace tovald {
namespace estep {

// The values of one call that depend neither on the cluster nor on the node.
struct Params {
  const vec& betax;
  const vec& betaz;
  const vec* alpha;  // cure block of the full layout; null for the cure variants
  double alpha0;     // cure logit of the cure variants
  int p;
  int q;
  vec exp_gamma;     // exp(gamma), the spline coefficients
  double scale;      // exp(logsigma)
  double r;
  bool odds;         // odds-type survival: r is not exactly 0
  double c;          // -1.0 / r for the odds-type survival

  Params(const vec& betax_, const vec& betaz_, const vec* alpha_, double alpha0_, double logsigma, int p_,
         int q_, const vec& gamma, double r_)
      : betax(betax_), betaz(betaz_), alpha(alpha_), alpha0(alpha0_), p(p_), q(q_), exp_gamma(arma::exp(gamma)),
        scale(std::exp(logsigma)), r(r_), odds(odds_type_in_em(r_)), c(odds ? odds_exponent(r_) : 0.0) {}
};

// Which node function the terms serve: the checks after the survival differ.
enum class Use { ui, g0b };

class NodeTerms {
 public:
  // The steps of the node function up to the survival, with its checks in its
  // order, for the cluster (delta, x, z, basis) of ni subjects. ni is the
  // length of the cure-probability vector of the cure variants and the number
  // of subjects multiplied by g0b. ni_name names ni in the error raised for a
  // negative ni of the cure variants.
  void compute(const Params& P, Use use, const vec& delta, const mat& x, const vec& z, const mat& basis, int ni,
               const std::string& ni_name);

  // Number of entries of the vector ui returns.
  arma::uword ui_length() const { return pi_.n_elem; }

  // ui at b, written to out[0 .. ui_length() - 1]: (1 - delta) * pi times the
  // reciprocal of pi + (1 - pi) * S. Needs compute(..., Use::ui, ...).
  //
  // A power with the constant exponent -1 is the reciprocal 1.0 / y here and
  // for the cure probability: that is what the compiler makes of pow(y, -1.0),
  // and unlike a call of the C library's pow (which rounds differently for
  // about 5 arguments in 10^4) it does not depend on inlining.
  void ui_at(double b, double* out) const {
    const double s = P_->scale * b;
    const arma::uword n = pi_.n_elem;
    const double* pi = pi_.memptr();
    const double* omp = omp_.memptr();
    const double* wpi = wpi_.memptr();
    for (arma::uword i = 0; i < n; ++i) {
      const double S = survival(i, s);
      out[i] = wpi[i] * (1.0 / (pi[i] + omp[i] * S));
    }
  }

  // g0b at b. Needs compute(..., Use::g0b, ...).
  double g0b_at(double b) const {
    const double s = P_->scale * b;
    const double* pi = pi_.memptr();
    const double* omp = omp_.memptr();
    const double* del = del_.memptr();
    const double* omd = omd_.memptr();
    double L = 1.0;
    for (int i = 0; i < ni_; ++i) {
      const double S = survival(static_cast<arma::uword>(i), s);
      L = std::pow(omp[i] * (1.0 - S), del[i]) * L;
      L = std::pow(pi[i] + omp[i] * S, omd[i]) * L;
    }
    return std::exp(b * b) * (Rf_dnorm4(b, 0.0, 1.0, 0) * L);
  }

 private:
  // Survival of subject i when the random-effect part of its linear predictor
  // is s: the linear predictor is (x_i . betax + z . betaz) + s.
  double survival(arma::uword i, double s) const {
    const double exp_eta = std::exp(lp_[i] + s);
    return P_->odds ? survival_odds(lam_[i], exp_eta, P_->r, P_->c) : survival_ph(lam_[i], exp_eta);
  }

  const Params* P_ = nullptr;
  int ni_ = 0;     // subjects multiplied by g0b (0 when ni < 1)
  arma::uword n_pi_ = 0;  // length of the cure-probability vector (pi_ holds the entries that can be read)
  vec work_;       // x * alpha(1 .. p)
  vec pi_;         // cure probabilities
  vec omp_;        // 1 - pi
  vec lp_;         // covariate part of the linear predictor, x * betax + betaz . z
  vec lam_;        // cumulative baseline hazards, basis' * exp(gamma)
  vec wpi_;        // ui: (1 - delta) * pi
  vec del_;        // g0b: delta of the first ni subjects
  vec omd_;        // g0b: 1 - delta of the first ni subjects
};

}  // namespace estep
}  // namespace tovald

#endif  // TOVALD_ESTEP_NODE_H
