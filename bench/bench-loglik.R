# Penalised marginal log-likelihood: m = 1000 clusters of 20 subjects,
# 20 nodes, 8 spline terms.
source("bench/workload.R")
w <- bench_workload()
res <- bench::mark(
  Loglikelihood = Loglikelihood(w$theta, w$ghq, w$deltaF, w$xv, w$zmat, w$m, w$nvec, 1, w$basisF, 1L, 1L,
                                0.1, w$omega, TRUE),
  Loglikelihoodcure = Loglikelihoodcure(w$theta[-(2:3)], w$ghq, w$deltaF, w$xv, w$zmat, w$m, w$nvec, 1,
                                        w$basisF, 1L, 1L, 0.1, w$omega, TRUE),
  iterations = 20, check = FALSE)
print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])
