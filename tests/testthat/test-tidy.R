# tidy(), glance() and augment(): the summary table, the fit's statistics and
# the data with fitted values, as broom gives them for other models.

d <- tovald_simulate(m = 40, sizes = 2:5, p = 1, q = 1, seed = 81)
fit <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)

test_that("tidy() is the coefficient table of summary(), with Wald limits by default and profile ones on request", {
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  tab <- coef(summary(fit))
  fx <- td[td$effect == "fixed", ]
  rn <- rownames(tab)[rownames(tab) != "log(sigma)"]
  expect_identical(paste0(fx$component, ":", fx$term), rn)
  expect_equal(unname(as.matrix(fx[, c("estimate", "std.error", "statistic", "p.value")])), unname(tab[rn, ]))
  expect_equal(unname(cbind(fx$conf.low, fx$conf.high)), unname(confint(fit, rn, level = 0.9, method = "Wald")))
  # the random effect's sd as broom.mixed gives it, its limits those of log(sigma)
  rp <- td[td$effect == "ran_pars", ]
  expect_identical(c(rp$group, rp$term), c("id", "sd__(Intercept)"))
  expect_equal(c(rp$estimate, rp$std.error), unname(summary(fit)$random["sigma", ]))
  expect_equal(c(rp$conf.low, rp$conf.high), exp(unname(confint(fit, "log(sigma)", level = 0.9, method = "Wald")[1, ])))
  pr <- tidy(fit, effects = "fixed", conf.int = TRUE, conf.level = 0.9, conf.method = "profile")
  expect_equal(unname(cbind(pr$conf.low, pr$conf.high)), unname(confint(fit, rn, level = 0.9)))
  expect_identical(summary(fit)$coefficients, tab)
  expect_equal(nrow(tidy(fit, spline = TRUE)), nrow(tab) + fit$model$K)
})

test_that("tidy() exponentiates, selects effects, refuses unknown arguments and gives a tibble", {
  td <- tidy(fit, conf.int = TRUE)
  ex <- tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  f <- td$effect == "fixed"
  expect_equal(ex$estimate[f], exp(td$estimate[f]))
  expect_equal(ex$conf.high[f], exp(td$conf.high[f]))
  expect_equal(ex$std.error, td$std.error)
  expect_equal(ex[!f, ], td[!f, ])
  expect_identical(unique(tidy(fit, effects = "ran_pars")$effect), "ran_pars")
  expect_identical(unique(tidy(fit, effects = "fixed")$effect), "fixed")
  expect_error(tidy(fit, conf.type = "profile"), "tidy\\(\\): unknown argument 'conf.type'")
  expect_error(tidy(fit, effects = "random"), "'effects' must be")
  skip_if_not_installed("tibble")
  expect_s3_class(td, "tbl_df")
  expect_s3_class(glance(fit), "tbl_df")
})

test_that("the messages of a call repeated per parameter are given once", {
  once <- TOVALD:::once_each
  msgs <- testthat::capture_messages(v <- once({ for (i in 1:3) message("the same note"); message("another"); 7 }))
  expect_identical(msgs, c("the same note\n", "another\n"))
  expect_identical(v, 7)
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
