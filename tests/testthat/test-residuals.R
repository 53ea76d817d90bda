# Fitted event probabilities, residuals and the model methods.

fit_small <- function(...) {
  tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id", ...)
}

# Marginal probability of the event by the own observation time of the rows
# `d`, by stats::integrate over the random effect (r = 0: S(u) = S(0)^exp(sigma u)).
direct_event_prob <- function(fit, d) {
  pc <- predict(fit, d, type = "cure")
  S0 <- diag(predict(fit, d, type = "susceptible", times = d$obs_time), names = FALSE)
  sg <- exp(coef(fit)[["log(sigma)"]])
  ES <- vapply(S0, function(s) stats::integrate(function(u) s^exp(sg * u) * dnorm(u), -Inf, Inf,
                                                rel.tol = 1e-10)$value, 0)
  (1 - pc) * (1 - ES)
}

test_that("fitted() is the marginal probability of the event by the observation time", {
  fit <- fit_small()
  p <- fitted(fit)
  expect_length(p, nrow(tovald_example))
  expect_equal(names(p), rownames(tovald_example))
  rows <- c(1, 2, 100, 500, 716)
  expect_equal(unname(p[rows]), direct_event_prob(fit, tovald_example[rows, ]), tolerance = 1e-8, ignore_attr = TRUE)
  # a peer: the marginal population survival of predict() at the own times
  P <- predict(fit, tovald_example[rows, ], type = "population", times = tovald_example$obs_time[rows],
               marginal = TRUE)
  expect_equal(unname(p[rows]), 1 - diag(P), tolerance = 1e-8)
})

test_that("residuals() of both types follow from fitted() and the events", {
  fit <- fit_small()
  p <- fitted(fit)
  y <- tovald_example$event
  expect_equal(unname(residuals(fit)), y - unname(p))
  expect_equal(unname(residuals(fit, type = "pearson")), (y - unname(p)) / sqrt(p * (1 - p)),
               ignore_attr = TRUE)
  expect_error(residuals(fit, type = "deviance"), "should be one of")
})

test_that("rows dropped by na.exclude come back as NA, those dropped by na.omit do not", {
  d <- tovald_example
  d$x1[c(3, 10)] <- NA
  for (na in c("na.exclude", "na.omit")) {
    fit <- suppressMessages(tovald(event ~ x1 | z1, data = d, time = "obs_time", cluster = "id",
                                   na.action = na))
    f <- fitted(fit); r <- residuals(fit, type = "pearson")
    if (na == "na.exclude") {
      expect_length(f, nrow(d)); expect_length(r, nrow(d))
      expect_true(all(is.na(f[c(3, 10)])) && !anyNA(f[-c(3, 10)]))
      expect_equal(unname(residuals(fit)[-c(3, 10)]), d$event[-c(3, 10)] - unname(f[-c(3, 10)]))
    } else {
      expect_length(f, nrow(d) - 2L)
      expect_false(anyNA(r))
    }
  }
})

test_that("formula(), terms() and model.frame() describe the fit", {
  fit <- tovald(event ~ x1 + x2 | z1, data = tovald_example, time = "obs_time", cluster = "id")
  expect_equal(formula(fit), event ~ x1 + x2 | z1, ignore_attr = TRUE)
  tt <- terms(fit)
  expect_equal(attr(tt, "term.labels"), c("x1", "x2", "z1"))
  expect_equal(attr(attr(tt, "subject"), "term.labels"), c("x1", "x2"))
  expect_equal(attr(attr(tt, "cluster"), "term.labels"), "z1")
  mf <- model.frame(fit)
  expect_equal(nrow(mf), nobs(fit))
  expect_true(all(c("event", "x1", "x2", "z1", "obs_time", "id") %in% names(mf)))
  expect_equal(mf$x1, tovald_example$x1)
})

test_that("plot_calibration() compares observed and predicted proportions by group", {
  fit <- fit_small()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cal <- plot_calibration(fit, groups = 5)
  p <- fitted(fit); y <- tovald_example$event
  expect_equal(nrow(cal), 5L)
  expect_equal(sum(cal$n), length(y))
  expect_equal(sum(cal$events), sum(y))
  # groups are ordered by fitted probability; the first holds the lowest fifth
  low <- rank(p, ties.method = "min") <= length(p) / 5
  expect_equal(cal$predicted[1], mean(p[low]))
  expect_equal(cal$observed[1], mean(y[low]))
  expect_equal(c(cal$lower[1], cal$upper[1]),
               binom.test(sum(y[low]), sum(low))$conf.int, ignore_attr = TRUE)
  expect_error(plot_calibration(fit, groups = 0), "'groups'")
  expect_error(plot_calibration(lm(event ~ x1, tovald_example)), "'x' must be a tovald fit")
})
