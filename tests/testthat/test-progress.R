# Progress bars (one per long call, silenced by one option) and the trace
# lines, which name their r and start.

test_that("a bar started inside another's call is not shown; the option silences all", {
  start <- TOVALD:::progress_start; done <- TOVALD:::progress_done
  withr_opts <- options(TOVALD.progress = TRUE, cli.progress_show_after = 0)
  on.exit(options(withr_opts))
  inner <- function() start("inner", 3)
  outer <- function() {
    b <- start("outer", 3)
    i <- inner()
    done(b)
    list(outer = b, inner = i, after = { a <- start("after", 1); done(a); a })
  }
  res <- suppressMessages(outer())
  expect_false(is.null(res$outer))
  expect_null(res$inner)
  expect_false(is.null(res$after))
  # a call stopped by an error leaves no bar that blocks the next ones
  try(suppressMessages((function() { start("failing", 2); stop("boom") })()), silent = TRUE)
  b <- suppressMessages(start("next", 1))
  expect_false(is.null(b))
  suppressMessages(done(b))
  options(TOVALD.progress = FALSE)
  expect_null(start("silenced", 5))
})

test_that("trace lines name the r and the start of their fit", {
  d <- tovald_simulate(m = 30, sizes = 2:4, p = 1, q = 1, seed = 5)
  out <- capture.output(f <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, r = 0.5,
                               control = tovald.control(trace = TRUE)))
  it <- grep("iter +[0-9]", out, value = TRUE)
  expect_gt(length(it), 0)
  expect_true(all(grepl("^r = 0.5(, start '[^']+')?: iter", it)))
  expect_true(any(grepl("^r = 0.5, start '[^']+': iter", it)))
})

test_that("a fit over a grid of r shows one bar, its own", {
  old <- options(TOVALD.progress = TRUE, cli.progress_show_after = 0, cli.dynamic = FALSE)
  on.exit(options(old))
  d <- tovald_simulate(m = 30, sizes = 2:4, p = 1, q = 1, seed = 5)
  msg <- character(0)
  withCallingHandlers(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, r = c(0, 0.5, 1)),
                      message = function(m) { msg <<- c(msg, conditionMessage(m)); invokeRestart("muffleMessage") })
  expect_true(any(grepl("Fitting over the grid of r", msg)))
  expect_false(any(grepl("Fitting from the starting points", msg)))
})
