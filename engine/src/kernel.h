// The evaluation kernel: one pass over the subjects and quadrature nodes of
// whole clusters gives the cluster log-integrals (log-sum-exp over the
// nodes), the marginal log-likelihood, its score, the observed information
// (Louis' identity: posterior-weighted complete-data Hessians plus the
// posterior second moment of the complete-data scores, minus the outer
// product of the cluster scores), per-cluster scores and posterior node
// weights; and, for adaptive rules, every cluster's posterior mode and
// curvature. Plain C++ with no R calls, so that it runs on threads.
#ifndef TOVALDENGINE_KERNEL_H
#define TOVALDENGINE_KERNEL_H

#include <vector>

namespace tovald_engine {

// The stacked data: N subjects ordered by cluster, cluster j holding subjects
// start[j] .. start[j + 1] - 1. Matrices are column-major with N rows; the
// covariates' columns may lie in several matrices (the subject and the
// cluster covariates of a model), so each is held by its own pointer.
struct Data {
  int N = 0, m = 0;
  std::vector<const double*> xc;  // cure covariates, one pointer per column (nc; the intercept is implied)
  int nc = 0;
  std::vector<const double*> xh;  // hazard covariates, one pointer per column (nh)
  int nh = 0;
  const double* basis = nullptr;  // spline basis at the observation times (K columns)
  int K = 0;
  const double* delta = nullptr;  // 1 for an event by the observation time
  const int* start = nullptr;     // m + 1 offsets
  // optional, per subject (null: none): the frequency weight (the number of
  // subjects of its cluster a row stands for; its log-likelihood term, and
  // so its score and information, count that many times within the
  // cluster's integrand) and the offsets of the cure and hazard linear
  // predictors
  const double* weight = nullptr;
  const double* off_cure = nullptr;
  const double* off_hazard = nullptr;
};

// Parameters and where they stand in theta (0-based): the cure intercept
// (i_cure0 = -1 for a model without a cure fraction, whose cure probability
// is 0 and which then has no cure coefficients), the cure coefficients of the nc covariates, the hazard coefficients of
// the nh covariates, log sigma and the K log spline coefficients.
struct Params {
  int P = 0;
  std::vector<double> theta;
  int i_cure0 = 0;
  std::vector<int> i_cure, i_hazard, i_spline;
  int i_logsigma = 0;
  double r = 0.0;
  double sigma = 1.0;
  std::vector<double> exp_gamma;
};

// The rule of quadrature over the standardised effect b ~ N(0, 1).
// Common: nodes b_k with log weights lw_k (the normal density included).
// Adaptive: for cluster j, Gauss-Legendre panels on [lo_j, mu_j - 3 s_j],
// [mu_j - 3 s_j, mu_j + 3 s_j], [mu_j + 3 s_j, mu_j + 6 s_j] and
// [mu_j + 6 s_j, hi_j] (panel_n nodes each), or Gauss-Hermite nodes at the
// mode scaled by the curvature where the posterior is close to normal over
// the reach of its tails (s_j >= 0.5, or no shoulder beyond 9 scales).
struct Rule {
  int H = 0;
  bool adaptive = false;
  std::vector<double> node, log_weight;  // common table, or the Gauss-Hermite table (x, log w)
  const double *mu = nullptr, *s = nullptr, *lo = nullptr, *hi = nullptr;
  int panel_n[4] = {0, 0, 0, 0};
  std::vector<double> gl_node, gl_log_weight;  // the panels' Gauss-Legendre tables, one after the other
  // nodes and log weights of cluster j (H each)
  void place(int j, double* b, double* lw) const;
};

struct Request {
  int level = 0;            // 0 log-likelihood, 1 with the score, 2 with the information
  bool clusters = false;    // per-cluster scores (m x P)
  bool cross = false;       // their cross-product, the sum of their outer products (P x P)
  bool cluster_ll = false;  // per-cluster log-integrals (m)
  bool posterior = false;   // nodes and posterior weights (m x H each)
  int threads = 1;
};

struct Result {
  double ll = 0.0;
  std::vector<double> score, hess, hess_complete, cross;  // P, P x P, P x P, P x P
  std::vector<double> clusters, cluster_ll, nodes, weights;
};

void evaluate(const Data& d, const Params& par, const Rule& rule, const Request& req, Result& out);

// Posterior mode mu_j, curvature scale s_j and the range [lo_j, hi_j] over
// which cluster j's integrand is within exp(-35) of its peak.
struct Modes {
  std::vector<double> mu, s, lo, hi;
};
void modes(const Data& d, const Params& par, const double* warm, int threads, Modes& out);

// Log integrand of each cluster at one effect b_j: its log-likelihood at b_j
// plus log phi(b_j).
void log_integrand(const Data& d, const Params& par, const double* b, int threads, double* out);

// Moments of the columns of a design (n rows; column j at cols[j], n
// doubles), for the set-up of a fit: each column's mean, smallest and
// largest value, whether it holds only 0 and 1, its number of values that
// are not finite, and the cross-products of the centred columns (p x p,
// column-major). Rows are taken in fixed blocks of kMomentRows whose sums
// are added in block order, so that the moments do not depend on the
// threads. With a value that is not finite, the mean and cross-products of
// its column are not finite.
struct Moments {
  std::vector<double> mean, lo, hi, cross;
  std::vector<int> binary, nonfinite;
};
constexpr long kMomentRows = 65536;
void moments(const std::vector<const double*>& cols, long n, int threads, Moments& out);

// The I-spline basis (tovald::ispline_row()) at the n times x, on the knot
// sequence t (nt knots, B-splines of order k), columns `from` on: out is n
// x (nt - k - 1 - from), column-major; a time that is NaN (NA) has a row
// of NaN.
void ispline_basis(const double* x, long n, const double* t, int nt, int k, int from, int threads, double* out);

// Contiguous chunks of whole clusters of about kChunkSubjects subjects, the
// units of the threads. Made from the data alone, and their sums are added
// in chunk order, so that the result does not depend on the threads.
constexpr int kChunkSubjects = 2048;
std::vector<int> chunks(const Data& d);

}  // namespace tovald_engine

#endif  // TOVALDENGINE_KERNEL_H
