// The formulas of the mixture cure model, written once for every compiled
// piece of the TOVALD packages: the routines of TOVALD itself and the
// evaluation kernel of TOVALDengine include this header.
//
// A subject with cure linear predictor c is cured with probability
// pi = 1 / (exp(-c) + 1). A susceptible subject with cumulative hazard
// H = Lambda0(t) exp(eta) survives to its observation time with
//   S = (r H + 1)^(-1/r)  (r > 0, the odds-type family; r = 1 proportional odds)
//   S = exp(-H)           (otherwise: proportional hazards)
// and the probability of no event by t is pi + (1 - pi) S.
//
// Header only, no R headers: the kernel's threads use it too.
#ifndef TOVALD_FORMULAS_H
#define TOVALD_FORMULAS_H

#include <algorithm>
#include <cmath>

namespace tovald {

// ---------------------------------------------------------------------------
// Clamps, the only numerical guards of the model.
constexpr double kSurvivalCap = 0.99999999999;  // upper bound on a survival
constexpr double kProbFloor = 1e-30;            // lower bound on probabilities and quadrature sums
constexpr double kQ2SurvivalFloor = 1e-11;      // lower bound on survivals inside Q2
// Log-space evaluation: the log cumulative hazard u = log Lambda0(t) + eta is
// held in [-300, 300], far beyond where a subject's probabilities change, so
// that exp(u) and its square stay finite.
constexpr double kLogHazardBound = 300.0;

// ---------------------------------------------------------------------------
// Cure probability for a cure linear predictor a + d, as 1 / (exp(-a - d) + 1).
inline double cure_probability(double a, double d) { return 1.0 / (std::exp(-a - d) + 1.0); }
inline double cure_probability(double a) { return 1.0 / (std::exp(-a) + 1.0); }

// log pi and log(1 - pi), accurate far into both tails.
inline double log_cure_probability(double c) {
  return c >= 0 ? -std::log1p(std::exp(-c)) : c - std::log1p(std::exp(c));
}
inline double log_susceptible_probability(double c) { return log_cure_probability(-c); }

// ---------------------------------------------------------------------------
// Survival of a susceptible subject with cumulative baseline hazard lam and
// relative hazard exp(eta). The odds-type family uses the exponent
// c = -1.0 / r; r * lam is formed before it is multiplied by exp(eta).
inline double survival_odds(double lam, double exp_eta, double r, double c) {
  return std::pow(exp_eta * (r * lam) + 1.0, c);
}
inline double survival_ph(double lam, double exp_eta) { return std::exp(exp_eta * (-lam)); }
inline double odds_exponent(double r) { return -1.0 / r; }

// The same survival in log space, for a cumulative hazard h = lam exp(eta)
// (the odds-type form for r > 0).
inline double log_survival(double h, double r) { return r > 0 ? -std::log1p(r * h) / r : -h; }

inline double cap_survival(double s) { return s > kSurvivalCap ? kSurvivalCap : s; }
inline double floor_probability(double v) { return v < kProbFloor ? kProbFloor : v; }

// ---------------------------------------------------------------------------
// A subject's log-likelihood as a function of two scalars: its cure linear
// predictor c and u = log Lambda0(t) + eta + sigma b, the log cumulative
// hazard of a susceptible subject at effect b. With a = d log S / du and
// a' = da / du, w the conditional probability that a subject without event
// is susceptible and q = S / (1 - S):
//   event:    l = log(1 - pi) + log(1 - S)
//             l_c = -pi, l_cc = -pi (1 - pi), l_cu = 0,
//             l_u = -a q, l_uu = -a' q - (a q)^2 - a^2 q
//   no event: l = log(pi + (1 - pi) S)
//             l_c = 1 - w - pi, l_cc = w (1 - w) - pi (1 - pi),
//             l_cu = -a w (1 - w), l_u = a w, l_uu = a' w + a^2 w (1 - w)
// S is held below kSurvivalCap, where its derivatives are 0.

// The terms of a subject that do not depend on the effect.
struct CureTerms {
  double pi;  // cure probability
  double lp;  // log pi
  double lq;  // log(1 - pi)
};

inline CureTerms cure_terms(double c) {
  return CureTerms{1.0 / (1.0 + std::exp(-c)), log_cure_probability(c), log_susceptible_probability(c)};
}

struct LogTerms {
  double l, lc, lu, lcc, lcu, luu;
};

// Log-likelihood of a subject (event or not) at log cumulative hazard u,
// with its first (deriv >= 1) and second (deriv >= 2) derivatives in c and
// u; h = exp(u), given by the caller (who may have it as a product of
// exponentials formed once), u within [-kLogHazardBound, kLogHazardBound].
inline LogTerms subject_log_terms_at(bool event, const CureTerms& ct, double h, double r, int deriv) {
  static const double log_cap = std::log(kSurvivalCap);
  double log_s = log_survival(h, r);
  const bool capped = log_s > log_cap;
  if (capped) log_s = log_cap;
  double a = 0.0, ap = 0.0;
  if (deriv >= 1 && !capped) {
    const double den = r > 0 ? 1.0 + r * h : 1.0;
    a = -h / den;
    ap = r > 0 ? -h / (den * den) : a;
  }
  LogTerms t{0, 0, 0, 0, 0, 0};
  const double pi = ct.pi;
  if (event) {
    const double em = -std::expm1(log_s);  // 1 - S
    t.l = ct.lq + std::log(em);
    if (deriv >= 1) {
      const double q = (1.0 - em) / em;
      t.lc = -pi;
      t.lu = -a * q;
      if (deriv >= 2) {
        t.lcc = -pi * (1.0 - pi);
        t.luu = -ap * q - t.lu * t.lu - a * a * q;
      }
    }
  } else {
    // l = log(exp(ls) + exp(lp)) about the larger of the two
    const double ls = ct.lq + log_s;
    const double dl = ls - ct.lp;
    const double e = std::exp(-std::fabs(dl));
    t.l = (dl >= 0 ? ls : ct.lp) + std::log1p(e);
    if (deriv >= 1) {
      const double w = dl >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);  // exp(ls - l)
      t.lc = 1.0 - w - pi;
      t.lu = a * w;
      if (deriv >= 2) {
        const double w1 = w * (1.0 - w);
        t.lcc = w1 - pi * (1.0 - pi);
        t.lcu = -a * w1;
        t.luu = ap * w + a * a * w1;
      }
    }
  }
  return t;
}

inline double clamp_log_hazard(double u) {
  return u > kLogHazardBound ? kLogHazardBound : (u < -kLogHazardBound ? -kLogHazardBound : u);
}

// The same at u itself.
inline LogTerms subject_log_terms(bool event, const CureTerms& ct, double u, double r, int deriv) {
  return subject_log_terms_at(event, ct, std::exp(clamp_log_hazard(u)), r, deriv);
}

// ---------------------------------------------------------------------------
// The spline basis of the cumulative baseline hazard: I-splines (Ramsay
// 1988), the integrals of the M-splines of degree d, at x. With t the knot
// sequence of the B-splines of order k = d + 2 (the boundary knots repeated
// k times, nt knots, nb = nt - k B-splines B_0 .. B_{nb-1}), the I-spline
// I_i = sum over j > i of B_j (i = 0 .. nb - 2), so that I_i is 1 to the
// right of the support of B_{i+1} and 0 to the left of that of B_i. x is held
// in [t[k - 1], t[nb]]. work holds k doubles; out receives the nb - 1
// values.
inline void ispline_row(double x, const double* t, int nt, int k, double* work, double* out) {
  const int nb = nt - k;
  x = std::min(std::max(x, t[k - 1]), t[nb]);
  // the knot interval [t[mu], t[mu + 1]) holding x (the last one at the right end)
  int mu = int(std::upper_bound(t + k - 1, t + nb + 1, x) - t) - 1;
  if (mu > nb - 1) mu = nb - 1;
  while (mu > k - 1 && !(t[mu] < t[mu + 1])) --mu;
  // the k B-splines of order k nonzero on it, B_{mu - k + 1} .. B_mu
  // (de Boor's recurrence)
  double* N = work;
  N[0] = 1.0;
  for (int j = 1; j < k; ++j) {
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double rr = t[mu + 1 + r] - x, ll = x - t[mu + 1 - j + r];
      const double temp = N[r] / (rr + ll);
      N[r] = saved + rr * temp;
      saved = ll * temp;
    }
    N[j] = saved;
  }
  const int first = mu - k + 1;
  for (int i = 0; i < nb - 1; ++i) {
    if (i + 1 <= first) {
      out[i] = 1.0;
    } else if (i + 1 > mu) {
      out[i] = 0.0;
    } else {
      double s = 0.0;
      for (int j = i + 1; j <= mu; ++j) s += N[j - first];
      out[i] = s;
    }
  }
}

}  // namespace tovald

#endif  // TOVALD_FORMULAS_H
