# The call frame as R sees it: conversions, result shapes, error conditions.

test_that("every routine is registered with its arity, dynamic lookup off", {
  arity <- c(firstderiv_i = 10, g0bmat = 15, NormalConstant = 15, uijq = 15, Q1 = 20, Q2 = 22,
             likelihoodfunc_i = 10, Loglikelihood = 14, loglikelihoodtest = 10, logcauchy = 1,
             penaltyterm = 3, firstderiv_icure = 10, g0bcure = 14, g0bmatcure = 15,
             NormalConstantcure = 15, uicure = 14, uijqcure = 15, Q1cure = 20, Q2cure = 22,
             likelihoodfunccure = 10, Loglikelihoodcure = 14, loglikelihoodtestcure = 10,
             likelihoodfunc1 = 10, testquadrature1 = 12)
  reg <- getDLLRegisteredRoutines("TOVALD")$.Call
  expect_identical(names(reg), paste0("_TOVALD_", names(arity)))
  expect_equal(unname(vapply(reg, function(r) r$numParameters, 0)), unname(arity))
  dll <- getLoadedDLLs()[["TOVALD"]]
  expect_false(unclass(dll)$dynamicLookup)
  # R itself refuses a call with the wrong number of arguments
  expect_error(.Call(TOVALD:::`_TOVALD_logcauchy`, 1:10, 1), "Incorrect number of arguments")
})

test_that("scalar and matrix arguments are converted as R users expect", {
  f <- fixture_cluster()
  call <- function(...) {
    a <- replace_args(list(b = 0.3, theta = f$theta, delta = f$delta, x = f$x, z = f$z, ni = 3L, r = 1,
                         basis = f$basis, p = 1L, q = 1L), list(...))
    do.call(likelihoodfunc_i, a)
  }
  cases <- list(
    list(args = list(p = c(1L, 1L)), msg = "Expecting a single value: [extent=2]."),
    list(args = list(r = numeric(0)), msg = "Expecting a single value: [extent=0]."),
    list(args = list(x = c(f$x)), msg = "Not a matrix."),
    list(args = list(b = "a"), msg = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(theta = letters), msg = "Not compatible with requested type: [type=character; target=double].")
  )
  for (cs in cases) {
    e <- error_of(do.call(call, cs$args))
    expect_identical(conditionMessage(e), cs$msg)
  }
  # a real is truncated toward zero: 1.9 reads as 1; integers and logicals are coerced
  expect_identical(call(p = 1.9, q = TRUE), call())
  expect_identical(call(ni = 3.99), call())
  expect_identical(call(x = matrix(c(1L, -1L, 2L), 3, 1)), call(x = matrix(c(1, -1, 2), 3, 1)))
  # the first of two bad arguments is the one reported
  expect_identical(conditionMessage(error_of(call(b = "a", p = 1:2))),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_identical(conditionMessage(error_of(call(p = 1:2, b = "a"))),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_identical(conditionMessage(error_of(call(ni = 1:2, p = 1:3))), "Expecting a single value: [extent=2].")
})

test_that("a missing logical reads as true", {
  cl <- fixture_clusters()
  gh <- gauss_hermite(5)
  ll <- function(cauchy) Loglikelihood(cl$theta, gh, cl$deltaF, cl$xF, cl$zmat, cl$m, cl$nvec, 1,
                                       cl$basisF, 1L, 1L, 0.5, diag(2), cauchy)
  expect_identical(ll(NA), ll(TRUE))
  expect_false(identical(ll(FALSE), ll(TRUE)))
})

test_that("a missing or out-of-range count is refused, naming the argument", {
  f <- fixture_cluster()
  e <- error_of(likelihoodfunc_i(0, f$theta, f$delta, f$x, f$z, NA_integer_, 1, f$basis, 1L, 1L))
  expect_match(conditionMessage(e), "'ni'")
  e <- error_of(logcauchy(1:10) + Loglikelihood(f$theta, gauss_hermite(3), list(), list(), matrix(0, 0, 1),
                                                NA, numeric(0), 1, list(), 1L, 1L, 0, diag(2), TRUE))
  expect_match(conditionMessage(e), "'m'")
  e <- error_of(suppressWarnings(likelihoodfunc_i(0, f$theta, f$delta, f$x, f$z, 3L, 1, f$basis, 3e10, 1L)))
  expect_match(conditionMessage(e), "'p'")
})

test_that("results come back with their R shapes", {
  expect_identical(dim(logcauchy(seq_len(10))), NULL)
  expect_length(logcauchy(seq_len(10)), 1L)
  expect_type(penaltyterm(c(0, 0), 1, diag(2)), "double")
})

test_that("errors of the matrix library are logic errors, printed first on the console", {
  f <- fixture_cluster()
  console <- utils::capture.output(
    e <- tryCatch(likelihoodfunc_i(0.3, f$theta, f$delta, f$x[1:2, , drop = FALSE], f$z, 3L, 1, f$basis, 1L, 1L),
                  error = function(e) e), type = "message")
  expect_identical(conditionMessage(e), "Mat::row(): index out of bounds")
  expect_identical(class(e)[1:4], c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_true("error: Mat::row(): index out of bounds" %in% console)
  # a size mismatch is a logic error too
  e <- error_of(penaltyterm(c(0, 0), 1, diag(3)))
  expect_identical(class(e)[1:2], c("std::logic_error", "C++Error"))
  expect_match(conditionMessage(e), "^matrix multiplication: incompatible matrix dimensions: ")
})

test_that("arguments are never modified and a failed call leaves no trace", {
  f <- fixture_cluster()
  keep <- f
  v1 <- likelihoodfunc_i(0.3, f$theta, f$delta, f$x, f$z, 3L, 1, f$basis, 1L, 1L)
  error_of(likelihoodfunc_i(0.3, f$theta, f$delta, f$x, f$z, 3L, 1, f$basis[1, , drop = FALSE], 1L, 1L))
  v2 <- likelihoodfunc_i(0.3, f$theta, f$delta, f$x, f$z, 3L, 1, f$basis, 1L, 1L)
  expect_identical(v1, v2)
  expect_identical(f, keep)
})
