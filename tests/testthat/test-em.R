# The E-step and M-step pieces against the marginal log-likelihood: the
# normalising constants at theta give the marginal likelihood at theta, and
# one EM cycle does not decrease the penalised marginal log-likelihood.

# Clustered data with p = q = 1, K = 3 spline terms, in which no clamp of the
# marginal log-likelihood or of Q2 is active: every basis column is positive
# and bounded, every cure probability and survival stays well inside (0, 1).
em_data <- function(m = 25, seed = 11) {
  set.seed(seed)
  nvec <- sample(1:6, m, replace = TRUE)
  x <- lapply(nvec, function(k) rnorm(k))
  list(m = m, nvec = as.numeric(nvec), xv = x, xF = lapply(x, matrix, ncol = 1), zmat = matrix(rnorm(m), m, 1),
       deltaF = lapply(nvec, function(k) as.numeric(runif(k) < 0.5)),
       basisF = lapply(nvec, function(k) matrix(runif(3 * k, 0.1, 1), 3, k)),
       ghq = gauss_hermite(15), omega = crossprod(diff(diag(3))), lambda = 0.2, p = 1L, q = 1L)
}

# theta in the full layout: cure block 1:3, hazard block 4:5, scale 6, spline 7:9.
em_theta <- c(-0.3, 0.4, -0.2, 0.5, -0.4, log(0.8), log(c(0.4, 0.6, 0.9)))

estep_at <- function(d, theta, r) {
  args <- list(d$ghq, theta[4], theta[5], theta[1:3], theta[6], d$deltaF, d$p, d$q, d$m, d$nvec, d$xF, d$zmat,
               theta[7:9], d$basisF, r)
  list(gmat = do.call(g0bmat, args), nconst = do.call(NormalConstant, args), uF = do.call(uijq, args))
}

marginal <- function(d, theta, r, penalised) {
  Loglikelihood(theta, d$ghq, d$deltaF, d$xv, d$zmat, d$m, d$nvec, r, d$basisF, d$p, d$q,
                if (penalised) d$lambda else 0, d$omega, penalised)
}

# One EM cycle from theta: E-step, then Q1 minimised over the cure block and
# Q2 over the survival block, each with BFGS started at the current values.
em_cycle <- function(d, theta, r) {
  e <- estep_at(d, theta, r)
  rest <- list(d$ghq, theta[4], theta[5], theta[1:3], theta[6], d$deltaF, d$p, d$q, d$m, d$nvec, d$xF, d$zmat,
               theta[7:9], d$basisF, r, e$gmat, e$nconst, e$uF)
  f1 <- function(th1) do.call(Q1, c(list(th1), rest, list(TRUE)))
  f2 <- function(th2) do.call(Q2, c(list(th2), rest, list(d$lambda, d$omega, TRUE)))
  o1 <- optim(theta[1:3], f1, method = "BFGS")
  o2 <- optim(theta[-(1:3)], f2, method = "BFGS")
  list(theta = c(o1$par, o2$par), q1 = c(f1(theta[1:3]), o1$value), q2 = c(f2(theta[-(1:3)]), o2$value))
}

test_that("the normalising constants at theta give the marginal log-likelihood at theta", {
  d <- em_data()
  for (r in c(0, 1, 0.5)) {
    e <- estep_at(d, em_theta, r)
    expect_equal(sum(log(e$nconst)), marginal(d, em_theta, r, FALSE), tolerance = 1e-12, info = r)
    # the same through the node table and the quadrature weights
    expect_equal(drop(crossprod(e$gmat, d$ghq[, 2])), drop(e$nconst), tolerance = 1e-13)
  }
})

test_that("the normalising constants match the intercept-only marginal log-likelihood", {
  d <- em_data(seed = 5)
  th <- em_theta[-(2:3)]
  for (r in c(0, 1)) {
    args <- list(d$ghq, th[2], th[3], th[1], th[4], d$deltaF, d$p, d$q, d$m, d$nvec, d$xF, d$zmat, th[5:7],
                 d$basisF, r)
    ll <- Loglikelihoodcure(th, d$ghq, d$deltaF, d$xv, d$zmat, d$m, d$nvec, r, d$basisF, d$p, d$q, 0, d$omega, FALSE)
    expect_equal(sum(log(do.call(NormalConstantcure, args))), ll, tolerance = 1e-12, info = r)
  }
})

test_that("at the E-step's own parameters the Q1 and Q2 weights sum to one per cluster", {
  d <- em_data()
  e <- estep_at(d, em_theta, 1)
  w <- sweep(e$gmat * d$ghq[, 2], 2, drop(e$nconst), "/")
  expect_equal(colSums(w), rep(1, d$m), tolerance = 1e-13)
  # event subjects have expected cure indicator 0
  expect_true(all(unlist(lapply(seq_len(d$m), function(j) e$uF[[j]][d$deltaF[[j]] == 1, ])) == 0))
})

test_that("one EM cycle does not decrease the penalised marginal log-likelihood", {
  d <- em_data()
  start <- c(0, 0, 0, 0, 0, log(0.5), log(c(0.5, 0.5, 0.5)))
  for (r in c(0, 1)) {
    before <- marginal(d, start, r, TRUE)
    cyc <- em_cycle(d, start, r)
    after <- marginal(d, cyc$theta, r, TRUE)
    expect_true(cyc$q1[2] <= cyc$q1[1] && cyc$q2[2] <= cyc$q2[1], info = r)
    expect_gte(after, before - 1e-10)
    expect_gt(after, before + 1e-3)  # from this start the cycle makes visible progress
    # a second cycle from there does not go back either
    after2 <- marginal(d, em_cycle(d, cyc$theta, r)$theta, r, TRUE)
    expect_gte(after2, after - 1e-10)
  }
})
