# tidy(), glance() and augment(): the summary table, the fit's statistics and
# the data with fitted values, as broom gives them for other models.

d <- tovald_simulate(m = 40, sizes = 2:5, p = 1, q = 1, seed = 81)
fit <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)

test_that("tidy() is the coefficient table of summary() with confint()'s limits", {
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  tab <- coef(summary(fit))
  expect_identical(paste0(ifelse(td$component %in% c("cure", "hazard"), paste0(td$component, ":"), ""), td$term),
                   rownames(tab))
  expect_equal(unname(as.matrix(td[, c("estimate", "std.error", "statistic", "p.value")])), unname(tab))
  expect_equal(unname(cbind(td$conf.low, td$conf.high)), unname(confint(fit, rownames(tab), level = 0.9)))
  expect_identical(summary(fit)$coefficients, tab)
  expect_equal(nrow(tidy(fit, spline = TRUE)), nrow(tab) + fit$model$K)
})

test_that("glance() and augment() give the fit's statistics and its fitted values", {
  g <- glance(fit)
  expect_equal(c(g$nobs, g$logLik, g$AIC), c(nobs(fit), as.numeric(logLik(fit)), AIC(fit)))
  a <- augment(fit)
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.resid, a$event - a$.fitted)
  # new data at the fit's own times give the fit's fitted values
  an <- augment(fit, newdata = d[1:5, ])
  expect_equal(an$.fitted, unname(fitted(fit))[1:5], tolerance = 1e-6)
  expect_equal(an$.cure, unname(predict(fit, d[1:5, ], type = "cure")))
})
