# The kernel against sums written out here: the cluster log-integral of a
# mixture cure model by Gauss-Hermite quadrature against stats::integrate,
# the score against finite differences, the same sums on two threads.
library(TOVALDengine)

# Gauss-Hermite nodes and weights for exp(-x^2) (Golub-Welsch)
gh <- function(n) {
  off <- sqrt(seq_len(n - 1L) / 2)
  J <- matrix(0, n, n)
  J[cbind(1:(n - 1), 2:n)] <- off
  J[cbind(2:n, 1:(n - 1))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = sqrt(pi) * e$vectors[1, ]^2)
}
g <- gh(30)
# nodes of the standardised effect b ~ N(0, 1), the normal density in the weights
rule <- list(H = 30L, adaptive = FALSE, node = g$x, log_weight = log(g$w) + g$x^2 / 2 - 0.5 * log(2 * pi))

# two clusters (3 and 2 subjects), one cure and one hazard covariate, two spline terms
data <- list(xc = matrix(c(0.3, -1, 0.5, 1.2, 0), 5, 1), xh = matrix(c(1, 0, -0.5, 0.4, 2), 5, 1),
             basis = cbind(c(0.2, 0.5, 0.9, 0.3, 1), c(0, 0.1, 0.6, 0.05, 1)),
             delta = c(0, 1, 1, 0, 1), start = c(0L, 3L, 5L))
idx <- list(cure0 = 1L, cure = 2L, hazard = 3L, logsigma = 4L, spline = 5:6)
theta <- c(-0.2, 0.4, 0.7, log(0.8), -0.3, 0.5)

# the marginal log-likelihood written out: cure probability plogis(a0 + a x),
# cumulative hazard Lambda0(t) exp(b x + sigma u), survival exp(-H) (r = 0)
# or (1 + r H)^(-1/r)
direct <- function(theta, r) {
  one <- function(rows) {
    f <- function(u) vapply(u, function(v) {
      pic <- stats::plogis(theta[1] + data$xc[rows, 1] * theta[2])
      H <- drop(data$basis[rows, , drop = FALSE] %*% exp(theta[5:6])) *
        exp(data$xh[rows, 1] * theta[3] + exp(theta[4]) * v)
      S <- if (r > 0) (1 + r * H)^(-1 / r) else exp(-H)
      prod(ifelse(data$delta[rows] == 1, (1 - pic) * (1 - S), pic + (1 - pic) * S))
    }, 0) * stats::dnorm(u)
    log(stats::integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  one(1:3) + one(4:5)
}

for (r in c(0, 0.5, 1)) {
  e <- kernel_eval(theta, r, data, idx, rule, level = 1L)
  stopifnot(abs(e$ll - direct(theta, r)) < 1e-8)
  # the score against central differences of the kernel's own log-likelihood
  h <- 1e-5
  fd <- vapply(seq_along(theta), function(k) {
    d <- replace(numeric(length(theta)), k, h)
    (kernel_eval(theta + d, r, data, idx, rule)$ll - kernel_eval(theta - d, r, data, idx, rule)$ll) / (2 * h)
  }, 0)
  stopifnot(max(abs(e$score - fd)) < 1e-6)
  # the Hessian is symmetric and the sums do not depend on the threads
  e2 <- kernel_eval(theta, r, data, idx, rule, level = 2L, threads = 2L)
  stopifnot(isSymmetric(e2$hess, tol = 1e-8), abs(e2$ll - e$ll) < 1e-12)
}

# per-cluster log-integrals add up to the total; the chunks cover the clusters
e <- kernel_eval(theta, 0, data, idx, rule, cluster_ll = TRUE)
stopifnot(length(e$cluster_ll) == 2L, abs(sum(e$cluster_ll) - e$ll) < 1e-12)
# the cross-product of the per-cluster scores, formed by the kernel as it
# goes, is that of their rows
e <- kernel_eval(theta, 0.5, data, idx, rule, level = 1L, clusters = TRUE, cross = TRUE)
stopifnot(isTRUE(all.equal(e$cross, crossprod(e$clusters), tolerance = 1e-14)),
          is.null(kernel_eval(theta, 0.5, data, idx, rule, level = 1L, cross = TRUE)$clusters))
ch <- kernel_chunks(data)
stopifnot(ch[1] == 0L, ch[length(ch)] == 2L, all(diff(ch) > 0))
stopifnot(kernel_threads() >= 1L)
# malformed input is an error, not a crash
bad <- data
bad$start <- c(0L, 7L, 5L)
stopifnot(inherits(try(kernel_eval(theta, 0, bad, idx, rule), silent = TRUE), "try-error"))
cat("TOVALDengine kernel tests passed\n")
