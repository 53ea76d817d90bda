# E-step weight functions: m = 1000 clusters of 20 subjects, 20 nodes, 8 spline
# terms, p = 2 subject and q = 1 cluster covariates, full layout split into blocks.
source("bench/workload.R")
w <- bench_workload(p = 2, q = 1)
p <- w$p; q <- w$q
alpha <- w$theta[1:(p + q + 1)]
betax <- w$theta[p + q + 1 + seq_len(p)]
betaz <- w$theta[2 * p + q + 1 + seq_len(q)]
logsigma <- w$theta[2 * p + 2 * q + 2]
gamma <- w$theta[-seq_len(2 * p + 2 * q + 2)]
alpha0 <- alpha[1]
run <- function(fn, a, r) fn(w$ghq, betax, betaz, a, logsigma, w$deltaF, p, q, w$m, w$nvec, w$xF, w$zmat, gamma,
                             w$basisF, r)
for (r in c(1, 0)) {
  cat(sprintf("r = %g\n", r))
  res <- bench::mark(
    g0bmat = run(g0bmat, alpha, r),
    NormalConstant = run(NormalConstant, alpha, r),
    uijq = run(uijq, alpha, r),
    g0bmatcure = run(g0bmatcure, alpha0, r),
    NormalConstantcure = run(NormalConstantcure, alpha0, r),
    uijqcure = run(uijqcure, alpha0, r),
    iterations = 20, check = FALSE)
  print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])
}
