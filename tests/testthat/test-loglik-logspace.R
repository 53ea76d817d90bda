# The marginal log-likelihood of clusters whose quadrature sum is below 1e-30:
# their log integral is formed in log space, and every other cluster keeps the
# value of the plain quadrature sum to the bit.

# Cluster log-likelihood at each node b, written from the model: cure
# probability, survival (odds type for r > 0, proportional hazards otherwise)
# capped at 0.99999999999, the cure probability floored at 1e-30 and the
# probability of no event floored at 1e-30. Full layout, p = q = 1.
cluster_loglik_at <- function(theta, b, delta, x, z, basis, r) {
  K <- nrow(basis)
  lam <- colSums(exp(theta[6 + seq_len(K)]) * basis)
  pi_ <- 1 / (exp(-theta[1] - (theta[2] * x + theta[3] * z)) + 1)
  omp <- ifelse(pi_ < 1e-30, 1, 1 - pi_)
  pi_ <- pmax(pi_, 1e-30)
  vapply(b, function(bb) {
    eta <- theta[4] * x + theta[5] * z + exp(theta[6]) * bb
    S <- if (r > 0) (1 + r * lam * exp(eta))^(-1 / r) else exp(-lam * exp(eta))
    S <- pmin(S, 0.99999999999)
    P <- pmax(pi_ + omp * S, 1e-30)
    sum(delta * (log(omp) + log(1 - S)) + (1 - delta) * log(P))
  }, 0)
}

# log sum_k w_k dnorm(b_k) exp(b_k^2) exp(ll_k) by log-sum-exp.
log_gh_sum <- function(gh, ll) {
  t <- log(gh[, 2]) + ll + dnorm(gh[, 1], log = TRUE) + gh[, 1]^2
  max(t) + log(sum(exp(t - max(t))))
}

# One cluster of n subjects, p = q = 1, K = 2.
big_cluster <- function(n, seed) {
  set.seed(seed)
  list(delta = as.numeric(runif(n) < 0.4), x = rnorm(n), z = 0.3,
       basis = rbind(runif(n, 0.1, 1), runif(n, 0.1, 1)))
}

# A cluster of n subjects whose events are drawn from the model at b = 0
# (proportional hazards), so that the posterior of its effect sits near 0.
model_cluster <- function(n, theta, seed) {
  cl <- big_cluster(n, seed)
  lam <- colSums(exp(theta[7:8]) * cl$basis)
  pi_ <- 1 / (exp(-theta[1] - theta[2] * cl$x - theta[3] * cl$z) + 1)
  cl$delta <- as.numeric(runif(n) < (1 - pi_) * (1 - exp(-lam * exp(theta[4] * cl$x + theta[5] * cl$z))))
  cl
}

# The reduced layout as the full one with zero cure coefficients.
as_full <- function(th) c(th[1], 0, 0, th[-1])

test_that("a cluster whose sum is below 1e-30 adds its log integral formed in log space", {
  gh <- gauss_hermite(20)
  theta <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  thr <- c(0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  cases <- expand.grid(n = c(150, 2500), r = c(0, 0.5, 1), layout = c("full", "reduced"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    cl <- big_cluster(cs$n, seed = k)
    full <- cs$layout == "full"
    th <- if (full) theta else thr
    f <- if (full) Loglikelihood else Loglikelihoodcure
    ll <- cluster_loglik_at(if (full) th else as_full(th), gh[, 1], cl$delta, cl$x, cl$z, cl$basis, cs$r)
    want <- log_gh_sum(gh, ll)
    expect_lt(want, log(1e-30))
    got <- f(th, gh, list(cl$delta), list(cl$x), matrix(cl$z), 1L, cs$n, cs$r, list(cl$basis), 1L, 1L, 0,
             diag(2), FALSE)
    expect_equal(got, want, tolerance = 1e-12, info = paste(cs, collapse = " "))
    if (full) {
      # the weighted, negated variant weights the same value
      C <- sum(log(th[1:6]^2 / 6.25 + 1))
      expect_equal(testquadrature1(th, gh, list(cl$delta), list(cl$x), matrix(cl$z), 1L, cs$n, cs$r, list(cl$basis),
                                   1L, 1L, 0.7), -(0.7 * want - C), tolerance = 1e-12)
    }
  }
})

test_that("the log integral of a large cluster agrees with numerical integration", {
  # 2500 subjects, so that the plain quadrature sum underflows to 0; a small
  # random-effect sd keeps the posterior of the effect wide on the scale of
  # the fixed nodes, so that 20 nodes integrate it to full precision
  theta <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.05), log(0.5), log(0.3))
  cl <- model_cluster(2500, theta, seed = 11)
  gh <- gauss_hermite(20)
  for (r in c(0, 1)) {
    logf <- function(b) cluster_loglik_at(theta, b, cl$delta, cl$x, cl$z, cl$basis, r) + dnorm(b, log = TRUE)
    shift <- optimize(logf, c(-8, 8), maximum = TRUE)$objective
    I <- integrate(function(b) exp(logf(b) - shift), -Inf, Inf, rel.tol = 1e-12)$value
    got <- Loglikelihood(theta, gh, list(cl$delta), list(cl$x), matrix(cl$z), 1L, 2500, r, list(cl$basis), 1L, 1L,
                         0, diag(2), FALSE)
    expect_lt(got, log(.Machine$double.xmin))
    expect_equal(got, shift + log(I), tolerance = 1e-12)
  }
})

test_that("ordinary clusters keep the log of the floored quadrature sum to the bit", {
  # the plain sum in the matrix library's order for up to 32 nodes: odd and
  # even terms summed apart, then added
  dot_short <- function(a, b) {
    s <- c(0, 0)
    for (i in seq_along(a)) s[2 - i %% 2] <- s[2 - i %% 2] + a[i] * b[i]
    s[1] + s[2]
  }
  cl <- fixture_clusters(m = 6, seed = 7)
  tiny <- big_cluster(300, seed = 3)
  cl$deltaF[[4]] <- tiny$delta; cl$xF[[4]] <- tiny$x; cl$basisF[[4]] <- tiny$basis; cl$nvec[4] <- 300
  thr <- c(0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  cases <- expand.grid(H = c(5, 20), r = c(0, 1), layout = c("full", "reduced"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    gh <- gauss_hermite(cs$H)
    full <- cs$layout == "full"
    th <- if (full) cl$theta else thr
    integrand <- if (full) likelihoodfunc_i else likelihoodfunccure
    f <- if (full) Loglikelihood else Loglikelihoodcure
    by_cluster <- vapply(seq_len(cl$m), function(j) {
      v <- vapply(gh[, 1], function(b) integrand(b, th, cl$deltaF[[j]], matrix(cl$xF[[j]]), cl$zmat[j, ],
                                                 cl$nvec[j], cs$r, cl$basisF[[j]], 1L, 1L), 0)
      log(max(dot_short(v, gh[, 2]), 1e-30))
    }, 0)
    ord <- setdiff(seq_len(cl$m), 4)
    expect_true(all(by_cluster[ord] > log(1e-30)) && by_cluster[4] == log(1e-30))
    LL <- function(j) f(th, gh, cl$deltaF[j], cl$xF[j], cl$zmat[j, , drop = FALSE], length(j), cl$nvec[j], cs$r,
                        cl$basisF[j], 1L, 1L, 0, diag(2), FALSE)
    plain <- 0
    for (j in ord) plain <- plain + by_cluster[j]
    expect_identical(LL(ord), plain)
    # with the tiny cluster among them, the others are unchanged and it adds its own value
    expect_equal(LL(seq_len(cl$m)) - LL(4), plain, tolerance = 1e-13)
    expect_lt(LL(4), log(1e-30) - 50)
  }
})

test_that("sums that cannot be formed in log space still contribute log(1e-30)", {
  cl <- big_cluster(200, seed = 5)
  theta <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  gh <- gauss_hermite(10)
  LL <- function(th = theta, g = gh, d = cl) Loglikelihood(th, g, list(d$delta), list(d$x), matrix(d$z), 1L, 200,
                                                           1, list(d$basis), 1L, 1L, 0, diag(2), FALSE)
  TQ <- function(th = theta, g = gh, d = cl) testquadrature1(th, g, list(d$delta), list(d$x), matrix(d$z), 1L, 200,
                                                             1, list(d$basis), 1L, 1L, 2)
  C <- sum(log(theta[1:6]^2 / 6.25 + 1))
  floor_ll <- log(1e-30)
  events <- replace(cl, "delta", list(rep(1, 200)))
  degenerate <- list(
    "zero weights" = list(g = cbind(gh[, 1], 0)),
    "negative weights" = list(g = cbind(gh[, 1], -gh[, 2])),
    "no node" = list(g = gh[0, , drop = FALSE]),
    # a cure probability of 1 makes every event impossible at every node
    "integrand zero at every node" = list(th = replace(theta, 1, 800), d = events)
  )
  for (nm in names(degenerate)) {
    a <- degenerate[[nm]]
    expect_identical(do.call(LL, a), floor_ll, info = nm)
    expect_equal(do.call(TQ, a), -(floor_ll * 2 - if (is.null(a$th)) C else sum(log(a$th[1:6]^2 / 6.25 + 1))),
                 tolerance = 1e-14, info = nm)
  }
  # mixed signs: the positive part dominates and the signed sum is formed
  w <- gh[, 2]; w[1] <- -w[1]
  ll <- cluster_loglik_at(theta, gh[, 1], cl$delta, cl$x, cl$z, cl$basis, 1)
  t <- log(abs(w)) + ll + dnorm(gh[, 1], log = TRUE) + gh[, 1]^2
  expect_equal(LL(g = cbind(gh[, 1], w)), max(t) + log(sum(sign(w) * exp(t - max(t)))), tolerance = 1e-12)
  # a sum that is not a number is not caught
  expect_true(is.nan(LL(th = replace(theta, 4, NaN))))
})
