# Cluster integrands and the penalised marginal log-likelihood.

integrand_by_hand <- function(f, b, r, floor_cure = TRUE) {
  lam <- colSums(exp(f$theta[7:8]) * f$basis)
  ll <- sum(vapply(seq_along(f$delta), function(i)
    subject_loglik(f$theta, b, f$delta[i], f$x[i, 1], f$z, lam[i], r, floor_cure), 0))
  exp(ll) * dnorm(b) * exp(b^2)
}

test_that("the integrand matches the model computed by hand", {
  f <- fixture_cluster()
  cases <- expand.grid(b = c(-1.5, 0, 0.7), r = c(0, -1, 0.5, 1, 2))
  for (k in seq_len(nrow(cases))) {
    b <- cases$b[k]; r <- cases$r[k]
    got <- likelihoodfunc_i(b, f$theta, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L)
    expect_equal(got, integrand_by_hand(f, b, r), tolerance = 1e-13)
  }
})

test_that("r = 0, negative r and NaN all take the proportional-hazards form", {
  f <- fixture_cluster()
  at <- function(r) likelihoodfunc_i(0.4, f$theta, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L)
  expect_identical(at(-1), at(0))
  expect_identical(at(NaN), at(0))
  expect_false(isTRUE(all.equal(at(1e-3), at(0), tolerance = 1e-12)))
  # the odds family tends to proportional hazards as r decreases to 0
  expect_equal(at(1e-7), at(0), tolerance = 1e-5)
})

test_that("no subjects gives the normal density form, reading nothing else", {
  for (fn in list(likelihoodfunc_i, likelihoodfunc1, likelihoodfunccure)) {
    for (b in c(0, 1, -2.3)) {
      expect_equal(fn(b, numeric(0), numeric(0), matrix(0, 0, 0), numeric(0), 0L, NaN, matrix(0, 0, 0), 1L, 1L),
                   dnorm(b) * exp(b^2), tolerance = 1e-15)
    }
    expect_equal(fn(0, 1, 1, matrix(1), 1, -4L, 1, matrix(1), 5L, 7L), 1 / sqrt(2 * pi), tolerance = 1e-15)
  }
})

test_that("the survival clamp keeps event subjects finite and the cure floor applies", {
  f <- fixture_cluster()
  zero <- matrix(0, 2, 3)
  # Lambda = 0: S = 1 is lowered to 0.99999999999
  got <- likelihoodfunc_i(0, f$theta, f$delta, f$x, f$z, 3L, 1, zero, 1L, 1L)
  expect_true(is.finite(got) && got > 0)
  expect_equal(got, integrand_by_hand(modifyList(f, list(basis = zero)), 0, 1), tolerance = 1e-12)
  # a cure probability that underflows is raised to 1e-30 and 1 - pi taken as 1:
  # one non-event subject then has P = 1e-30 + S
  th <- f$theta; th[1] <- -800
  got <- likelihoodfunc_i(0, th, 0, f$x[1, , drop = FALSE], f$z, 1L, 1, f$basis[, 1, drop = FALSE], 1L, 1L)
  lam <- sum(exp(th[7:8]) * f$basis[, 1]); S <- 1 / (1 + lam * exp(th[4] * f$x[1] + th[5] * f$z))
  expect_equal(got, (1e-30 + S) * dnorm(0), tolerance = 1e-14)
  # both tiny: the probability of no event is floored at 1e-30
  th[4] <- 800
  got <- likelihoodfunc_i(0, th, 0, f$x[1, , drop = FALSE], f$z, 1L, 0, f$basis[, 1, drop = FALSE], 1L, 1L)
  expect_equal(got, 1e-30 * dnorm(0), tolerance = 1e-14)
})

test_that("the reduced layout gives every subject the intercept's cure probability", {
  f <- fixture_cluster()
  thr <- c(0.2, 0.5, 0.4, log(0.8), log(0.5), log(0.3))  # full layout with zero cure coefficients
  thf <- c(0.2, 0, 0, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  for (r in c(0, 1)) {
    expect_equal(likelihoodfunccure(0.3, thr, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L),
                 likelihoodfunc_i(0.3, thf, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L), tolerance = 1e-15)
  }
  expect_identical(conditionMessage(error_of(likelihoodfunccure(0.3, thr[1:4], f$delta, f$x, f$z, 3L, 1,
                                                                f$basis[1, , drop = FALSE], 1L, 1L))),
                   "Col::subvec(): indices out of bounds or incorrectly used")
  expect_true(is.finite(likelihoodfunccure(0.3, thr[1:5], f$delta, f$x, f$z, 3L, 1, f$basis[1, , drop = FALSE],
                                           1L, 1L)))
})

test_that("likelihoodfunc1 is bit-identical to likelihoodfunc_i", {
  set.seed(3)
  for (k in 1:20) {
    n <- sample(1:5, 1); p <- sample(1:2, 1); q <- sample(1:2, 1); K <- sample(1:3, 1)
    th <- rnorm(2 * p + 2 * q + 2 + K); x <- matrix(rnorm(n * p), n, p); z <- rnorm(q)
    B <- matrix(runif(K * n), K, n); d <- rbinom(n, 1, 0.5); b <- rnorm(1); r <- sample(c(0, 0.5, 1, 2), 1)
    expect_identical(likelihoodfunc1(b, th, d, x, z, n, r, B, p, q), likelihoodfunc_i(b, th, d, x, z, n, r, B, p, q))
  }
})

test_that("the integrand reports the failures of its shapes", {
  f <- fixture_cluster()
  call <- function(...) {
    a <- replace_args(list(b = 0.3, theta = f$theta, delta = f$delta, x = f$x, z = f$z, ni = 3L, r = 1,
                         basis = f$basis, p = 1L, q = 1L), list(...))
    conditionMessage(error_of(do.call(likelihoodfunc_i, a)))
  }
  sub <- "Col::subvec(): indices out of bounds or incorrectly used"
  cases <- list(
    list(list(x = f$x[1:2, , drop = FALSE]), "Mat::row(): index out of bounds"),
    list(list(p = 0L), sub),
    list(list(q = 0L), sub),
    list(list(x = cbind(f$x, 1)), "copy into submatrix: incompatible matrix dimensions: 1x1 and 2x1"),
    list(list(p = 2L, x = f$x, theta = c(f$theta, 0, 0)), "copy into submatrix: incompatible matrix dimensions: 2x1 and 1x1"),
    list(list(z = c(1, 2)), "copy into submatrix: incompatible matrix dimensions: 1x1 and 2x1"),
    list(list(theta = numeric(0)), "Mat::operator(): index out of bounds"),
    list(list(theta = f$theta[1:2]), sub),
    list(list(theta = f$theta[1:6]), sub),
    list(list(basis = f$basis[, 1:2]), "Mat::col(): index out of bounds"),
    list(list(basis = f$basis[1, , drop = FALSE]), "matrix multiplication: incompatible matrix dimensions: 1x2 and 1x1"),
    list(list(delta = f$delta[1:2]), "Mat::operator(): index out of bounds"),
    list(list(p = -3L), "arma::memory::acquire(): requested size is too large"),
    list(list(p = -3L, ni = 0L), "arma::memory::acquire(): requested size is too large")
  )
  for (cs in cases) expect_identical(do.call(call, cs[[1]]), cs[[2]])
  # theta of exactly 2p+2q+3 elements has one spline term
  expect_true(is.finite(likelihoodfunc_i(0.3, f$theta[1:7], f$delta, f$x, f$z, 3L, 1, f$basis[1, , drop = FALSE],
                                         1L, 1L)))
})

test_that("the marginal log-likelihood is the sum of the clusters' quadrature sums", {
  cl <- fixture_clusters(m = 5)
  gh <- gauss_hermite(7)
  omega <- matrix(c(2, -1, -1, 2), 2)
  for (r in c(0, 1)) {
    by_cluster <- vapply(seq_len(cl$m), function(j) {
      v <- vapply(gh[, 1], function(b) likelihoodfunc_i(b, cl$theta, cl$deltaF[[j]], matrix(cl$xF[[j]]),
                                                         cl$zmat[j, ], cl$nvec[j], r, cl$basisF[[j]], 1L, 1L), 0)
      log(max(sum(v * gh[, 2]), 1e-30))
    }, 0)
    g <- cl$theta[7:8]
    pen <- 0.3 * drop(t(g) %*% omega %*% g)
    C <- sum(log(cl$theta[1:6]^2 / 6.25 + 1))
    expect_equal(Loglikelihood(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, r, cl$basisF, 1L, 1L, 0.3,
                               omega, TRUE), sum(by_cluster) - C - pen, tolerance = 1e-13)
    expect_equal(Loglikelihood(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, r, cl$basisF, 1L, 1L, 0.3,
                               omega, FALSE), sum(by_cluster) - pen, tolerance = 1e-13)
    # the weighted, negated variant without penalty
    expect_equal(testquadrature1(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, r, cl$basisF, 1L, 1L,
                                 rep(1, cl$m)),
                 -Loglikelihood(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, r, cl$basisF, 1L, 1L, 0,
                                omega, TRUE), tolerance = 1e-14)
    w <- seq_len(cl$m) / 2
    expect_equal(testquadrature1(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, r, cl$basisF, 1L, 1L, w),
                 -(sum(w * by_cluster) - C), tolerance = 1e-13)
  }
})

test_that("the reduced marginal log-likelihood uses the reduced Cauchy range and spline block", {
  cl <- fixture_clusters(m = 3)
  gh <- gauss_hermite(6)
  th <- c(0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  by_cluster <- vapply(seq_len(cl$m), function(j) {
    v <- vapply(gh[, 1], function(b) likelihoodfunccure(b, th, cl$deltaF[[j]], matrix(cl$xF[[j]]),
                                                        cl$zmat[j, ], cl$nvec[j], 1, cl$basisF[[j]], 1L, 1L), 0)
    log(sum(v * gh[, 2]))
  }, 0)
  expect_equal(Loglikelihoodcure(th, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, 1, cl$basisF, 1L, 1L, 2,
                                 diag(2), TRUE),
               sum(by_cluster) - sum(log(th[1:4]^2 / 6.25 + 1)) - 2 * sum(th[5:6]^2), tolerance = 1e-13)
})

test_that("the quadrature sum agrees with numerical integration over the random effect", {
  f <- fixture_cluster()
  gh <- gauss_hermite(60)
  for (r in c(0, 1)) {
    lam <- colSums(exp(f$theta[7:8]) * f$basis)
    cluster_lik <- function(b) vapply(b, function(bb) exp(sum(vapply(seq_along(f$delta), function(i)
      subject_loglik(f$theta, bb, f$delta[i], f$x[i, 1], f$z, lam[i], r), 0))), 0)
    exact <- integrate(function(b) cluster_lik(b) * dnorm(b), -Inf, Inf, rel.tol = 1e-12)$value
    gh_sum <- sum(gh[, 2] * vapply(gh[, 1], function(b)
      likelihoodfunc_i(b, f$theta, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L), 0))
    expect_equal(gh_sum, exact, tolerance = 1e-9)
    cl <- list(deltaF = list(f$delta), xF = list(c(f$x)), zmat = matrix(f$z), basisF = list(f$basis))
    expect_equal(Loglikelihood(f$theta, gh, cl$deltaF, cl$xF, cl$zmat, 1L, 3, r, cl$basisF, 1L, 1L, 0, diag(2),
                               FALSE), log(exact), tolerance = 1e-9)
  }
})

test_that("edge cases of the marginal log-likelihood", {
  cl <- fixture_clusters(m = 4)
  gh <- gauss_hermite(5)
  omega <- diag(c(1, 3))
  g <- cl$theta[7:8]
  C <- sum(log(cl$theta[1:6]^2 / 6.25 + 1)); pen <- 0.5 * sum(c(1, 3) * g^2)
  LL <- function(...) {
    a <- replace_args(list(theta = cl$theta, ghq = gh, deltaF = cl$deltaF, xF = cl$xF, zmat = cl$zmat, m = cl$m,
                         nvec = cl$nvec, r = 1, basisF = cl$basisF, p = 1L, q = 1L, lambda = 0.5, omega = omega,
                         cauchy = TRUE), list(...))
    do.call(Loglikelihood, a)
  }
  # no clusters: the data are not read
  expect_equal(LL(m = 0L, deltaF = list(), xF = list(), zmat = matrix(0, 0, 0), nvec = numeric(0), basisF = list()),
               -C - pen, tolerance = 1e-15)
  expect_equal(LL(m = 0L, cauchy = FALSE), -pen, tolerance = 1e-15)
  expect_equal(testquadrature1(cl$theta, gh, list(), list(), matrix(0, 0, 0), 0L, numeric(0), 1, list(), 1L, 1L,
                               numeric(0)), C, tolerance = 1e-15)
  # a table without nodes: every cluster contributes log(1e-30), no cluster data read
  expect_equal(LL(ghq = matrix(0, 0, 2), deltaF = list(), xF = list(), nvec = numeric(0), basisF = list(),
                  zmat = matrix(0, 0, 1)), 4 * log(1e-30) - C - pen, tolerance = 1e-14)
  # cluster sizes are truncated toward zero; data beyond m and beyond ni are ignored
  expect_identical(LL(nvec = cl$nvec + 0.7), LL())
  long <- lapply(cl[c("deltaF", "xF", "basisF")], function(l) c(l, list(matrix(1))))
  expect_identical(LL(deltaF = long$deltaF, xF = long$xF, basisF = long$basisF, nvec = c(cl$nvec, 9),
                      zmat = rbind(cl$zmat, 5)), LL())
  # a cluster of zero subjects contributes log(sum_k w_k phi(x_k) exp(x_k^2)), nearly 0
  one <- LL(m = 1L, nvec = 0, cauchy = FALSE, lambda = 0)
  expect_equal(one, log(sum(gh[, 2] * dnorm(gh[, 1]) * exp(gh[, 1]^2))), tolerance = 1e-12)
  expect_lt(abs(one), 1e-2)
})

test_that("the marginal log-likelihood reports the failures of its arguments", {
  cl <- fixture_clusters(m = 3)
  gh <- gauss_hermite(4)
  msg <- function(...) {
    a <- replace_args(list(theta = cl$theta, ghq = gh, deltaF = cl$deltaF, xF = cl$xF, zmat = cl$zmat, m = cl$m,
                         nvec = cl$nvec, r = 1, basisF = cl$basisF, p = 1L, q = 1L, lambda = 0.5, omega = diag(2),
                         cauchy = TRUE), list(...))
    conditionMessage(error_of(do.call(Loglikelihood, a)))
  }
  field <- "field::operator(): index out of bounds"
  cases <- list(
    list(list(ghq = gh[, 1, drop = FALSE]), "Mat::col(): index out of bounds"),
    list(list(theta = cl$theta[1:6]), "Col::subvec(): indices out of bounds or incorrectly used"),
    list(list(basisF = cl$basisF[1:2]), field),
    list(list(xF = cl$xF[1:2]), field),
    list(list(deltaF = cl$deltaF[1:2]), field),
    list(list(nvec = cl$nvec[1:2]), "Mat::operator(): index out of bounds"),
    list(list(zmat = cl$zmat[1:2, , drop = FALSE]), "Mat::row(): index out of bounds"),
    list(list(omega = diag(3)), "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3"),
    list(list(p = 2L, theta = c(0, 0, cl$theta, 0, 0)), "copy into submatrix: incompatible matrix dimensions: 2x1 and 1x1"),
    list(list(zmat = cbind(cl$zmat, 1)), "copy into submatrix: incompatible matrix dimensions: 1x1 and 2x1"),
    list(list(nvec = c(NaN, 1, 1)), "nvec[1] = nan is not a valid cluster size: sizes must be finite numbers within the integer range"),
    list(list(nvec = c(1, 1e300, 1)), "nvec[2] = 1e+300 is not a valid cluster size: sizes must be finite numbers within the integer range")
  )
  for (cs in cases) expect_identical(do.call(msg, cs[[1]]), cs[[2]])
  e <- error_of(testquadrature1(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, 3L, cl$nvec, 1, cl$basisF, 1L, 1L, 1:2))
  expect_identical(conditionMessage(e), "Mat::operator(): index out of bounds")
  e <- error_of(testquadrature1(cl$theta[1:5], gh, list(), list(), cl$zmat, 0L, cl$nvec, 1, list(), 1L, 1L, 1))
  expect_identical(conditionMessage(e), "Col::subvec(): indices out of bounds or incorrectly used")
})

test_that("the cluster log-likelihood is the sum of the contributions as written, to the bit", {
  # Each subject adds (ll + delta * (log(1 - pi) + log(1 - S))) + log(P) * (1 - delta);
  # where delta is 0 or 1 one term is an exact zero and the sum is unchanged
  # whether it is formed or not, also with cure probabilities of 0 and 1.
  as_written <- function(th, b, d, x, z, B, r) {
    eg <- exp(th[7:8])
    ll <- 0
    for (i in seq_along(d)) {
      pi_ <- 1 / (exp(-th[1] - (th[2] * x[i] + th[3] * z)) + 1)
      lam <- (0 + eg[1] * B[1, i]) + eg[2] * B[2, i]
      e <- exp((th[4] * x[i] + th[5] * z) + exp(th[6]) * b)
      S <- if (r > 0) (e * (r * lam) + 1)^(-1 / r) else exp(e * (-lam))
      S <- min(S, 0.99999999999)
      omp <- 1 - pi_
      if (isTRUE(pi_ < 1e-30)) { pi_ <- 1e-30; omp <- 1 }
      P <- max(pi_ + omp * S, 1e-30)
      ll <- (ll + d[i] * (log(omp) + log(1 - S))) + log(P) * (1 - d[i])
    }
    ll
  }
  set.seed(8)
  n <- 12
  x <- rnorm(n); B <- rbind(runif(n), runif(n))
  th <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
  cases <- list(
    list(d = rbinom(n, 1, 0.5), th = th),
    list(d = replace(rbinom(n, 1, 0.5), 3, 0.5), th = th),
    list(d = rep(1, n), th = replace(th, 1, 800)),   # pi = 1: every event impossible
    list(d = rep(0, n), th = replace(th, 1, 800)),   # pi = 1: 0 * -Inf is not a number
    list(d = rbinom(n, 1, 0.5), th = replace(th, 1, -800)),  # pi raised to 1e-30
    list(d = rbinom(n, 1, 0.5), th = replace(th, 4, 40)),    # S = 0 and S capped
    list(d = rbinom(n, 1, 0.5), th = replace(th, 2, NaN))
  )
  for (k in seq_along(cases)) for (r in c(0, 1)) for (b in c(-1.3, 0.4)) {
    cs <- cases[[k]]
    got <- loglikelihoodtest(cs$th, b, cs$d, matrix(x), 0.7, n, r, B, 1L, 1L)
    want <- as_written(cs$th, b, cs$d, x, 0.7, B, r)
    # the fixed-effect log-likelihood leaves the cure probability unfloored
    if (k != 5) expect_identical(got, want, info = paste(k, r, b))
    expect_identical(log(likelihoodfunc_i(b, cs$th, cs$d, matrix(x), 0.7, n, r, B, 1L, 1L)),
                     log(exp(want + dnorm(b, log = TRUE)) * exp(b * b)), info = paste(k, r, b))
  }
})
