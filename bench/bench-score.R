# Cluster log-likelihood at a fixed effect and its score: clusters of 20
# subjects, p = 2, q = 1, K = 8. Single calls, then the pattern of the standard
# errors (every cluster at every node) as a loop from R: 20 nodes x 100 clusters.
source("bench/workload.R")
w <- bench_workload(m = 100, n = 20, H = 20, K = 8, p = 2, q = 1)
p <- w$p; q <- w$q
theta <- w$theta                      # full layout, length 2p+2q+2+K
theta_cure <- theta[-(2:(p + q + 1))] # reduced layout
nodes <- w$ghq[, 1]
b <- nodes[7]
x <- w$xF[[1]]; z <- w$zmat[1, ]; d <- w$deltaF[[1]]; B <- w$basisF[[1]]; ni <- 20L

single <- bench::mark(
  firstderiv_i = firstderiv_i(theta, b, d, x, z, ni, 1, B, p, q),
  firstderiv_icure = firstderiv_icure(theta_cure, b, d, x, z, ni, 1, B, p, q),
  loglikelihoodtest = loglikelihoodtest(theta, b, d, x, z, ni, 1, B, p, q),
  loglikelihoodtestcure = loglikelihoodtestcure(theta_cure, b, d, x, z, ni, 1, B, p, q),
  firstderiv_i_ph = firstderiv_i(theta, b, d, x, z, ni, 0, B, p, q),
  min_iterations = 2000, check = FALSE)
print(single[, c("expression", "min", "median", "mem_alloc", "n_itr")])

# 2000 calls from R: every cluster at every node, the score added up.
all_nodes <- function(fn, th) {
  acc <- 0
  for (j in seq_len(w$m)) {
    xj <- w$xF[[j]]; zj <- w$zmat[j, ]; dj <- w$deltaF[[j]]; Bj <- w$basisF[[j]]
    for (bk in nodes) acc <- acc + fn(th, bk, dj, xj, zj, ni, 1, Bj, p, q)
  }
  acc
}
loop <- bench::mark(
  firstderiv_i = all_nodes(firstderiv_i, theta),
  firstderiv_icure = all_nodes(firstderiv_icure, theta_cure),
  loglikelihoodtest = all_nodes(loglikelihoodtest, theta),
  iterations = 10, check = FALSE)
loop$per_call <- loop$median / (length(nodes) * w$m)
print(loop[, c("expression", "min", "median", "per_call", "mem_alloc", "n_itr")])
