# The Cauchy term and the smoothing penalty.

test_that("logcauchy is minus the Cauchy(0, 2.5) log-density sum over ten elements", {
  expect_identical(logcauchy(rep(0, 10)), 0)
  expect_equal(logcauchy(rep(2.5, 10)), -10 * log(2), tolerance = 1e-15)
  th <- c(-3, 1, 0.5, 2, -0.1, 7, 0, 1e3, -2, 4)
  expect_equal(logcauchy(th), sum(dcauchy(th, 0, 2.5, log = TRUE) - dcauchy(0, 0, 2.5, log = TRUE)),
               tolerance = 1e-13)
  expect_identical(logcauchy(c(th, 1:5)), logcauchy(th))
  expect_identical(logcauchy(th * rep(c(-1, 1), 5)), logcauchy(th))
  expect_identical(conditionMessage(error_of(logcauchy(1:9))), "Col::subvec(): indices out of bounds or incorrectly used")
  expect_true(is.nan(logcauchy(c(NaN, 1:9))))
})

test_that("penaltyterm is lambda times the quadratic form of exp(t)", {
  expect_equal(penaltyterm(rep(0, 4), 2.5, diag(4)), 10)
  t <- log(c(1, 2, 4))
  D <- diff(diag(3), differences = 2)
  expect_equal(penaltyterm(t, 3, crossprod(D)), 3 * sum((D %*% exp(t))^2), tolerance = 1e-14)
  expect_identical(penaltyterm(c(1, 2), 0, matrix(c(2, 1, 1, 2), 2)), 0)
  expect_identical(conditionMessage(error_of(penaltyterm(c(0, 0), 1, diag(3)))),
                   "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3")
})
