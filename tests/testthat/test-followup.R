# Follow-up and the cure fraction: the fitted cure fraction, plateau and
# susceptibles' survival at the end of follow-up beside the nonparametric
# estimate; the note when the data do not separate a cure fraction from a
# late baseline; the zero-tail constraint.

ns <- asNamespace("TOVALD")

# Short follow-up: the susceptibles' baseline levels off (their survival at
# 0.55 for covariates 0) long before the end, and 5% are cured. The default
# fit gives most of the plateau to the baseline's flat tail.
flat <- tovald_simulate(m = 200, sizes = 4, p = 1, q = 1, cure = c(-3, 0.3, 0), hazard = c(0.4, 0),
                        sigma = 0.5, baseline = function(t) 0.6 * (1 - exp(-3 * t)),
                        obs_range = c(0.05, 4), seed = 1)
msgs <- character(0)
f_flat <- withCallingHandlers(tovald(event ~ x1 | z1, flat, time = "obs_time", cluster = "id", cure = "intercept"),
                              message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })

test_that("a flat tail is said not to separate a cure fraction from a late baseline", {
  fu <- f_flat$followup
  expect_false(fu$separated)
  expect_match(msgs, "the data do not separate a cure fraction from a late baseline", all = FALSE)
  e <- fu$estimate
  expect_gt(e[["susceptible"]], 0.3)
  expect_lt(e[["cure"]], e[["plateau"]] / 2)
  # the data's own plateau: the nonparametric estimate is flat over the
  # last stretch of follow-up, with many subjects in it, at about the
  # fitted plateau
  expect_gt(fu$flat_n, 100)
  expect_gt(e[["plateau"]], fu$npmle[["lower"]])
  expect_lt(e[["plateau"]], fu$npmle[["upper"]])
  out <- capture.output(print(summary(f_flat)))
  expect_match(out, "^Follow-up to obs_time = 3.986: cure fraction 0.1", all = FALSE)
  expect_match(out, "^Note: The data do not separate a cure fraction from a late baseline", all = FALSE)
  expect_identical(summary(f_flat)$followup, fu)
  # the flat tail's directions have negative observed curvature; the
  # effective df still counts each direction between 0 and 1 (the plain
  # trace gives -6.4 here)
  free <- sum(!is.na(diag(vcov(f_flat))) & diag(vcov(f_flat)) > 0)
  expect_gt(f_flat$edf, 0)
  expect_lte(f_flat$edf, free)
})

test_that("the follow-up values are the averages the predictions give, with delta-method SEs", {
  fu <- f_flat$followup
  tau <- max(flat$obs_time)
  expect_equal(fu$time, tau)
  pc <- predict(f_flat, type = "cure")
  ps <- predict(f_flat, type = "susceptible", times = tau, marginal = TRUE)[, 1]
  pp <- predict(f_flat, type = "population", times = tau, marginal = TRUE)[, 1]
  expect_equal(fu$estimate[["cure"]], mean(pc))
  expect_equal(fu$estimate[["plateau"]], mean(pp), tolerance = 1e-8)
  expect_equal(fu$estimate[["susceptible"]], sum((1 - pc) * ps) / sum(1 - pc), tolerance = 1e-8)
  # the plateau is the end of the marginal panel's fitted curve
  png(tf <- tempfile(fileext = ".png")); on.exit(unlink(tf))
  m <- plot(f_flat, which = "marginal", ngrid = 11)
  grDevices::dev.off()
  fitted <- m[m$curve == "fitted", ]
  expect_equal(1 - fitted$estimate[nrow(fitted)], fu$estimate[["plateau"]], tolerance = 1e-6)
  # with cure = "intercept" the cure fraction is plogis(a0): its SE is
  # dlogis(a0) SE(a0)
  a0 <- coef(f_flat)[["cure:(Intercept)"]]
  expect_equal(fu$se[["cure"]], stats::dlogis(a0) * sqrt(vcov(f_flat)[1, 1]), tolerance = 1e-5)
  # the gradient behind the SEs is that of central differences (here on a
  # fit with a cure covariate, r = 1)
  fx <- suppressMessages(tovald(event ~ x1 | z1, flat[1:400, ], time = "obs_time", cluster = "id", r = 1,
                                control = tovald.control(multistart = FALSE)))
  mod <- ns$with_basis(fx$model)
  th <- unname(coef(fx))
  fv <- ns$followup_values(th, mod, 1, tau)
  num <- vapply(seq_along(th), function(k) {
    e <- replace(numeric(length(th)), k, 1e-5)
    (ns$followup_values(th + e, mod, 1, tau)$estimate - ns$followup_values(th - e, mod, 1, tau)$estimate) / 2e-5
  }, numeric(3))
  expect_equal(unname(fv$grad), unname(num), tolerance = 1e-6)
  expect_equal(fx$followup$se, sqrt(rowSums((fv$grad %*% vcov(fx)) * fv$grad)))
  # the nonparametric level at the end is that of current_status_npmle()
  np <- current_status_npmle(flat$obs_time, flat$event)
  expect_equal(fu$npmle[["plateau"]], 1 - np$estimate[nrow(np)])
  expect_equal(fu$flat_from, np$time[np$block == np$block[nrow(np)]][1])
})

test_that("data followed until the baseline has risen are separated, and say nothing", {
  msgs <- character(0)
  f <- withCallingHandlers(tovald(event ~ x1 + x2 | z1 + z2, tovald_example, time = "obs_time", cluster = "id"),
                           message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
  expect_true(f$followup$separated)
  expect_false(any(grepl("do not separate", msgs)))
  expect_lt(f$followup$estimate[["susceptible"]], 0.3)
  expect_false(any(grepl("do not separate", capture.output(print(summary(f))))))
})

test_that("the zero-tail constraint holds the susceptibles' survival at 0 from the data's plateau on", {
  f0 <- suppressMessages(tovald(event ~ x1 | z1, flat, time = "obs_time", cluster = "id", cure = "intercept",
                                control = tovald.control(tail = "zero")))
  fu <- f0$followup
  tail <- f0$model$basis_spec$tail
  expect_equal(tail, f_flat$followup$flat_from)
  expect_equal(f0$model$basis_spec$boundary, c(0, tail))
  expect_true(all(f0$model$basis_spec$knots < tail))
  nd <- data.frame(x1 = c(-1, 0, 2), z1 = c(0, 1, -1))
  S <- predict(f0, nd, type = "susceptible", times = c(tail / 2, tail * 0.999, tail, 4))
  expect_true(all(S[1:2, 1:2] > 0.1) && all(S[, 1] >= S[, 2]))
  expect_true(all(S[, 3:4] == 0))
  # every subject seen from the start of the tail on without the event is
  # cured, so the cure fraction is the data's plateau there
  expect_true(fu$separated)
  expect_equal(fu$estimate[["susceptible"]], 0)
  late <- flat$obs_time >= tail
  expect_equal(fu$estimate[["cure"]], mean(1 - flat$event[late]), tolerance = 0.05)
  expect_gt(fu$estimate[["cure"]], fu$npmle[["lower"]])
  expect_lt(fu$estimate[["cure"]], fu$npmle[["upper"]])
  # the constraint holds for r > 0 as well (below 1e-30 at r = 1)
  f1 <- suppressMessages(tovald(event ~ x1 | z1, flat, time = "obs_time", cluster = "id", cure = "intercept",
                                r = 1, control = tovald.control(tail = "zero", multistart = FALSE)))
  expect_true(f1$converged)
  expect_true(all(predict(f1, nd, type = "susceptible", times = 4) < 1e-30))
  expect_equal(f1$followup$estimate[["cure"]], fu$estimate[["cure"]], tolerance = 0.02)
})

test_that("tail is checked, and a flat nonparametric estimate leaves no baseline to fit", {
  expect_error(tovald.control(tail = "none"), "'arg' should be one of")
  # events early only: the isotonic estimate is one level throughout
  tt <- 1:20; ev <- rep(c(1, 0), c(6, 14)); ev[c(10, 15)] <- 1
  expect_null(ns$npmle_flat_from(tt, c(1, rep(0, 19))))
  ctl <- tovald.control(tail = "zero")
  expect_error(ns$make_basis_spec(tt, NULL, ctl, event = rev(sort(ev))), "flat from the first observation time on")
  bs <- ns$make_basis_spec(tt, NULL, ctl, event = sort(ev))
  expect_equal(bs$tail, ns$npmle_flat_from(tt, sort(ev)))
  expect_error(ns$make_basis_spec(tt, c(5, bs$tail + 1), ctl, event = sort(ev)), "the start of the zero tail")
  # the free tail is the basis as before
  expect_null(ns$make_basis_spec(tt, NULL, tovald.control(), event = ev)$tail)
})

test_that("on many subjects the follow-up averages come from a sample of whole clusters", {
  ns <- asNamespace("TOVALD")
  f <- f_flat
  mod <- f$model
  th <- f$coefficients
  full <- ns$followup_check(th, mod, f$r, unname(f$vcov))
  # the threshold lowered so that this fit's 800 subjects are sampled
  part <- ns$followup_check(th, mod, f$r, unname(f$vcov), max_n = 300L)
  keep <- seq(1L, mod$m, by = ceiling(mod$N / 300L))
  by_hand <- ns$followup_values(th, ns$sub_model(mod, keep), f$r, full$time)$estimate
  expect_equal(part$estimate, by_hand, tolerance = 1e-12)
  expect_equal(part$npmle, full$npmle)
  expect_equal(part$estimate, full$estimate, tolerance = 0.05)
})
