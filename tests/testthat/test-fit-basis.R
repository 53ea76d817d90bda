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
  # default knots at quantiles of the times
  expect_equal(basis_spec$knots, unname(quantile(unique(sort(tt)), (1:4) / 5)))
})

test_that("the fit's data carry no all-zero basis column", {
  fit <- tovald(event ~ x1 | z1, tovald_simulate(m = 10, sizes = 3, seed = 4),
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
