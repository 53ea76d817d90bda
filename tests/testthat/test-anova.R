# Likelihood-ratio tests of nested fits.

test_that("anova() tests nested fits by twice the log-likelihood difference", {
  # the smaller models at the smoothing weight chosen for the larger
  f1 <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example, time = "obs_time", cluster = "id")
  f0 <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id",
               lambda = f1$model$lambda)
  f2 <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id",
               cure = "intercept", lambda = f1$model$lambda)
  a <- anova(f0, f1)
  chisq <- 2 * (as.numeric(logLik(f1)) - as.numeric(logLik(f0)))
  df <- length(coef(f1)) - length(coef(f0))
  expect_s3_class(a, "anova")
  expect_equal(a$Chisq[2], chisq)
  expect_equal(a$Df[2], df)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(chisq, df, lower.tail = FALSE))
  expect_equal(a$AIC, c(AIC(f0), AIC(f1)))
  expect_true(is.na(a$Chisq[1]))
  # ordered by the number of parameters, whatever the order of the arguments
  b <- anova(f1, f2, f0)
  expect_equal(rownames(b), c("f2", "f0", "f1"))
  expect_equal(b$npar, sort(c(length(coef(f0)), length(coef(f1)), length(coef(f2)))))
  expect_equal(b$Chisq[3], chisq)
  # other smoothing weights: the smaller fit is refitted at the larger's
  # weight, or (refit = FALSE) no test is given, with a warning
  g <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example, time = "obs_time", cluster = "id",
              lambda = 10 * f0$model$lambda)
  expect_warning(an <- anova(f0, g, refit = FALSE), "different smoothing weights")
  expect_true(is.na(an[["Pr(>Chisq)"]][2]))
  expect_message(ag <- anova(f0, g), "f0 refitted at the smoothing weight of g")
  f0g <- update(f0, lambda = g$model$lambda)
  expect_equal(ag$Chisq[2], 2 * (as.numeric(logLik(g)) - as.numeric(logLik(f0g))), tolerance = 1e-8)
  # a smoothing weight that differs only by rounding is the same
  f0e <- f0
  f0e$model$lambda <- f0$model$lambda * (1 + 1e-11)
  expect_silent(e <- anova(f0e, f1))
  expect_equal(e$Chisq[2], chisq)
})

test_that("anova() gives no test between fits that are not nested, and says why", {
  f0 <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
  lam <- f0$model$lambda
  f1 <- function(...) suppressWarnings(tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example, time = "obs_time",
                                              cluster = "id", ...))
  cases <- list(
    other_r = list(f1(r = 1, lambda = lam), "fitted at r = 0 and r = 1"),
    other_lambda = list(f1(lambda = 10 * lam), "different smoothing weights"),
    other_knots = list(f1(lambda = lam, control = tovald.control(nknots = 2)), "different spline bases"))
  for (nm in names(cases)) {
    g <- cases[[nm]][[1]]
    expect_warning(a <- anova(f0, g, refit = FALSE), cases[[nm]][[2]], label = nm)
    expect_true(all(is.na(a[2, c("Chisq", "Df", "Pr(>Chisq)")])), label = nm)
    expect_equal(a$logLik, c(as.numeric(logLik(f0)), as.numeric(logLik(g))), label = nm)
    expect_match(attr(a, "heading"), "No test of g against f0", all = FALSE, label = nm)
  }
  # fits at other r are not refitted to a common smoothing weight first
  g <- f1(r = 1)
  expect_message(expect_warning(anova(f0, g), "fitted at r = 0 and r = 1"), NA)
})

test_that("anova() refuses fits of different data and arguments that are not fits", {
  f0 <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
  d <- tovald_example
  cases <- list(
    fewer = d[d$id != d$id[1], ],
    other_events = transform(d, event = rev(event)),
    other_times = transform(d, obs_time = obs_time * 1.01))
  for (nm in names(cases)) {
    g <- suppressWarnings(tovald(event ~ x1 + x2 | z1, data = cases[[nm]], time = "obs_time", cluster = "id"))
    expect_error(anova(f0, g), "fits of different data", label = nm)
  }
  expect_error(anova(f0), "two or more")
  expect_error(anova(f0, lm(event ~ x1, tovald_example)), "must be a tovald fit")
})
