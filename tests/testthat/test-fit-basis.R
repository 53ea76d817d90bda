# Spline basis and smoothing matrix.

test_that("no subject has an all-zero basis, even at the smallest time", {
  ns <- asNamespace("TOVALD")
  tt <- c(0.001, 0.01, sort(runif(50, 0.1, 4)), 4)
  basis_spec <- ns$make_basis_spec(tt, NULL, tovald.control())
  B <- ns$spline_basis(tt, basis_spec)
  expect_equal(basis_spec$boundary[1], 0)
  expect_true(all(rowSums(B) > 0))
  expect_equal(ncol(B), 6L)
  # monotone in time, 0 at time 0, 1 at the upper boundary
  expect_true(all(diff(B %*% rep(1, ncol(B))) >= 0))
  expect_equal(unname(ns$spline_basis(0, basis_spec)[1, ]), rep(0, 6))
  expect_equal(unname(ns$spline_basis(4, basis_spec)[1, ]), rep(1, 6))
  # default knots: the smallest time, then quantiles of the times
  expect_equal(basis_spec$knots, unname(quantile(unique(sort(tt)), (0:3) / 4)))
  expect_equal(basis_spec$knots[1], 0.001)
})

test_that("with the first knot at the smallest time, a hazard rising steeply from 0 is held where the data are", {
  # A constant hazard 1 on the times' range [t0, 4], rising from 0 as
  # 1 - (1 - t/t0)^2 before t0, is a quadratic spline with a knot at t0,
  # 0 at time 0 and smooth at t0; its cumulative hazard is t - t0/3 there.
  # The basis with its first knot at t0 holds it exactly on the times, one
  # whose first knot is a quantile (a single quadratic hazard, 0 at time 0,
  # over the early times) does not. Observation times from t0 = 0.1 on.
  ns <- asNamespace("TOVALD")
  tt <- seq(0.1, 4, length.out = 200)
  ctl <- tovald.control(nknots = 4)
  cases <- list(list(knots = NULL, exact = TRUE),
                list(knots = unname(quantile(tt, (1:4) / 5)), exact = FALSE))
  for (cs in cases) {
    B <- ns$spline_basis(tt, ns$make_basis_spec(tt, cs$knots, ctl))
    res <- stats::lm.fit(B, tt - 0.1 / 3)$residuals
    expect_identical(max(abs(res)) < 1e-10, cs$exact)
  }
})

test_that("hazard0 = \"free\" makes a constant hazard from time 0 a baseline of the basis", {
  # Lambda0(t) = t is the integral of 1, and 1 is a sum of the M-splines
  # with positive weights (knot spans over the order): the basis with its
  # first term holds it exactly. Without that term every combination rises
  # as t^2 from 0 (B(2t) = 4 B(t) near 0), and t is out of reach.
  ns <- asNamespace("TOVALD")
  tg <- seq(0.001, 4, length.out = 400)
  for (cs in list(list(h0 = "zero", K = 6L, exact = FALSE), list(h0 = "free", K = 7L, exact = TRUE))) {
    basis_spec <- ns$make_basis_spec(seq(0.1, 4, length.out = 40), NULL, tovald.control(hazard0 = cs$h0))
    B <- ns$spline_basis(tg, basis_spec)
    expect_equal(ncol(B), cs$K)
    fit <- stats::lm.fit(B, tg)
    expect_identical(max(abs(fit$residuals)) < 1e-10, cs$exact)
    near0 <- ns$spline_basis(c(1e-4, 2e-4), basis_spec)
    expect_equal(near0[2, 1] / near0[1, 1], if (cs$exact) 2 else 4, tolerance = 1e-3)
    if (cs$exact) expect_true(all(fit$coefficients > 0))
  }
  # a fit with it: one spline term more, the basis made again from the fit
  d <- tovald_simulate(m = 40, sizes = 2:6, seed = 3)
  f0 <- suppressWarnings(tovald(event ~ x1 + x2 | z1 + z2, d, time = "obs_time", cluster = "id"))
  f1 <- suppressWarnings(tovald(event ~ x1 + x2 | z1 + z2, d, time = "obs_time", cluster = "id", control = tovald.control(hazard0 = "free")))
  expect_identical(f1$model$K, f0$model$K + 1L)
  expect_true(f1$model$basis_spec$intercept)
  expect_length(predict(f1, d[1:3, ], type = "population", times = 1), 3L)
  expect_output(print(summary(f1)), "hazard at time 0: free")
  expect_output(print(summary(f0)), "hazard at time 0: zero")
})

test_that("the fit's data carry no all-zero basis column", {
  fit <- tovald(event ~ x1 | z1, tovald_simulate(m = 10, sizes = 3, seed = 4), time = "obs_time", cluster = "id",
                control = tovald.control(se = FALSE))
  expect_true(all(vapply(asNamespace("TOVALD")$cluster_lists(fit$model)$basisF,
                         function(b) all(colSums(b) > 0), NA)))
})

test_that("omega is the difference penalty on the log coefficients", {
  ns <- asNamespace("TOVALD")
  g <- c(0.3, -1, 2, 0.5, 1)
  expect_equal(drop(t(g) %*% ns$difference_penalty(5, 1) %*% g), sum(diff(g)^2))
  expect_equal(drop(t(g) %*% ns$difference_penalty(5, 2) %*% g), sum(diff(g, differences = 2)^2))
})
