# The baseline's flexibility from the data: knots from the number of events,
# lambda by the Laplace marginal likelihood of the penalised spline.

test_that("the number of knots grows with the number of events as stated", {
  cases <- data.frame(events = c(5, 91, 92, 500, 1000, 1700, 1e5),
                      knots = c(4, 4, 5, 8, 10, 12, 12))
  expect_identical(vapply(cases$events, TOVALD:::knots_for_events, 0L), as.integer(cases$knots))
  d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 4)
  fit <- tovald(event ~ x1 | z1, d, lambda = 1, control = tovald.control(se = FALSE, multistart = FALSE))
  expect_length(fit$basis$knots, TOVALD:::knots_for_events(sum(d$event)))
})

test_that("lambda maximises the Laplace marginal likelihood, computed as stated", {
  d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 4)
  fit <- tovald(event ~ x1 | z1, d, adaptive = FALSE, control = tovald.control(multistart = FALSE))
  sm <- fit$smoothing
  expect_identical(sm$lambda, 10^(-2:4))
  expect_equal(fit$lambda, sm$lambda[which.max(sm$laplace)])
  expect_match(TOVALD:::smoothing_note(fit), "Laplace")
  # the criterion at one lambda from a fit there: penalised log-likelihood
  # + rank(omega)/2 log(lambda) - log det(information)/2
  mo <- TOVALD:::optimiser_model(fit)
  mo$lambda <- 10
  ctl <- tovald.control(multistart = FALSE)
  f <- TOVALD:::fit_r(mo, fit$r, fit$nodes, FALSE, ctl, TOVALD:::optimiser_theta(fit))
  K <- mo$K
  crit <- f$loglik + (K - 2) / 2 * log(10) - 0.5 * determinant(f$info)$modulus[1]
  i <- match(10, sm$lambda)
  expect_equal(sm$laplace[i], crit, tolerance = 1e-4)
  expect_equal(sm$logLik[i], f$loglik, tolerance = 1e-6)
  # effective df of the baseline: from K (no smoothing) down to the two
  # dimensions the second-order penalty leaves free
  expect_true(all(diff(sm$edf) < 1e-6))
  expect_true(all(sm$edf > 2 - 1e-3 & sm$edf < K + 1e-6))
  expect_equal(sm$edf[7], 2, tolerance = 0.01)
})
