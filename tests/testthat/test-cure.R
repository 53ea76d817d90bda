# Cure formulas with covariates of their own: a cure covariate outside the
# hazard formula is the full model with its hazard coefficient at 0; the
# likelihood against direct integration; factors, new data, missing values,
# aliasing, update(), the bootstrap.

ns <- asNamespace("TOVALD")
d <- tovald_simulate(m = 50, sizes = 2:6, seed = 71)
set.seed(9)
d$x3 <- stats::rnorm(nrow(d))
d$g <- factor(sample(c("a", "b", "c"), nrow(d), replace = TRUE))
quick <- tovald.control(multistart = FALSE)
fit_q <- function(f, ...) tovald(f, d, time = obs_time, cluster = id, lambda = 1, control = quick, ...)
fc <- fit_q(event ~ x1 | z1, cure = ~ x3)

# The marginal log-likelihood of a fit of event ~ x1 | z1 with cure = ~ x3,
# written out from the model: cure probability plogis(a0 + a3 x3), survival
# of a susceptible exp(-Lambda0(t) exp(b1 x1 + bz z1 + sigma u)), each
# cluster's integral over u ~ N(0, 1) by stats::integrate.
direct_loglik <- function(fit, d) {
  cf <- coef(fit)
  L0 <- drop(ns$spline_basis(d$obs_time, fit$model$basis_spec) %*% exp(cf[grep("^spline", names(cf))]))
  pi_ <- plogis(cf[["cure:(Intercept)"]] + cf[["cure:x3"]] * d$x3)
  eta <- cf[["hazard:x1"]] * d$x1 + cf[["hazard:z1"]] * d$z1
  sg <- exp(cf[["log(sigma)"]])
  sum(vapply(split(seq_len(nrow(d)), d$id), function(i) {
    f <- function(u) vapply(u, function(b) {
      S <- exp(-L0[i] * exp(eta[i] + sg * b))
      prod(ifelse(d$event[i] == 1, (1 - pi_[i]) * (1 - S), pi_[i] + (1 - pi_[i]) * S))
    }, 0) * stats::dnorm(u)
    log(stats::integrate(f, -Inf, Inf, rel.tol = 1e-10)$value)
  }, 0))
}

test_that("a cure covariate outside the hazard formula is the full model with its hazard coefficient at 0", {
  expect_identical(names(coef(fc))[1:4], c("cure:(Intercept)", "cure:x3", "hazard:x1", "hazard:z1"))
  expect_equal(fc$loglik_unpenalised, direct_loglik(fc, d), tolerance = 1e-7)
  # the full model (x3 in both parts) maximised with hazard:x3 held at 0, on
  # the optimiser's scale and from a point away from the estimates, reaches
  # the fit's maximum
  full <- fit_q(event ~ x1 + x3 | z1, cure = ~ x3)
  mod <- ns$optimiser_model(full)
  th <- stats::setNames(numeric(length(coef(full))), names(coef(full)))
  th[names(coef(fc))] <- ns$optimiser_theta(fc)
  fixed <- names(th) == "hazard:x3"
  fr <- ns$fit_r(optim_at(mod, 0, 20L, FALSE, quick, th + ifelse(fixed, 0, 0.2), fixed = fixed,
                          lambda = fc$model$lambda))
  expect_true(fr$result$converged)
  expect_equal(fr$result$loglik, fc$loglik, tolerance = 1e-8)
  expect_equal(ns$user_theta(full, fr$state$theta)[names(th) %in% names(coef(fc))], unname(coef(fc)),
               tolerance = 1e-4)
  # nested models: one degree of freedom between them
  a <- anova(fc, full)
  expect_equal(a$Df[2], 1)
  expect_gte(full$loglik, fc$loglik - 1e-8)
})

test_that("predict() takes the cure covariates from new data, the fit's data by default", {
  cf <- coef(fc)
  nd <- data.frame(x1 = c(0, 1), z1 = c(0.5, -1), x3 = c(-1, 2))
  pc <- predict(fc, nd, type = "cure", se.fit = TRUE)
  expect_equal(pc$fit, plogis(cf[["cure:(Intercept)"]] + cf[["cure:x3"]] * nd$x3), ignore_attr = TRUE)
  # the delta method by hand: gradient (pi (1 - pi)) (1, x3)
  G <- pc$fit * (1 - pc$fit) * cbind(1, nd$x3)
  V <- vcov(fc)[c("cure:(Intercept)", "cure:x3"), c("cure:(Intercept)", "cure:x3")]
  expect_equal(pc$se.fit, sqrt(rowSums((G %*% V) * G)), ignore_attr = TRUE)
  S <- predict(fc, nd, type = "susceptible", times = c(1, 3))
  expect_equal(predict(fc, nd, type = "population", times = c(1, 3)), pc$fit + (1 - pc$fit) * S)
  expect_equal(predict(fc, type = "cure"), predict(fc, d, type = "cure"))
  expect_equal(augment(fc, newdata = data.frame(nd, obs_time = 2))$.cure, pc$fit, ignore_attr = TRUE)
  expect_error(predict(fc, nd[, c("x1", "z1")], type = "cure"), "'newdata' lacks column 'x3'")
})

test_that("a factor of the cure part alone gets its levels and contrasts at prediction", {
  f <- fit_q(event ~ x1 | z1, cure = ~ g + x1)
  cf <- coef(f)
  expect_identical(grep("^cure:", names(cf), value = TRUE), c("cure:(Intercept)", "cure:gb", "cure:gc", "cure:x1"))
  expect_false("hazard:gb" %in% names(cf))
  nd <- data.frame(x1 = 0, z1 = 0, g = c("c", "a"))
  expect_equal(predict(f, nd, type = "cure"),
               plogis(cf[["cure:(Intercept)"]] + c(cf[["cure:gc"]], 0)), ignore_attr = TRUE)
  expect_error(predict(f, transform(nd, g = c("c", "z")), type = "cure"), "new level")
  expect_identical(all.vars(formula(f, part = "cure")), c("g", "x1"))
  expect_identical(attr(attr(terms(f), "cure"), "term.labels"), c("g", "x1"))
  expect_true("g" %in% names(model.frame(f)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(f, which = "cure"))
})

test_that("a '.' in the cure formula stands for the old cure part in update(), for the formula's covariates in tovald()", {
  f3 <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = ~ x3, lambda = 1, control = quick)
  a <- update(f3, cure = ~ . + g)
  expect_identical(all.vars(formula(a, part = "cure")), c("x3", "g"))
  expect_equal(coef(a), coef(fit_q(event ~ x1 | z1, cure = ~ x3 + g)), tolerance = 1e-8)
  # from the default cure part, every covariate of the formula
  full <- update(f3, cure = "covariates")
  expect_identical(names(coef(update(full, cure = ~ . - z1)))[1:3],
                   c("cure:(Intercept)", "cure:x1", "hazard:x1"))
  e <- fit_q(event ~ x1 | z1, cure = ~ . + x3)
  expect_identical(deparse1(e$cure), "~x1 + z1 + x3")
  expect_equal(coef(e), coef(fit_q(event ~ x1 | z1, cure = ~ x1 + z1 + x3)), tolerance = 1e-8)
})

test_that("missing, absent and aliased cure covariates", {
  dn <- d
  dn$x3[c(2, 7, 11)] <- NA
  expect_message(f <- tovald(event ~ x1 | z1, dn, time = obs_time, cluster = id, cure = ~ x3, lambda = 1,
                             control = quick), "3 rows with missing values dropped")
  expect_equal(nobs(f), nrow(d) - 3L)
  cases <- list(
    list(quote(fit_q(event ~ x1 | z1, cure = ~ x9)), "'cure': the cure covariate 'x9' is not found in 'data'"),
    list(quote(fit_q(event ~ x1 | z1, cure = ~ x3 + x9 + x8)), "cure covariates 'x9', 'x8' are not found"),
    list(quote(fit_q(event ~ x1 + x7 | z1, cure = ~ x9)), "^columns 'x7', 'x9' not found in 'data'")
  )
  for (cs in cases) expect_match(conditionMessage(error_of(eval(cs[[1]]))), cs[[2]], info = deparse(cs[[1]]))
  da <- transform(d, x4 = 2 * x3 + 1)
  expect_message(fa <- tovald(event ~ x1 | z1, da, time = obs_time, cluster = id, cure = ~ x3 + x4,
                              lambda = 1, control = quick),
                 "in the cure part, 'x4' = 1 \\+ 2 \\* x3")
  expect_true(is.na(coef(fa)[["cure:x4"]]))
  expect_identical(fa$aliased$cure, "x4")
  expect_output(print(fa), "Not estimable .*: x4 \\(cure part\\)")
  expect_equal(coef(fa)[names(coef(fc))], coef(fc), tolerance = 1e-6)
})

test_that("the bootstrap resamples the cure covariates with the clusters", {
  b <- tovald_boot(fc, R = 3, seed = 1, progress = FALSE)
  expect_true(all(is.finite(b$t[, "cure:x3"])))
  expect_true(all(b$t[, "cure:x3"] != coef(fc)[["cure:x3"]]))
})
