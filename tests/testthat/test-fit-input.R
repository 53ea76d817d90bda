# Input checks of tovald(): each bad input gives an error naming the problem.

small_data <- function() tovald_simulate(m = 12, sizes = 2:4, seed = 2)

test_that("missing columns are named", {
  d <- small_data()
  expect_error(tovald(event ~ x1 + w | z1, d, time = "obs_time", cluster = "id"), "'w' not found in 'data'")
  expect_error(tovald(event ~ x1 | z1, d, cluster = "id", time = "t_obs"), "'t_obs' not found in 'data'")
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "centre"), "'centre' not found in 'data'")
})

test_that("a cluster covariate varying within a cluster is named", {
  d <- small_data()
  d$z1[2] <- d$z1[2] + 1
  expect_error(tovald(event ~ x1 | z1 + z2, d, time = "obs_time", cluster = "id"), "cluster covariate 'z1' varies within cluster 1")
})

test_that("the event must be 0/1 and times positive", {
  d <- small_data()
  d2 <- d; d2$event[3] <- 2
  expect_error(tovald(event ~ x1 | z1, d2, time = "obs_time", cluster = "id"), "event variable 'event' must be 0/1")
  d3 <- d; d3$obs_time[4] <- 0
  expect_error(tovald(event ~ x1 | z1, d3, time = "obs_time", cluster = "id"), "time column 'obs_time' must hold positive")
  d4 <- d; d4$obs_time[4] <- -1
  expect_error(tovald(event ~ x1 | z1, d4, time = "obs_time", cluster = "id"), "positive finite times; 1 value is not")
})

test_that("bad settings are rejected by name", {
  d <- small_data()
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = -1), "'r' must be a number >= 0")
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = -2), "'lambda'")
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", nodes = 1), "'nodes'")
  expect_error(tovald(event ~ x1 | z1, as.matrix(d), time = "obs_time", cluster = "id"), "'data' must be a data frame")
  expect_error(tovald.control(tol = 0), "'tol' must be")
  expect_error(tovald.control(maxit = 2.5), "'maxit' must be")
  expect_error(tovald.control(trace = "yes"), "'trace'")
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", knots = 100), "'knots' must lie")
})

test_that("missing values are dropped with a message", {
  d <- small_data()
  d$x1[c(1, 5)] <- NA
  expect_message(fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)),
                 "2 rows with missing values dropped")
  expect_equal(nobs(fit), nrow(d) - 2L)
  expect_error(suppressMessages(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", na.action = na.fail)), "missing values")
})
