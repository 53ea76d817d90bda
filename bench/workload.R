# The common benchmark workload: m clusters of n subjects, H nodes, K spline
# terms, p subject and q cluster covariates.
bench_workload <- function(m = 1000, n = 20, H = 20, K = 8, p = 1, q = 1, seed = 1) {
  set.seed(seed)
  nvec <- rep(n, m)
  xF <- lapply(nvec, function(k) matrix(rnorm(k * p), k, p))
  list(m = m, p = p, q = q, K = K, nvec = as.numeric(nvec),
       ghq = gauss_hermite(H),
       deltaF = lapply(nvec, function(k) as.numeric(runif(k) < 0.4)),
       xF = xF, xv = lapply(xF, function(x) x[, 1]),
       zmat = matrix(rnorm(m * q), m, q),
       basisF = lapply(nvec, function(k) matrix(runif(K * k), K, k)),
       theta = c(rnorm(2 * p + 2 * q + 1, sd = 0.3), log(0.5), log(runif(K, 0.05, 0.3))),
       omega = crossprod(diff(diag(K), differences = 2)))
}
