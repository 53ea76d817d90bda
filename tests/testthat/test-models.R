# The model without a cure fraction, frequency weights and counts,
# offsets and parameters held at given values.

ns <- asNamespace("TOVALD")
quick <- tovald.control(multistart = FALSE)

# the largest absolute difference below tol
expect_close <- function(a, b, tol) expect_lt(max(abs(unlist(a) - unlist(b))), tol)

# ---- the kernel

kernel_fixture <- function(seed = 3) {
  set.seed(seed)
  m <- 12; n <- sample(2:5, m, replace = TRUE); id <- rep(seq_len(m), n); N <- length(id)
  d <- data.frame(id = id, x1 = rnorm(N), z1 = rnorm(m)[id], obs_time = runif(N, 0.3, 4),
                  w = sample(1:3, N, replace = TRUE))
  d$event <- as.numeric(runif(N) < 1 - exp(-0.4 * d$obs_time * exp(0.5 * d$x1)))
  mod <- model_of(event ~ x1 | z1, d, cure = "intercept")
  th <- ns$start_values(mod)
  th[mod$ix$logsigma] <- log(0.7)
  list(d = d, mod = mod, theta = th, quad = ns$fixed_quad(15))
}

keval <- function(data, idx, th, quad, r = 0.5)
  TOVALDengine::kernel_eval(th, r, data, idx, ns$kernel_rule(quad), level = 2L)

test_that("the kernel with weights of 1 and no offsets gives identical results to the kernel without them", {
  k <- kernel_fixture()
  data <- ns$kernel_data(k$mod); idx <- ns$kernel_index(k$mod$ix)
  plain <- keval(data, idx, k$theta, k$quad)
  ones <- keval(c(data, list(weight = rep(1, k$mod$N), offset_cure = rep(0, k$mod$N),
                             offset_hazard = rep(0, k$mod$N))), idx, k$theta, k$quad)
  expect_identical(ones, plain)
  expect_identical(TOVALDengine::kernel_modes(k$theta, 0.5, c(data, list(weight = rep(1, k$mod$N))), idx),
                   TOVALDengine::kernel_modes(k$theta, 0.5, data, idx))
})

test_that("a weight w counts a subject w times within its cluster: the kernel equals the expanded rows", {
  k <- kernel_fixture()
  mod <- k$mod
  data <- ns$kernel_data(mod); idx <- ns$kernel_index(mod$ix)
  w <- k$d$w[mod$ord]
  # every subject repeated w times next to itself, in its own cluster
  rows <- rep(seq_len(mod$N), w)
  ex <- list(xc = data$xc[rows, , drop = FALSE], xh = data$xh[rows, , drop = FALSE],
             basis = data$basis[rows, , drop = FALSE], delta = data$delta[rows],
             start = as.integer(c(0, cumsum(tabulate(mod$cid[rows], mod$m)))))
  a <- keval(c(data, list(weight = as.double(w))), idx, k$theta, k$quad)
  b <- keval(ex, idx, k$theta, k$quad)
  expect_equal(a$ll, b$ll, tolerance = 1e-12)
  expect_equal(a$score, b$score, tolerance = 1e-10)
  expect_equal(a$hess, b$hess, tolerance = 1e-10)
  expect_equal(a$hess_complete, b$hess_complete, tolerance = 1e-10)
})

test_that("offsets add to the linear predictors, and no cure intercept is a cure probability of 0", {
  k <- kernel_fixture()
  mod <- k$mod
  data <- ns$kernel_data(mod); idx <- ns$kernel_index(mod$ix)
  ix <- mod$ix
  bx <- ix$betax[1]
  th0 <- k$theta; th0[bx] <- 0
  th1 <- k$theta; th1[bx] <- 0.8
  off <- c(list(offset_hazard = 0.8 * data$xh[, 1]), data)
  expect_equal(keval(off, idx, th0, k$quad)$ll, keval(data, idx, th1, k$quad)$ll, tolerance = 1e-13)
  tc <- k$theta; tc[ix$alpha[1]] <- 0.3
  expect_equal(keval(c(data, list(offset_cure = rep(0.3, mod$N))), idx, k$theta - replace(0 * k$theta, ix$alpha[1], k$theta[ix$alpha[1]]), k$quad)$ll,
               keval(data, idx, tc, k$quad)$ll, tolerance = 1e-13)
  # without a cure intercept: the limit of a cure intercept of -40
  far <- k$theta; far[ix$alpha[1]] <- -40
  none <- idx; none$cure0 <- integer(0)
  a <- keval(data, none, far, k$quad); b <- keval(data, idx, far, k$quad)
  expect_equal(a$ll, b$ll, tolerance = 1e-12)
  keep <- -ix$alpha
  expect_equal(a$score[keep], b$score[keep], tolerance = 1e-10)
  expect_equal(a$hess[keep, keep], b$hess[keep, keep], tolerance = 1e-10)
  expect_equal(a$score[ix$alpha], 0)
  expect_error(TOVALDengine::kernel_eval(far, 0.5, c(data[names(data) != "xc"], list(xc = data$xh)), none,
                                         ns$kernel_rule(k$quad)), "no cure covariates")
  expect_error(keval(c(data, list(weight = rep(-1, mod$N))), idx, far, k$quad), "'weight' must be positive")
  expect_error(keval(c(data, list(offset_hazard = rep(NA_real_, mod$N))), idx, far, k$quad), "must be finite")
})

# ---- cure = "none"

nocure_data <- function(m = 150, n = 6, seed = 11) {
  set.seed(seed)
  id <- rep(seq_len(m), each = n); N <- m * n
  d <- data.frame(id = id, x1 = rnorm(N), z1 = rnorm(m)[id], obs_time = sample(1:6, N, replace = TRUE))
  u <- rnorm(m, 0, 0.8)[id]
  # no one cured; cumulative baseline 0.08 t^1.3
  d$event <- as.numeric(runif(N) < 1 - exp(-0.08 * d$obs_time^1.3 * exp(0.6 * d$x1 - 0.4 * d$z1 + u)))
  d
}

test_that("cure = \"none\" is the cure model with the cure probability forced to 0", {
  d <- nocure_data()
  tight <- tovald.control(multistart = FALSE, tol = 1e-12, gtol = 1e-8)
  fn <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = "none", lambda = 1, control = tight)
  expect_false(any(grepl("^cure:", names(coef(fn)))))
  expect_true(fn$converged)
  # no cure fraction to separate from the baseline's tail
  expect_null(fn$followup)
  # the cure model at a cure intercept of -40 (pi = 4e-18) and the estimates of the fit without cure
  fc <- suppressMessages(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = "intercept", lambda = 1,
               fixed = c("cure:(Intercept)" = -40), control = tight))
  expect_close(logLik(fc), logLik(fn), 1e-8)
  expect_equal(coef(fc)[names(coef(fn))], coef(fn), tolerance = 1e-4)
  expect_equal(unname(fc$fixed), -40)
  mod <- ns$optimiser_model(fc)
  th <- ns$optimiser_theta(fc)
  th[mod$ix$alpha] <- -40
  th[-mod$ix$alpha] <- ns$optimiser_theta(fn)
  s <- ns$optim_state(mod, 0, engine = ns$engine_open(mod))
  ll_c <- ns$eval_fit(s, th, ns$fixed_quad(20))$loglik + ns$penalty_value(th, mod, 1)
  expect_close(ll_c, logLik(fn), 1e-8)
  # the methods
  expect_output(print(fn), "Cure: none")
  expect_output(print(summary(fn)), "Cure part: none")
  expect_equal(unname(predict(fn, d[1:3, ], type = "cure")), rep(0, 3))
  pp <- predict(fn, d[1:3, ], type = "population", times = 3, se.fit = TRUE)
  ps <- predict(fn, d[1:3, ], type = "susceptible", times = 3, se.fit = TRUE)
  expect_equal(pp$fit, ps$fit)
  expect_true(all(pp$se.fit > 0))
  ci <- confint(fn, method = "Wald")
  # the default rows: every parameter but the spline coefficients
  expect_identical(rownames(ci), grep("^spline", names(coef(fn)), value = TRUE, invert = TRUE))
  expect_equal(sum(fitted(fn)), sum(d$event), tolerance = 0.05)
  pdf(NULL); on.exit(grDevices::dev.off())
  expect_silent(plot(fn, which = "marginal"))
  b <- tovald_boot(fn, R = 2, seed = 1, progress = FALSE)
  expect_identical(colnames(b$t), names(coef(fn)))
})

test_that("the test of a cure fraction refers the likelihood ratio to the 50:50 mixture of chi2_0 and chi2_1", {
  d <- nocure_data(m = 60)
  fn <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = "none", lambda = 1, control = quick)
  fc <- suppressMessages(update(fn, cure = "intercept"))
  a <- anova(fn, fc)
  lr <- 2 * (as.numeric(logLik(fc)) - as.numeric(logLik(fn)))
  expect_equal(a$Df[2], 1)
  expect_equal(a$Chisq[2], lr)
  expect_equal(a[["Pr(>Chisq)"]][2], if (lr > 0) 0.5 * pchisq(lr, 1, lower.tail = FALSE) else 1)
  expect_match(paste(attr(a, "heading"), collapse = ""), "50:50 mixture")
  # cure covariates: the mixture of chi2_1 and chi2_2, said to be approximate
  fx <- suppressMessages(update(fn, cure = ~ x1))
  ax <- anova(fn, fx)
  x <- max(ax$Chisq[2], 0)
  expect_equal(ax[["Pr(>Chisq)"]][2], 0.5 * pchisq(x, 1, lower.tail = FALSE) + 0.5 * pchisq(x, 2, lower.tail = FALSE))
  expect_match(paste(attr(ax, "heading"), collapse = ""), "approximation")
  # every subject with the event: refused with a cure fraction, fitted without one
  d2 <- d; d2$event <- 1
  expect_error(tovald(event ~ x1 | z1, d2, time = obs_time, cluster = id), "cure = \"none\"")
})

test_that("cure = \"none\" with r = 0 agrees with glmer's cloglog fit with a step baseline", {
  skip_if_not_installed("lme4")
  d <- nocure_data(m = 250)
  fn <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = "none", control = quick)
  # the baseline as a factor of the observation times: log Lambda0 at each
  g <- suppressWarnings(lme4::glmer(event ~ 0 + factor(obs_time) + x1 + z1 + (1 | id), data = d,
                                    family = binomial("cloglog"), nAGQ = 20))
  fe <- lme4::fixef(g)
  se <- sqrt(diag(as.matrix(vcov(g))))
  cf <- coef(fn)
  # the same model up to the baseline's form (a spline against a step at
  # each of the 6 times) and the weak priors: within a tenth of an SE
  expect_lt(abs(cf[["hazard:x1"]] - fe[["x1"]]), 0.1 * se[["x1"]])
  expect_lt(abs(cf[["hazard:z1"]] - fe[["z1"]]), 0.1 * se[["z1"]])
  expect_equal(exp(cf[["log(sigma)"]]), as.data.frame(lme4::VarCorr(g))$sdcor, tolerance = 0.05)
  # the smooth baseline against the step at each time: within 2 SEs of the step
  L0 <- ns$baseline_cumhaz(fn, 1:6)
  expect_true(all(abs(log(L0) - fe[1:6]) < 2 * se[1:6]))
  # and both near the truth
  expect_equal(cf[["hazard:x1"]], 0.6, tolerance = 0.15)
})

# ---- counts and weights

sero_data <- function(m = 30, seed = 5) {
  set.seed(seed)
  ages <- c(2, 5, 8, 12, 17, 25, 35, 50)
  v <- data.frame(village = seq_len(m), urban = rbinom(m, 1, 0.4), u = rnorm(m, 0, 0.6))
  ind <- v[rep(seq_len(m), each = 60), ]
  ind$age <- sample(ages, nrow(ind), replace = TRUE)
  ind$sex <- rbinom(nrow(ind), 1, 0.5)
  # 20% never infected; infection by age with hazard 0.04 exp(0.3 sex - 0.5 urban + u)
  p <- 0.8 * (1 - exp(-0.04 * ind$age * exp(0.3 * ind$sex - 0.5 * ind$urban + ind$u)))
  ind$pos <- as.numeric(runif(nrow(ind)) < p)
  agg <- aggregate(cbind(pos, n = 1) ~ village + urban + age + sex, data = ind, FUN = sum)
  agg$neg <- agg$n - agg$pos
  # rows shuffled within villages, the villages in the order of the individual rows
  agg <- agg[order(agg$village, runif(nrow(agg))), ]
  list(counts = agg, rows = ind[, c("village", "urban", "age", "sex", "pos")])
}

test_that("counts by age group give the fit of the expanded rows", {
  s <- sero_data()
  # the smoothing weight chosen from the data alike (to the 1% the search
  # settles to), and at a given weight the same maximum
  ch <- suppressMessages(tovald(cbind(pos, neg) ~ sex | urban, s$counts, time = age, cluster = village))
  expect_equal(ch$model$lambda, suppressMessages(tovald(pos ~ sex | urban, s$rows, time = age, cluster = village))$model$lambda,
               tolerance = 0.01)
  ctl <- tovald.control(tol = 1e-11, gtol = 1e-7)
  fc <- suppressMessages(tovald(cbind(pos, neg) ~ sex | urban, s$counts, time = age, cluster = village, control = ctl,
               lambda = ch$model$lambda))
  fr <- suppressMessages(tovald(pos ~ sex | urban, s$rows, time = age, cluster = village, control = ctl, lambda = ch$model$lambda))
  expect_close(logLik(fc), logLik(fr), 1e-8)
  expect_identical(names(coef(fc)), names(coef(fr)))
  expect_close(coef(fc), coef(fr), 1e-8)
  expect_equal(vcov(fc), vcov(fr), tolerance = 1e-6)
  expect_equal(nobs(fc), nrow(s$rows))
  expect_equal(fc$followup[c("estimate", "se", "npmle", "flat_from", "flat_n")],
               fr$followup[c("estimate", "se", "npmle", "flat_from", "flat_n")], tolerance = 1e-6)
  expect_equal(attr(logLik(fc), "df"), attr(logLik(fr), "df"), tolerance = 1e-6)
  expect_equal(AIC(fc), AIC(fr), tolerance = 1e-8)
  expect_equal(BIC(fc), BIC(fr), tolerance = 1e-8)
  expect_output(print(fc), sprintf("%d subjects in 30 clusters, %d events", nrow(s$rows), sum(s$rows$pos)))
  # the same counts as frequency weights of rows with an event indicator
  w <- rbind(transform(s$counts, y = 1, w = pos), transform(s$counts, y = 0, w = neg))
  fw <- suppressMessages(tovald(y ~ sex | urban, w[w$w > 0, ], time = age, cluster = village, weights = w, control = ctl,
               lambda = ch$model$lambda))
  expect_close(coef(fw), coef(fr), 1e-8)
  # predictions of new data, the fitted probabilities and the nonparametric estimate
  nd <- data.frame(sex = 0:1, urban = c(1, 0))
  expect_equal(predict(fc, nd, type = "population", times = c(5, 20), se.fit = TRUE),
               predict(fr, nd, type = "population", times = c(5, 20), se.fit = TRUE), tolerance = 1e-6)
  fit_w <- fitted(fc)
  expect_equal(sum(fit_w * fc$model$weight[order(fc$model$ord)]), sum(fitted(fr)), tolerance = 1e-6)
  expect_match(names(fit_w)[1], ":(events|non-events)$")
  e1 <- current_status_npmle(fc$model$time, fc$model$delta, weights = fc$model$weight)
  e2 <- current_status_npmle(s$rows$age, s$rows$pos)
  expect_equal(e1[c("time", "n", "events", "estimate", "lower", "upper")],
               e2[c("time", "n", "events", "estimate", "lower", "upper")])
  pdf(NULL); on.exit(grDevices::dev.off())
  m1 <- plot(fc, which = "marginal"); m2 <- plot(fr, which = "marginal")
  expect_equal(m1, m2, tolerance = 1e-6)
  expect_equal(plot_calibration(fc, groups = 4)[c("n", "events", "predicted")],
               plot_calibration(fr, groups = 4)[c("n", "events", "predicted")], tolerance = 1e-6)
  # the cluster bootstrap resamples villages with their counts
  b1 <- tovald_boot(fc, R = 2, seed = 3, progress = FALSE)
  b2 <- tovald_boot(fr, R = 2, seed = 3, progress = FALSE)
  expect_equal(b1$t, b2$t, tolerance = 1e-5)
  expect_error(tovald_boot(fc, R = 2, type = "parametric", progress = FALSE), "cluster bootstrap")
  expect_error(simulate(fc), "one per row of the data")
})

test_that("weights of 1 give the fit without weights", {
  d <- nocure_data(m = 40)
  f0 <- suppressMessages(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, lambda = 1, control = quick))
  f1 <- suppressMessages(update(f0, weights = rep(1, nrow(d))))
  expect_equal(coef(f1), coef(f0), tolerance = 1e-10)
  expect_equal(logLik(f1), logLik(f0), tolerance = 1e-10)
})

# ---- offsets and fixed parameters

test_that("an offset of a known effect gives back the fit with that coefficient fixed", {
  d <- tovald_example
  d$oh <- 0.4 * d$x1
  d$oc <- -0.3 * d$z1
  # without the Cauchy terms, which act on the centred covariates (with a
  # held coefficient the centring of its covariate moves the cure
  # intercept the prior sees)
  ctl <- tovald.control(multistart = FALSE, tol = 1e-12, gtol = 1e-8)
  ff <- suppressMessages(tovald(event ~ x1 + x2 | z1, d, time = obs_time, cluster = id, lambda = 1, control = ctl,
                                fixed = c("hazard:x1" = 0.4, "cure:z1" = -0.3), cauchy = FALSE))
  fo <- suppressMessages(tovald(event ~ x2 + offset(oh) | z1, d, time = obs_time, cluster = id, lambda = 1, control = ctl,
                                cure = ~ x1 + x2 + offset(oc), cauchy = FALSE))
  expect_close(logLik(fo), logLik(ff), 1e-8)
  common <- names(coef(fo))
  expect_close(coef(ff)[common], coef(fo), 1e-6)
  expect_equal(coef(ff)[["hazard:x1"]], 0.4)
  expect_equal(coef(ff)[["cure:z1"]], -0.3)
  expect_equal(attr(logLik(ff), "df"), attr(logLik(fo), "df"), tolerance = 1e-4)
  # held parameters: no standard error, not counted as estimated
  sm <- summary(ff)
  expect_true(is.na(sm$coefficients["hazard:x1", "Std. Error"]))
  expect_true(is.na(sm$coefficients["cure:z1", "Std. Error"]))
  expect_equal(unname(vcov(ff)["hazard:x1", ]), rep(0, ncol(vcov(ff))))
  expect_output(print(sm), "Held at given values")
  # the offsets of new data
  nd <- d[1:4, ]
  expect_equal(predict(fo, nd, type = "population", times = 2), predict(ff, nd, type = "population", times = 2),
               tolerance = 1e-4)
  expect_equal(predict(fo, nd, type = "cure"), predict(ff, nd, type = "cure"), tolerance = 1e-4)
  expect_error(predict(fo, nd[, names(nd) != "oh"], type = "cure"), "'oh'")
  expect_equal(residuals(fo), residuals(ff), tolerance = 1e-4)
  # anova against the free fit: Df counts the freed parameters
  free <- suppressMessages(update(ff, fixed = NULL))
  a <- anova(ff, free)
  expect_equal(a$Df[2], 2)
  expect_equal(a$npar, c(length(coef(free)) - 2, length(coef(free))))
  # a profile of a free parameter keeps the held ones
  pr <- confint(ff, c("hazard:x2", "cure:(Intercept)"), method = "profile")
  expect_true(all(is.finite(pr)))
  expect_true(all(pr[, 1] < coef(ff)[rownames(pr)] & coef(ff)[rownames(pr)] < pr[, 2]))
  expect_true(all(is.na(suppressMessages(confint(ff, "hazard:x1", method = "profile")))))
  # a refit from the fit's frame (the bootstrap) holds them too
  b <- tovald_boot(ff, R = 2, seed = 2, progress = FALSE)
  expect_equal(unname(b$t[, "hazard:x1"]), c(0.4, 0.4))
})

test_that("fixed parameters are named as the fit names them", {
  d <- tovald_example
  e <- error_of(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, fixed = c(x1 = 0)))
  expect_match(conditionMessage(e), "'x1' is not a parameter of the model; the parameters are 'cure:\\(Intercept\\)', 'cure:x1'")
  expect_match(conditionMessage(e), "'hazard:x1'")
  expect_error(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, fixed = 0), "named numeric vector")
  expect_error(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, fixed = c("hazard:x1" = NA)), "finite")
  # the cure intercept and log(sigma) can be held too
  f <- suppressMessages(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, lambda = 1, control = quick,
                               fixed = c("cure:(Intercept)" = -1, "log(sigma)" = log(0.5))))
  expect_equal(coef(f)[c("cure:(Intercept)", "log(sigma)")], c("cure:(Intercept)" = -1, "log(sigma)" = log(0.5)))
  expect_true(f$converged)
  # with r estimated: its standard error from the free parameters (a grid
  # whose ends are not the estimate: r at an end of its grid has none)
  fr <- suppressMessages(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, lambda = 1, control = quick,
                                r = c(0, 0.25, 0.5, 1), fixed = c("hazard:x1" = 0.2)))
  expect_true(is.finite(fr$r_se))
  expect_equal(unname(diag(vcov(fr))["hazard:x1"]), 0)
  expect_true(all(diag(vcov(fr))[-match("hazard:x1", names(coef(fr)))] > 0))
})
