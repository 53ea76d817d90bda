# Fitting: recovery of known parameters, monotone EM, methods against hand
# computation.

strong <- function() {
  tovald_simulate(m = 250, sizes = 6:10, r = 0, sigma = 0.6, p = 1, q = 1,
                  cure = c(-0.5, 1, -0.8), hazard = c(0.8, -0.6), seed = 99)
}

test_that("the fit recovers the parameters of a strong-signal data set", {
  d <- strong()
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id")
  tr <- attr(d, "truth")
  truth <- c(tr$cure, tr$hazard, log(tr$sigma))
  est <- coef(fit)[1:6]
  se <- sqrt(diag(vcov(fit)))[1:6]
  expect_true(fit$converged)
  expect_true(all(abs(est - truth) < 4 * se))
  expect_lt(max(abs(fit$score)), 1e-2)
})

test_that("the penalised marginal log-likelihood never decreases over EM iterations", {
  d <- tovald_simulate(m = 40, sizes = 2:6, seed = 7)
  # from the default start at a given smoothing weight (with lambda chosen
  # in the fit the objective itself moves between steps; the fits of a
  # multi-start begin with Newton steps from screened points)
  fit <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, lambda = 1,
                control = tovald.control(em.maxit = 25, se = FALSE, multistart = FALSE))
  h <- fit$history
  # EM-gradient steps until convergence, each one increasing the objective
  expect_gte(fit$iterations[["EM"]], length(h) - 1L)
  expect_gte(length(h), 8L)
  expect_true(all(diff(h) > -1e-8))
  expect_true(fit$converged)
})

test_that("coef, predict, logLik and friends agree with hand computation", {
  d <- tovald_simulate(m = 30, sizes = 2:6, r = 1, seed = 8)
  fit <- tovald(event ~ x1 + x2 | z1 + z2, d, time = "obs_time", cluster = "id", r = 1)
  cf <- coef(fit)
  expect_named(cf[1:5], paste0("cure:", c("(Intercept)", "x1", "x2", "z1", "z2")))
  nd <- data.frame(x1 = c(0, 1.5), x2 = c(1, 0), z1 = c(-0.5, 2), z2 = c(0, 1))
  w <- cbind(1, as.matrix(nd))
  pi_hand <- plogis(drop(w %*% cf[1:5]))
  expect_equal(predict(fit, nd, type = "cure"), unname(pi_hand), ignore_attr = TRUE)
  tt <- c(0.5, 2, 4)
  L0 <- drop(TOVALD:::spline_basis(tt, fit$model$basis_spec) %*% exp(cf[grep("^spline", names(cf))]))
  eta <- drop(as.matrix(nd) %*% cf[6:9])
  S_hand <- (1 + outer(exp(eta), L0))^(-1)
  expect_equal(unname(predict(fit, nd, type = "susceptible", times = tt)), S_hand)
  expect_equal(unname(predict(fit, nd, type = "population", times = tt)), pi_hand + (1 - pi_hand) * S_hand)
  ll <- logLik(fit)
  # df: the effective degrees of freedom of the penalised fit (fewer than the
  # parameters; checked against a finite-difference information in test-front.R)
  expect_true(attr(ll, "df") > 1 && attr(ll, "df") < length(cf))
  expect_equal(nobs(fit), nrow(d))
  ci <- confint(fit, "hazard:x1", method = "Wald")
  expect_equal(unname(ci[1, ]), unname(cf["hazard:x1"] + c(-1, 1) * qnorm(0.975) * sqrt(vcov(fit)["hazard:x1", "hazard:x1"])))
  expect_output(print(summary(fit)), "Cure part")
  expect_output(print(fit), "Random-effect sd")
})

test_that("cure = 'intercept', a grid of r, and both quadratures work", {
  d <- tovald_simulate(m = 40, sizes = 2:6, seed = 9)
  f1 <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", cure = "intercept", r = c(0, 1), control = tovald.control(se = FALSE))
  expect_equal(length(coef(f1)), 1 + 2 + 1 + f1$model$K)
  expect_equal(sum(f1$profile$grid), 2L)
  expect_equal(f1$r, f1$profile$r[which.max(f1$profile$penalised_logLik)])
  fa <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = TRUE, control = tovald.control(se = FALSE))
  ff <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, control = tovald.control(se = FALSE))
  expect_equal(fa$loglik, ff$loglik, tolerance = 1e-4)
  expect_lt(ff$quad_check, 1e-3)
})

test_that("factors and interactions expand as in model.matrix, and predict takes their levels", {
  d <- tovald_simulate(m = 30, sizes = 2:6, seed = 21)
  d$grp <- factor(rep_len(c("a", "b", "c"), nrow(d)))
  d$region <- factor(c("north", "south")[(d$id %% 2) + 1])
  f <- tovald(event ~ x1 * grp | z1 + region, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
  expect_true(all(c("hazard:grpb", "hazard:x1:grpc", "cure:regionsouth") %in% names(coef(f))))
  nd <- data.frame(x1 = 0.5, grp = "c", z1 = 0, region = "south")
  cf <- coef(f)
  eta_c <- cf["cure:(Intercept)"] + 0.5 * cf["cure:x1"] + cf["cure:grpc"] + 0.5 * cf["cure:x1:grpc"] +
    cf["cure:regionsouth"]
  expect_equal(predict(f, nd, type = "cure"), unname(plogis(eta_c)), ignore_attr = TRUE)
})

test_that("reaching maxit gives a warning, and the plots draw", {
  d <- tovald_simulate(m = 30, sizes = 2:6, seed = 22)
  expect_warning(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = tovald.control(maxit = 2, se = FALSE)), "maxit")
  fp <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = c(0, 1))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  expect_silent(plot(fp, which = c("baseline", "population", "profile")))
  grDevices::dev.off()
  expect_error(plot(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)), which = "profile"),
               "grid of r")
})
