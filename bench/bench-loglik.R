# Penalised marginal log-likelihood: m = 1000 clusters of 20 subjects,
# 20 nodes, 8 spline terms, p = q = 1.
#
# Loglikelihood is timed against a reference: one hand-written loop over
# clusters, nodes and subjects doing the same arithmetic in the same order,
# that reads R's memory directly and checks nothing. It is compiled here, for
# the benchmark only, and must return the routine's value to the bit. Its node
# factors log phi(b) and exp(b^2) and exp of the spline block are formed once.
# With one_log = FALSE it forms both logarithms of every subject's
# contribution at every node, as the contribution is written; with
# one_log = TRUE it does what the routine does: for an event indicator of
# exactly 0 or 1 only the term not multiplied by an exact zero.
source("bench/workload.R")

Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <Rmath.h>
#include <cmath>
#include <vector>
using namespace Rcpp;

// The matrix library\'s dot product of short vectors: odd and even terms
// summed apart.
static double dot_short(int n, const double* a, const double* b) {
  double v1 = 0.0, v2 = 0.0;
  int i, j;
  for (i = 0, j = 1; j < n; i += 2, j += 2) { v1 += a[i] * b[i]; v2 += a[j] * b[j]; }
  if (i < n) v1 += a[i] * b[i];
  return v1 + v2;
}

// [[Rcpp::export]]
double reference_loglik(NumericVector theta, NumericMatrix ghq, List deltaF, List xF, NumericMatrix zmat, int m,
                        NumericVector nvec, double r, List basisF, int p, int q, double lambda,
                        NumericMatrix omega, bool cauchy, bool one_log) {
  const int pq = p + q, n = theta.size(), H = ghq.nrow(), K = n - (2 * pq + 2);
  const double* th = theta.begin();
  std::vector<double> eg(K), w(pq), lphi(H), ebb(H), v(H);
  for (int k = 0; k < K; ++k) eg[k] = std::exp(th[2 * pq + 2 + k]);
  for (int k = 0; k < H; ++k) { const double b = ghq(k, 0); lphi[k] = R::dnorm(b, 0.0, 1.0, 1); ebb[k] = std::exp(b * b); }
  const double scale = std::exp(th[2 * pq + 1]);
  const bool odds = r > 0;
  const double c = -1.0 / r;
  std::vector<double> pi, omp, lomp, lam, lp, dl;
  double ll = 0.0;
  for (int j = 0; j < m; ++j) {
    const int ni = (int)nvec[j];
    const double* x = REAL(VECTOR_ELT(xF, j));
    const double* delta = REAL(VECTOR_ELT(deltaF, j));
    const double* B = REAL(VECTOR_ELT(basisF, j));
    pi.resize(ni); omp.resize(ni); lomp.resize(ni); lam.resize(ni); lp.resize(ni); dl.resize(ni);
    for (int i = 0; i < ni; ++i) {
      w[0] = x[i];
      for (int k = 0; k < q; ++k) w[p + k] = zmat(j, k);
      double pr = 1.0 / (std::exp(-th[0] - dot_short(pq, th + 1, w.data())) + 1.0);
      double s = 0.0;
      for (int k = 0; k < K; ++k) s += eg[k] * B[k + K * i];
      lam[i] = s;
      lp[i] = dot_short(pq, th + pq + 1, w.data());
      if (pr < 1e-30) { pr = 1e-30; omp[i] = 1.0; } else omp[i] = 1.0 - pr;
      pi[i] = pr; lomp[i] = std::log(omp[i]); dl[i] = delta[i];
    }
    for (int k = 0; k < H; ++k) {
      const double sb = scale * ghq(k, 0);
      double l = 0.0;
      for (int i = 0; i < ni; ++i) {
        const double e = std::exp(lp[i] + sb);
        double S = odds ? std::pow(e * (r * lam[i]) + 1.0, c) : std::exp(e * (-lam[i]));
        if (S > 0.99999999999) S = 0.99999999999;
        double P = pi[i] + omp[i] * S;
        if (P < 1e-30) P = 1e-30;
        if (one_log && dl[i] == 1.0 && P == P) l = l + (lomp[i] + std::log(1.0 - S));
        else if (one_log && dl[i] == 0.0 && std::isfinite(lomp[i]) && S > -INFINITY) l = l + std::log(P);
        else l = (l + dl[i] * (lomp[i] + std::log(1.0 - S))) + std::log(P) * (1.0 - dl[i]);
      }
      v[k] = std::exp(l + lphi[k]) * ebb[k];
    }
    double L = dot_short(H, v.data(), &ghq(0, 1));
    if (L < 1e-30) L = 1e-30;
    ll += std::log(L);
  }
  std::vector<double> t(K);
  double pen = 0.0;
  for (int a = 0; a < K; ++a) { double s = 0.0; for (int b = 0; b < K; ++b) s += th[2 * pq + 2 + b] * omega(b, a); t[a] = s; }
  for (int a = 0; a < K; ++a) pen += t[a] * th[2 * pq + 2 + a];
  if (!cauchy) return ll - lambda * pen;
  double C = 0.0;
  for (int k = 0; k <= 2 * pq + 1; ++k) C += std::log(std::pow(th[k], 2.0) / 6.25 + 1.0);
  return (ll - C) - lambda * pen;
}
')

w <- bench_workload()
call_with <- function(f, r, ...) {
  force(f)
  function() f(w$theta, w$ghq, w$deltaF, w$xv, w$zmat, w$m, w$nvec, r, w$basisF, 1L, 1L, 0.1, w$omega, TRUE, ...)
}
# The machine is shared: rounds alternate the three, and the summary pools the
# iterations of all rounds.
rounds <- 8
timings <- list()
for (r in c(0, 1)) {
  fs <- list(routine = call_with(Loglikelihood, r),
             `reference, one log` = call_with(reference_loglik, r, one_log = TRUE),
             `reference, two logs` = call_with(reference_loglik, r, one_log = FALSE))
  vals <- lapply(fs, function(f) f())
  stopifnot(identical(vals[[1]], vals[[2]]), identical(vals[[1]], vals[[3]]))
  times <- lapply(fs, function(f) numeric(0))
  for (k in seq_len(rounds)) {
    res <- bench::mark(fs[[1]](), fs[[2]](), fs[[3]](), iterations = 25, check = FALSE)
    for (i in seq_along(fs)) times[[i]] <- c(times[[i]], as.numeric(res$time[[i]]))
  }
  timings[[length(timings) + 1]] <- data.frame(
    r = r, code = names(fs),
    min_ms = 1e3 * vapply(times, min, 0), median_ms = 1e3 * vapply(times, median, 0),
    ratio_min = vapply(times, min, 0) / min(times[[1]]),
    ratio_median = vapply(times, median, 0) / median(times[[1]]), row.names = NULL)
}
# ratio: the routine's time over each code's (1 for the routine itself)
tab <- do.call(rbind, timings)
tab$ratio_min <- 1 / tab$ratio_min
tab$ratio_median <- 1 / tab$ratio_median
print(tab, digits = 3)

res <- bench::mark(
  Loglikelihoodcure = Loglikelihoodcure(w$theta[-(2:3)], w$ghq, w$deltaF, w$xv, w$zmat, w$m, w$nvec, 1,
                                        w$basisF, 1L, 1L, 0.1, w$omega, TRUE),
  iterations = 50, check = FALSE)
print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])

# Clusters whose quadrature sum is below 1e-30 take the log-space path: 40
# clusters of 500 subjects (the same 20,000 subjects and 20 nodes).
big <- bench_workload(m = 40, n = 500)
res <- bench::mark(
  `40 x 500` = Loglikelihood(big$theta, big$ghq, big$deltaF, big$xv, big$zmat, big$m, big$nvec, 1, big$basisF,
                             1L, 1L, 0.1, big$omega, TRUE),
  iterations = 50, check = FALSE)
print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])
