# The accessors of mixed models and the tests by refits: fixef(), sigma(),
# VarCorr(), simulate(), drop1(), anova() at a common smoothing weight, and
# the names of parameters offered for unknown ones.

dm <- tovald_simulate(m = 50, sizes = 2:6, p = 2, q = 1, seed = 17)
fm <- tovald(event ~ x1 + x2 | z1, dm, time = obs_time, cluster = id)

test_that("fixef(), sigma() and VarCorr() read the fit as lme4's accessors do", {
  cf <- coef(fm)
  expect_identical(fixef(fm), cf[grepl("^(cure|hazard):", names(cf))])
  expect_equal(sigma(fm), exp(cf[["log(sigma)"]]))
  vc <- VarCorr(fm)
  expect_equal(c(vc$vcov, vc$sdcor), c(sigma(fm)^2, sigma(fm)))
  expect_identical(vc$grp, "id")
  out <- capture.output(print(vc))
  expect_match(out[1], "Groups +Name +Variance +Std.Dev.")
  expect_match(out[2], "^ ?id +\\(Intercept\\)")
})

test_that("simulate() draws the parametric bootstrap's events with simulate()'s seed semantics", {
  set.seed(3); u <- runif(1); set.seed(3)
  s1 <- simulate(fm, nsim = 3, seed = 11)
  expect_identical(runif(1), u)  # the session's stream is left as it was
  expect_identical(dim(s1), c(nrow(dm), 3L))
  expect_identical(names(s1), paste0("sim_", 1:3))
  expect_identical(s1, simulate(fm, nsim = 3, seed = 11))
  expect_identical(attr(s1, "seed")[1], 11)
  # the parametric bootstrap's draws, in the order of the data
  dr <- TOVALD:::event_draws(fm, 3L, 11)
  expect_identical(s1$sim_2, dr[[2]]$delta[order(fm$model$ord)])
  # their mean is the marginal probability of the event (within 4 SE of the
  # simulations' own spread, which carries the clusters' correlation)
  s <- simulate(fm, nsim = 400, seed = 2)
  expect_lt(abs(mean(as.matrix(s)) - mean(fitted(fm))), 4 * sd(colMeans(s)) / sqrt(400))
  expect_equal(unname(rowMeans(s)), unname(fitted(fm)), tolerance = 0.15)
  expect_error(simulate(fm, nsim = 0), "'nsim' must be a whole number")
})

test_that("drop1() is the likelihood-ratio test of each refit without a term", {
  d1 <- drop1(fm)
  expect_identical(rownames(d1), c("<none>", "hazard: x1", "hazard: x2", "hazard: z1", "cure: x1", "cure: x2", "cure: z1"))
  lam <- fm$model$lambda
  f_h <- tovald(event ~ x1 | z1, dm, time = obs_time, cluster = id, cure = ~ x1 + x2 + z1, lambda = lam)
  f_c <- tovald(event ~ x1 + x2 | z1, dm, time = obs_time, cluster = id, cure = ~ x1 + z1, lambda = lam)
  expect_equal(d1["hazard: x2", "LRT"], 2 * (as.numeric(logLik(fm)) - as.numeric(logLik(f_h))), tolerance = 1e-6)
  expect_equal(d1["cure: x2", "LRT"], 2 * (as.numeric(logLik(fm)) - as.numeric(logLik(f_c))), tolerance = 1e-6)
  expect_equal(d1[-1, "Df"], rep(1, 6))
  expect_equal(d1[-1, "Pr(>Chi)"], pchisq(d1[-1, "LRT"], 1, lower.tail = FALSE))
  expect_identical(rownames(drop1(fm, "x2")), c("<none>", "hazard: x2", "cure: x2"))
  expect_error(drop1(fm, "x9"), "no term 'x9' in the fit; its terms are 'hazard: x1'")
  # a term whose coefficient is held (fixed =) is dropped with it, and tests nothing
  fx <- update(fm, fixed = c("hazard:x2" = 0, "cure:x1" = 0.5))
  d2 <- drop1(fx, c("x2", "hazard: x1"))
  expect_equal(d2[c("hazard: x2", "cure: x2", "hazard: x1"), "Df"], c(0, 1, 1))
  expect_equal(d2["hazard: x2", "LRT"], 0, tolerance = 1e-6)
  expect_true(is.na(d2["hazard: x2", "Pr(>Chi)"]))
  expect_equal(d2["cure: x2", "LRT"], 2 * (as.numeric(logLik(fx)) - as.numeric(logLik(update(fx, cure = ~ x1 + z1, lambda = fx$model$lambda)))),
               tolerance = 1e-6)
})

test_that("anova() refits nested fits at the smoothing weight of the largest", {
  f0 <- update(fm, . ~ x1 | z1)
  skip_if(isTRUE(all.equal(f0$model$lambda, fm$model$lambda)), "the two fits chose the same lambda")
  expect_message(a <- anova(f0, fm), "f0 refitted at the smoothing weight of fm")
  b <- anova(update(f0, lambda = fm$model$lambda), fm)
  expect_equal(a$Chisq, b$Chisq, tolerance = 1e-6)
  expect_warning(anova(f0, fm, refit = FALSE), "different smoothing weights")
})

test_that("an unknown parameter name is answered with the names that exist", {
  expect_error(confint(fm, "x1"),
               "unknown parameter 'x1' \\(did you mean 'cure:x1' or 'hazard:x1'\\?\\); the parameters are 'cure:\\(Intercept\\)'.*'spline1' to 'spline")
  expect_error(confint(fm, "sigma", method = "Wald"), "'sigma' \\(did you mean 'log\\(sigma\\)'\\?\\)")
  expect_error(tovald_boot(fm, R = 2, profile = "z1"), "'profile': unknown parameter 'z1' \\(did you mean 'cure:z1' or 'hazard:z1'")
})
