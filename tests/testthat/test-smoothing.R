# The baseline's flexibility from the data: knots from the number of events,
# lambda by the Laplace marginal likelihood of the penalised spline.

# The Laplace criterion of `fit`'s data at a fixed lambda, from a fit at
# that lambda started from the estimates (settings `control`).
lml_at <- function(fit, lambda, control) {
  mo <- TOVALD:::optimiser_model(fit)
  f <- TOVALD:::fit_r(optim_at(mo, fit$r, fit$quad$H, fit$quad$adaptive, control, TOVALD:::optimiser_theta(fit),
                               lambda = lambda))$result
  TOVALD:::laplace_lambda(f, mo, f$info, lambda)[["lml"]]
}

test_that("the number of knots grows with the number of events as stated", {
  cases <- data.frame(events = c(5, 91, 92, 500, 1000, 1700, 1e5),
                      knots = c(4, 4, 5, 8, 10, 12, 12))
  expect_identical(vapply(cases$events, TOVALD:::knots_for_events, 0L), as.integer(cases$knots))
  d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 4)
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = tovald.control(se = FALSE, multistart = FALSE))
  expect_length(fit$model$basis_spec$knots, TOVALD:::knots_for_events(sum(d$event)))
})

test_that("lambda maximises the Laplace marginal likelihood, computed as stated", {
  d <- tovald_simulate(m = 150, sizes = 2:8, p = 1, q = 1, seed = 1,
                       baseline = function(t) pmin(t, 1.5) + 3 * pmax(t - 1.5, 0))
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, control = tovald.control(multistart = FALSE))
  sm <- fit$smoothing
  fin <- sm[sm$final, ]
  expect_equal(fin$lambda, fit$model$lambda)
  expect_equal(sm$lambda[1], 1)
  expect_lt(abs(fin$gradient), 1e-2)
  expect_output(print(summary(fit)), sprintf("Smoothing: lambda = %s, the maximum of the Laplace marginal likelihood",
                                             format(fit$model$lambda, digits = 4)), fixed = TRUE)
  # the criterion from fits at lambda on a fine grid around the one chosen:
  # penalised log-likelihood + rank(omega)/2 log(lambda) - log det(information)/2
  mo <- TOVALD:::optimiser_model(fit)
  th <- TOVALD:::optimiser_theta(fit)
  ctl <- tovald.control(multistart = FALSE)
  K <- mo$K
  fit_at <- function(lam) {
    run <- TOVALD:::fit_r(optim_at(mo, fit$r, fit$quad$H, FALSE, ctl, th, lambda = lam))
    f <- c(unclass(run$result), list(theta = run$state$theta))
    f$lml <- f$loglik + (K - 2) / 2 * log(lam) - 0.5 * determinant(f$info)$modulus[1]
    f$edf <- TOVALD:::laplace_lambda(f, mo, f$info, lam)[["edf"]]
    f
  }
  at <- fit_at(fit$model$lambda)
  expect_equal(fin$laplace, at$lml, tolerance = 1e-6)
  expect_equal(fin$logLik, at$loglik, tolerance = 1e-8)
  grid <- fit$model$lambda * 10^seq(-1, 1, by = 0.2)
  scan <- lapply(grid, fit_at)
  lml <- vapply(scan, `[[`, 0, "lml")
  edf <- vapply(scan, `[[`, 0, "edf")
  # no lambda of the scan does better than the one chosen (beyond 0.002),
  # and the scan's best is next to it
  expect_lt(max(lml) - at$lml, 2e-3)
  expect_lte(abs(log10(grid[which.max(lml)] / fit$model$lambda)), 0.2 + 1e-8)
  # the derivative of the criterion in log(lambda) at a lambda away from
  # the optimum against a central difference of the criterion
  lam <- grid[1]
  f <- scan[[1]]
  eng <- TOVALD:::engine_open(mo, 1L)
  q <- TOVALD:::fixed_quad(fit$quad$H)
  probe <- function(dv) eval_at(eng, f$theta + dv, mo, fit$r, q, 2L, lambda = lam)$info
  c1 <- TOVALD:::lambda_step(f, mo, lam, probe)$row$gradient
  num <- (fit_at(lam * exp(0.01))$lml - fit_at(lam * exp(-0.01))$lml) / 0.02
  expect_equal(c1, num, tolerance = 0.01)
  expect_gt(c1, 0.05)
  # effective df of the baseline: falls with lambda, between the two
  # dimensions the second-order penalty leaves free and K
  expect_true(all(diff(edf) < 1e-6))
  expect_true(all(edf > 2 - 1e-3 & edf < K + 1e-6))
})

test_that("with the criterion rising towards heavy smoothing, lambda stops where it is flat", {
  # data whose criterion rises towards ever heavier smoothing
  d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 9)
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, control = tovald.control(multistart = FALSE))
  sm <- fit$smoothing
  expect_gt(fit$model$lambda, 10)
  expect_lt(abs(sm$gradient[sm$final]), 1e-3)
  # a given lambda is used as it is, without a table
  f2 <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1e4, adaptive = FALSE, control = tovald.control(multistart = FALSE))
  expect_identical(f2$model$lambda, 1e4)
  expect_null(f2$smoothing)
  expect_gt(f2$loglik + (TOVALD:::optimiser_model(f2)$K - 2) / 2 * log(1e4), -Inf)
})

test_that("a bracket of lambda closed at earlier estimates is opened again", {
  # On these data an early lambda step (lambda = 0.01), at estimates far
  # from the final ones, bounds lambda below; the criterion's derivative at
  # the estimates still points below it. The search goes on past that bound
  # to where the derivative is 0, and the criterion there (from a fit at
  # that lambda) is higher than at the bound.
  d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 3)
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, control = tovald.control(multistart = FALSE))
  sm <- fit$smoothing
  expect_true(any(abs(sm$lambda - 0.01) < 1e-6 & sm$gradient > 0))
  expect_lt(fit$model$lambda, 0.005)
  expect_lt(abs(sm$gradient[sm$final]), 1e-2)
  ctl <- tovald.control(multistart = FALSE)
  expect_gt(lml_at(fit, fit$model$lambda, ctl), lml_at(fit, 0.0101, ctl) + 0.05)
})

test_that("lambda steps that overshoot back and forth end by false position", {
  # On these data Newton steps in log(lambda) jumped between two values on
  # either side of the maximum, step after step, until 'maxit'. With both
  # bounds of the bracket from steps the search goes by false position and
  # settles in a few steps, at the maximum of the criterion (against fits
  # at lambda 10% either side).
  d <- tovald_simulate(m = 300, sizes = 2:8, r = 1, sigma = exp(-0.36), p = 2, q = 1,
                       cure = c(-0.5, 0.5, -0.5, 0.4), hazard = c(0.5, -0.5, -0.4),
                       baseline = function(t) 0.5 * t^1.2, obs_range = c(0.1, 4), seed = 410)
  ctl <- tovald.control(multistart = FALSE, se = FALSE)
  fit <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, control = ctl)
  sm <- fit$smoothing
  expect_true(fit$converged)
  expect_lt(nrow(sm), 20)
  expect_true(any(sm$gradient > 0) && any(sm$gradient < 0))
  expect_lt(abs(sm$gradient[sm$final]), 1e-2)
  at <- lml_at(fit, fit$model$lambda, ctl)
  expect_gt(at, lml_at(fit, fit$model$lambda * 1.1, ctl) - 1e-4)
  expect_gt(at, lml_at(fit, fit$model$lambda / 1.1, ctl) - 1e-4)
})
