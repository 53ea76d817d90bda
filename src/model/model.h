// Model definitions shared by every model function.
//
// The parameter vector theta comes in two layouts. In the full layout the cure
// probability depends on the covariates:
//   theta[0 .. p+q]         cure block (intercept, then one coefficient per covariate)
//   theta[p+q+1 .. 2p+2q]   hazard block
//   theta[2p+2q+1]          scale element, log of the random-effect sd
//   theta[2p+2q+2 .. n-1]   spline block, logs of the spline coefficients
// In the reduced layout the cure block is the intercept theta[0] alone and the
// other blocks move down by p+q.
//
// The covariate vector w_i of subject i is row i of x followed by z. Every
// formula below is written once here so that the model functions read like the
// model and compute each value by one and the same expression.
#ifndef TOVALD_MODEL_MODEL_H
#define TOVALD_MODEL_MODEL_H

#include <RcppArmadillo.h>
#include <tovald/formulas.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tovald {

using vec = arma::vec;
using mat = arma::mat;
using fvec = arma::field<arma::vec>;
using fmat = arma::field<arma::mat>;

// Index arithmetic (2p+2q+2 and the like) is done in 64 bits, so that no count
// that fits an int can overflow it.
using index_t = long long;

// The clamps (kSurvivalCap, kProbFloor, kQ2SurvivalFloor), the cure
// probability and the survival forms come from <tovald/formulas.h>, which
// the evaluation kernel of the fit includes too.

// ---------------------------------------------------------------------------
// Failures. The matrix library's bounds and size checks are the validation;
// these helpers raise the same errors where an index or size cannot even be
// represented as one of the library's unsigned words.

// Prints the library's error line and throws its bounds error.
[[noreturn]] void bounds_error(const char* message);
// Prints the library's error line and throws a size error (std::logic_error).
[[noreturn]] void size_error(const char* message);
// The library's size mismatch of operation `op` between an ar x ac and a
// br x bc operand: "<op>: incompatible matrix dimensions: <ar>x<ac> and <br>x<bc>".
[[noreturn]] void size_mismatch(const char* op, arma::uword ar, arma::uword ac, arma::uword br, arma::uword bc);
// A clear error of this package's own, naming the argument at fault.
[[noreturn]] void argument_error(const std::string& message);

constexpr index_t kMaxWord = static_cast<index_t>(std::numeric_limits<arma::uword>::max());

inline bool addressable(index_t k) { return k >= 0 && k <= kMaxWord; }

// v[a .. b], inclusive, with the library's check.
template <typename V>
inline auto segment(V& v, index_t a, index_t b) -> decltype(v.subvec(0, 0)) {
  if (!addressable(a) || !addressable(b))
    bounds_error("Col::subvec(): indices out of bounds or incorrectly used");
  return v.subvec(static_cast<arma::uword>(a), static_cast<arma::uword>(b));
}

// v[k], with the library's check.
inline double element(const vec& v, index_t k) {
  if (!addressable(k)) bounds_error("Mat::operator(): index out of bounds");
  return v(static_cast<arma::uword>(k));
}

// Length of a vector about to be allocated; a negative length is refused
// with the allocator's message.
inline arma::uword vector_length(index_t n) {
  if (!addressable(n)) size_error("arma::memory::acquire(): requested size is too large");
  return static_cast<arma::uword>(n);
}

// ni of cluster j: nvec[j] truncated toward zero. A size that is not a finite
// number in the range of an int cannot be truncated and is refused.
int cluster_size(const vec& nvec, index_t j);

// Refuses a negative cluster count before anything is allocated for it.
void check_cluster_count(int m);

// ni of cluster j where ni entries or rows are about to be allocated: as
// cluster_size, and a negative size is refused with an error naming nvec.
int nonnegative_cluster_size(const vec& nvec, index_t j);

// ---------------------------------------------------------------------------
// Layout of theta.
struct Layout {
  bool full;             // full layout: the cure probability has coefficients
  index_t pq;            // p + q
  index_t hazard_first;  // first element of the hazard block
  index_t scale;         // the scale element
  index_t spline_first;  // first element of the spline block

  static Layout make_full(int p, int q) {
    const index_t pq = index_t(p) + q;
    return Layout{true, pq, pq + 1, 2 * pq + 1, 2 * pq + 2};
  }
  static Layout make_reduced(int p, int q) {
    const index_t pq = index_t(p) + q;
    return Layout{false, pq, 1, pq + 1, pq + 2};
  }
};

// ---------------------------------------------------------------------------
// Shared formulas.

// Fills w with row i of x (elements 0 .. p-1) and then z (elements p .. p+q-1).
// Checks, in order: row i exists, the first range lies in w, x has p columns,
// the second range lies in w, z has q elements.
void fill_covariates(vec& w, const mat& x, const vec& z, arma::uword i, int p, int q);

// Prepares w, of `length` elements, for fill_covariates over the ni subjects
// of a cluster: refuses a negative length as the allocator would, and
// allocates only when subjects are processed and x and z can fill more than
// `length` elements. Otherwise (x without p columns or z without q elements)
// the first subject's fill is bound to fail, and that failure is raised here,
// with the same checks in the same order, so that counts near the int range
// never allocate a vector of their size.
void prepare_covariates(vec& w, index_t length, const mat& x, const vec& z, int ni, int p, int q);

// Which family a value of r selects. The likelihood and score functions take
// the odds-type form for r > 0 (zero, negative and NaN give proportional
// hazards); the E-step node functions and Q2 take proportional hazards for r
// exactly 0 (or -0) only.
inline bool odds_type_in_likelihood(double r) { return r > 0; }
inline bool odds_type_in_em(double r) { return r != 0; }


// Gauss-Hermite form of a cluster integrand with log-likelihood ll at node b:
// exp(ll + log phi(b)) * exp(b * b), for the weight function exp(-b^2).
inline double gauss_hermite_form(double ll, double b) {
  return std::exp(ll + Rf_dnorm4(b, 0.0, 1.0, 1)) * std::exp(b * b);
}

// The same form for every node of a quadrature table, with its node factors
// log phi(b) and exp(b * b) formed once per table instead of once per cluster
// and node; value(k, ll) is gauss_hermite_form(ll, node k) to the bit.
// log_value(k, ll) is its logarithm, (ll + log phi(b)) + b * b, formed without
// the exponentials, so that it stays finite where the cluster likelihood
// underflows.
class GaussHermiteNodes {
 public:
  explicit GaussHermiteNodes(const mat& ghq);
  arma::uword size() const { return node_.size(); }
  double node(arma::uword k) const { return node_[k]; }
  double value(arma::uword k, double ll) const { return std::exp(ll + log_phi_[k]) * exp_bb_[k]; }
  double log_value(arma::uword k, double ll) const { return (ll + log_phi_[k]) + node_[k] * node_[k]; }

 private:
  std::vector<double> node_, log_phi_, exp_bb_;
};

// log(sum_k w[k] * exp(t[k])) over n terms, by log-sum-exp about the largest
// term, so that sums far below the smallest double are still formed. Terms
// with a zero weight add nothing; negative weights subtract. Returns NaN when
// the sum cannot be formed as the logarithm of a positive finite number: no
// term with a nonzero weight, a term that is not a number or infinite from
// above, or a sum that is zero or negative.
double log_weighted_sum_exp(const double* w, const double* t, arma::uword n);

// Node-independent terms of one subject of a cluster.
struct SubjectTerms {
  double pi;           // cure probability (floored at 1e-30 where the caller asks)
  double one_minus_pi; // 1 - pi, exactly 1.0 when pi was floored
  double log_one_minus_pi;
  double lambda;       // cumulative baseline hazard at the observation time
  double covariate_lp; // covariate part of the linear predictor
  double delta;        // event indicator, used as a real weight
  // delta is exactly 1 (an event), or exactly 0 with log(1 - pi) finite (no
  // event); for such a subject one of the two terms of its contribution is
  // multiplied by an exact zero, and loglik forms only the other one where
  // that zero term is itself zero (not a NaN).
  bool event = false;
  bool no_event = false;
};

// The subjects' terms of one cluster, evaluated in the order the per-subject
// formulas meet their checks, so that a cluster evaluated at many nodes fails
// exactly as it would at its first node.
struct ClusterTerms {
  std::vector<SubjectTerms> subjects;
  vec exp_gamma;       // exp of the spline block
  double scale = 0.0;  // exp(scale element)
  double r = 0.0;
  bool odds = false;   // odds-type survival
  double c = 0.0;      // -1.0 / r for the odds-type survival

  // floor_cure: apply the 1e-30 floor to the cure probability.
  void compute(const vec& theta, const Layout& layout, bool floor_cure, const vec& delta, const mat& x,
               const vec& z, int ni, double r, const mat& basis, int p, int q, vec& w);

  // Cluster log-likelihood at node b: the sum of the subjects' contributions
  //   (ll + delta * (log(1 - pi) + log(1 - S))) + log(P) * (1 - delta),
  // with the survival capped at 0.99999999999 and the probability of no event
  // floored at 1e-30.
  double loglik(double b) const;
};

// Cauchy term sum_k log(theta_k^2 / 6.25 + 1) over a range of theta: the
// squares are formed first, then each term, then the sum.
template <typename V>
inline double cauchy_sum(const V& range) {
  return arma::accu(arma::log(arma::pow(range, 2.0) / 6.25 + 1.0));
}

// v' * omega * v, formed as a 1 x 1 matrix whose element is taken.
template <typename V>
inline double quadratic_form(const V& v, const mat& omega) {
  const mat product = v.t() * omega * v;
  return product(0, 0);
}

// ---------------------------------------------------------------------------
// Model functions of this module.

// Negated Cauchy term over theta[0 .. 9].
double logcauchy(const vec& theta);
// lambda * exp(t)' * omega * exp(t).
double penaltyterm(const vec& t, const double& lambda, const mat& omega);

}  // namespace tovald

#endif  // TOVALD_MODEL_MODEL_H
