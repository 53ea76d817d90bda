# Inference: the cluster sandwich, the cluster bootstrap, profile intervals.

small_fit <- function(seed = 3, m = 40, ...) {
  d <- tovald_simulate(m = m, sizes = 2:6, r = 0, sigma = 0.6, p = 1, q = 1,
                       cure = c(-0.5, 0.8, -0.5), hazard = c(0.7, -0.5), seed = seed)
  tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, ...)
}

# The per-cluster lists the compiled routines take, from a model's stacked
# arrays (subjects in cluster order).
routine_lists <- function(mo) {
  sp <- split(seq_len(mo$N), mo$cid)
  list(deltaF = lapply(sp, function(i) mo$delta[i]),
       xF = lapply(sp, function(i) mo$X[i, , drop = FALSE]),
       xF1 = lapply(sp, function(i) mo$X[i, 1]),
       basisF = lapply(sp, function(i) t(mo$B[i, , drop = FALSE])))
}

# Marginal log-likelihood of every cluster (log of its quadrature sum),
# written out from the compiled normalising constants of the fit's data.
cluster_logliks <- function(fit, theta) {
  mo <- TOVALD:::with_basis(fit$model)
  ix <- mo$ix
  L <- routine_lists(mo)
  drop(log(NormalConstant(gauss_hermite(fit$quad$H), theta[ix$betax], theta[ix$betaz],
                          theta[ix$alpha], theta[ix$logsigma], L$deltaF, mo$p, mo$q, mo$m,
                          mo$nvec, L$xF, mo$zmat, theta[ix$gamma], L$basisF, fit$r)))
}

test_that("the robust covariance is the sandwich of the clusters' scores", {
  fit <- small_fit()
  th <- unname(coef(fit))
  # the clusters' scores by central differences of their log-likelihoods
  S <- sapply(seq_along(th), function(k) {
    h <- 1e-5 * max(1, abs(th[k]))
    tp <- tm <- th
    tp[k] <- tp[k] + h; tm[k] <- tm[k] - h
    (cluster_logliks(fit, tp) - cluster_logliks(fit, tm)) / (2 * h)
  })
  expect_equal(unname(fit$score_clusters), S, tolerance = 1e-5)
  V <- vcov(fit)
  hand <- V %*% crossprod(S) %*% V
  expect_equal(unname(vcov(fit, type = "robust")), unname(hand), tolerance = 1e-5)
  expect_identical(dimnames(vcov(fit, type = "robust")), dimnames(V))
  # the sandwich and the model-based matrix estimate the same thing here
  # (roughly, with 40 clusters)
  ratio <- sqrt(diag(vcov(fit, type = "robust")) / diag(V))[1:5]
  expect_true(all(ratio > 1 / 3 & ratio < 3))
})

test_that("the cluster bootstrap is reproducible and independent of the number of workers", {
  fit <- small_fit(m = 30)
  b1 <- tovald_boot(fit, R = 4, seed = 11, workers = 1, progress = FALSE)
  b2 <- tovald_boot(fit, R = 4, seed = 11, workers = 2, progress = FALSE)
  expect_false(anyNA(b1$t))
  expect_identical(b1$t, b2$t)
  set.seed(5); b3 <- tovald_boot(fit, R = 2, progress = FALSE)
  set.seed(5); b4 <- tovald_boot(fit, R = 2, progress = FALSE, workers = 2)
  expect_identical(b3$t, b4$t)
  expect_false(isTRUE(all.equal(b1$t[1:2, ], b3$t)))
  # a seed leaves the session's stream where it was
  set.seed(9); u1 <- runif(1)
  set.seed(9); tovald_boot(fit, R = 1, seed = 2, progress = FALSE); u2 <- runif(1)
  expect_identical(u1, u2)
  # the intervals are the quantiles of the replicates
  # (four replicates are too few for the tails of 80%, and it says so)
  expect_warning(ci <- confint(fit, "hazard:x1", method = "boot", boot = b1, level = 0.8),
                 "only 4 bootstrap replicates converged")
  q <- quantile(b1$t[, "hazard:x1"], c(0.1, 0.9), names = FALSE)
  expect_equal(unname(ci[1, ]), q)
  cb <- suppressWarnings(confint(fit, "hazard:x1", method = "boot", boot = b1, level = 0.8, boot.type = "basic"))
  expect_equal(unname(cb[1, ]), 2 * coef(fit)[["hazard:x1"]] - rev(q))
})

test_that("printing a bootstrap gives its bias and standard errors over the replicates that converged", {
  # replicate 2 failed; the others give a: 1, 2 and b: 2, 5
  b <- structure(list(t = rbind(c(a = 1, b = 2), c(NA, NA), c(2, 5)), t0 = c(a = 1.5, b = 4), R = 3L,
                      seed = 7, failed = 1L), class = "tovald_boot")
  out <- capture.output(print(b))
  expect_match(out[1], "2 of 3 replicates converged (seed 7)", fixed = TRUE)
  # the standard error is the interquartile range (type 7) / 1.349: 0.5 /
  # 1.349 and 1.5 / 1.349; beside it the SD, 0.7071 and 2.1213
  expect_match(out, "std. error +SD$", all = FALSE)
  expect_match(out, "^a +1\\.5 +0\\.0 +0\\.3707 +0\\.7071$", all = FALSE)
  expect_match(out, "^b +4\\.0 +-0\\.5 +1\\.1120 +2\\.1213$", all = FALSE)
})

test_that("a resample is made of whole clusters, a cluster drawn twice counting twice", {
  fit <- small_fit(m = 30)
  d2 <- TOVALD:::resample_data(fit, c(3, 3, 7))
  n <- fit$model$nvec
  expect_identical(as.numeric(table(d2$id)), n[c(3, 3, 7)])
  mo <- TOVALD:::optimiser_model(fit, d2)
  expect_identical(mo$m, 3L)
  # the resample of every cluster once is the data: the refit stays at the estimates
  same <- TOVALD:::boot_replicate(fit, seq_len(fit$model$m), TOVALD:::optim_settings(fit$control))
  expect_equal(same$theta, unname(coef(fit)), tolerance = 1e-4)
})

test_that("the parametric bootstrap draws events from the fitted model, a cluster's subjects sharing their effect", {
  fit <- small_fit(m = 30)
  ord <- fit$model$ord
  d <- fit$model$frame[ord, ]
  # at r = 0 a susceptible's survival at u = 0 gives H0 = -log S; given u
  # the event probability is (1 - pi) (1 - exp(-H0 e^(sigma u)))
  pi_ <- predict(fit, d, type = "cure")
  H0 <- -log(vapply(seq_len(nrow(d)), function(i) predict(fit, d[i, ], type = "susceptible", times = d$obs_time[i])[1, 1], 0))
  sg <- exp(coef(fit)[["log(sigma)"]])
  p_u <- function(i, u) (1 - pi_[i]) * (1 - exp(-H0[i] * exp(sg * u)))
  R <- 4000
  ev <- sapply(TOVALD:::event_draws(fit, R, seed = 4), `[[`, "delta")
  # each subject's frequency against its marginal probability
  marg <- vapply(seq_len(nrow(d)), function(i) integrate(function(u) p_u(i, u) * dnorm(u), -10, 10)$value, 0)
  expect_lt(max(abs(rowMeans(ev) - marg) / sqrt(marg * (1 - marg) / R)), 4.5)
  # two subjects of one cluster: the probability that both have the event
  # integrates the product over their common effect
  i <- which(fit$model$cid == fit$model$cid[which(fit$model$nvec[fit$model$cid] >= 2)[1]])[1:2]
  both <- integrate(function(u) p_u(i[1], u) * p_u(i[2], u) * dnorm(u), -10, 10)$value
  indep <- marg[i[1]] * marg[i[2]]
  expect_lt(abs(mean(ev[i[1], ] * ev[i[2], ]) - both), 4 * sqrt(both * (1 - both) / R))
  expect_gt(both - indep, 0)
  # the fit's own events in a replicate give back the estimates
  same <- TOVALD:::boot_replicate(fit, list(delta = fit$model$delta), TOVALD:::optim_settings(fit$control))
  expect_equal(same$theta, unname(coef(fit)), tolerance = 1e-4)
  b <- tovald_boot(fit, R = 3, seed = 2, type = "parametric", progress = FALSE)
  expect_identical(b$t, tovald_boot(fit, R = 3, seed = 2, type = "parametric", progress = FALSE, workers = 2)$t)
  expect_null(b$distinct)
  out <- capture.output(print(b))
  expect_match(out[1], "^Parametric bootstrap: 3 of 3 replicates converged")
  expect_match(out, "^Events drawn from the fitted model; .*r held at its estimate$", all = FALSE)
  expect_error(tovald_boot(fit, R = 3, type = "wild"), "'arg' should be one of")
})

test_that("profile intervals agree with a direct scan of the profile log-likelihood", {
  fit <- small_fit(lambda = 1, control = tovald.control(nknots = 2))
  # the penalised log-likelihood the fit maximised: that of the model on the
  # optimiser's (standardised) scale, at the user's parameters mapped to it
  mo <- TOVALD:::optimiser_model(fit)
  Tm <- TOVALD:::fit_map(fit)
  gh <- gauss_hermite(fit$quad$H)
  th0 <- unname(coef(fit))
  L <- routine_lists(mo)
  ll <- function(th) Loglikelihood(solve(Tm, th), gh, L$deltaF, L$xF1, mo$zmat, mo$m,
                                   mo$nvec, fit$r, L$basisF, 1L, 1L, mo$lambda, mo$omega, TRUE)
  expect_equal(ll(th0), fit$loglik, tolerance = 1e-5)
  pars <- c("hazard:x1", "log(sigma)", "cure:(Intercept)")
  # the default interval is the profile
  ci <- confint(fit, pars)
  wald <- confint(fit, pars, method = "Wald")
  for (nm in rownames(ci)) {
    k <- match(nm, names(coef(fit)))
    # the profile on a grid from the estimate outwards, each point maximised
    # by nlminb without gradients from the point before
    scan <- function(to) {
      grid <- seq(th0[k], to, length.out = 16)
      start <- th0[-k]
      prof <- numeric(length(grid))
      for (g in seq_along(grid)) {
        o <- nlminb(start, function(u) { th <- th0; th[-k] <- u; th[k] <- grid[g]; -ll(th) },
                    control = list(rel.tol = 1e-12, iter.max = 500, eval.max = 2000))
        prof[g] <- -o$objective
        start <- o$par
      }
      drop2 <- 2 * (fit$loglik - prof) - qchisq(0.95, 1)
      i <- which(drop2 > 0)[1]
      approx(drop2[c(i - 1, i)], grid[c(i - 1, i)], 0)$y
    }
    lo <- scan(ci[nm, 1] - 0.1 * diff(ci[nm, ]))
    hi <- scan(ci[nm, 2] + 0.1 * diff(ci[nm, ]))
    expect_equal(unname(ci[nm, ]), c(lo, hi), tolerance = 0.01 * diff(ci[nm, ]))
    expect_false(isTRUE(all.equal(unname(ci[nm, ]), unname(wald[nm, ]), tolerance = 1e-2)))
  }
  # summary() compares the two only when given (or asked for) the profile
  expect_null(summary(fit)$weak)
  gap <- apply(abs(ci - wald), 1, max) / (wald[, 2] - wald[, 1])
  s <- summary(fit, profile = ci)
  expect_identical(s$weak, pars[gap > 0.25])
  expect_output(print(s), if (any(gap > 0.25)) "identify (it|them) weakly" else "agree within a quarter")
})

test_that("a profile interval reaches beyond a second maximum inside the confidence set", {
  # 100 clusters of 2-8 at r = 1: the starts end at two maxima 0.3 apart,
  # with x1's cure effect of opposite signs; both lie inside the 95% set
  d <- tovald_simulate(m = 100, sizes = 2:8, r = 1, sigma = exp(-0.36), p = 2, q = 1,
                       cure = c(-0.5, 0.5, -0.5, 0.4), hazard = c(0.5, -0.5, -0.4),
                       baseline = function(t) 0.5 * t^1.2, obs_range = c(0.1, 4), seed = 14)
  fit <- suppressWarnings(tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, adaptive = FALSE))
  gap <- fit$loglik - fit$starts$logLik
  i <- which(fit$starts$converged & gap > 1e-3)[1]
  expect_lt(gap[i], qchisq(0.95, 1) / 2)
  other <- TOVALD:::user_theta(fit, attr(fit$starts, "theta")[i, ])
  k <- match("cure:x1", names(coef(fit)))
  th0 <- unname(coef(fit))
  expect_gt(abs(other[k] - th0[k]), 1)
  ci <- confint(fit, "cure:x1", method = "profile")
  expect_true(ci[1, 1] < min(th0[k], other[k]) && max(th0[k], other[k]) < ci[1, 2])
  # the drop of the profile at each bound, maximised by nlminb from the
  # maximum on that side: the chi-squared cutoff (p = 2: the log-likelihood
  # of the engine, checked against the compiled one elsewhere)
  mo <- TOVALD:::optimiser_model(fit)
  mo$r <- fit$r
  Tm <- TOVALD:::fit_map(fit)
  quad <- make_quad(solve(Tm, th0), mo, fit$quad$H, FALSE)
  ll <- function(th) marginal_loglik(solve(Tm, th), mo, quad)
  expect_equal(ll(th0), fit$loglik, tolerance = 1e-6)
  side <- if (other[k] > th0[k]) c(1, 2) else c(2, 1)
  starts <- list(th0, other)
  for (j in 1:2) {
    st <- starts[[side[j]]]
    o <- nlminb(st[-k], function(u) { th <- st; th[-k] <- u; th[k] <- ci[1, j]; -ll(th) },
                control = list(rel.tol = 1e-12, iter.max = 1000, eval.max = 5000))
    expect_equal(2 * (fit$loglik + o$objective), qchisq(0.95, 1), tolerance = 0.05)
  }
})

test_that("the bootstrap intervals follow their recipes on a tiny replicate matrix", {
  # five replicates of one parameter, estimate 3 (SE 2), four jackknife
  # estimates; at level 0.5 the quantiles of type 7 at 0.25 and 0.75 of five
  # values are the 2nd and 4th of them
  b <- list(t = cbind(a = c(7, 2, 11, 1, 4)), se = cbind(a = c(4, 2, 4, 1, 1)), t0 = c(a = 3), se0 = c(a = 2),
            jack = cbind(a = c(2.5, 3, 3.5, 5)))
  ci <- function(type) TOVALD:::boot_ci(b, "a", 0.5, type)[1, ]
  expect_equal(ci("percentile"), c(2, 7))
  expect_equal(ci("basic"), c(2 * 3 - 7, 2 * 3 - 2))
  # bootstrap-t: (t - 3) / se = 1, -0.5, 2, -2, 1; 2nd and 4th: -0.5 and 1
  expect_equal(ci("student"), c(3 - 2 * 1, 3 - 2 * -0.5))
  # BCa: 2 of 5 replicates below 3; jackknife deviations from their mean
  # 3.5: 1, 0.5, 0, -1.5, so the acceleration is -2.25 / (6 * 3.5^1.5)
  z0 <- qnorm(2 / 5)
  acc <- -2.25 / (6 * 3.5^1.5)
  p <- pnorm(z0 + (z0 + qnorm(c(0.25, 0.75))) / (1 - acc * (z0 + qnorm(c(0.25, 0.75)))))
  # the quantile of type 7 at p: between the order statistics 1 + 4p
  h <- 1 + 4 * p
  srt <- c(1, 2, 4, 7, 11)
  expect_equal(ci("bca"), srt[floor(h)] + (h - floor(h)) * (srt[floor(h) + 1] - srt[floor(h)]))
  expect_true(p[1] < 0.25 && p[2] < 0.75)
})

test_that("the replicates' signed roots are their profile drops at the fit's estimates", {
  fit <- small_fit(m = 30, lambda = 1, control = tovald.control(nknots = 2))
  pars <- c("hazard:x1", "cure:(Intercept)")
  b <- tovald_boot(fit, R = 2, seed = 3, progress = FALSE, profile = pars)
  expect_identical(b$t, tovald_boot(fit, R = 2, seed = 3, progress = FALSE)$t)
  expect_true(all(is.na(b$roots[, setdiff(colnames(b$t), pars)])))
  th0 <- unname(coef(fit))
  Tm <- TOVALD:::fit_map(fit)
  gh <- gauss_hermite(fit$quad$H)
  for (i in 1:2) {
    # the replicate's penalised log-likelihood written out from the compiled
    # routine on its resample, maximised by nlminb without gradients
    mo <- TOVALD:::optimiser_model(fit, TOVALD:::resample_data(fit, TOVALD:::boot_draws(fit$model$m, 2L, 3)[[i]]))
    L <- routine_lists(mo)
    ll <- function(th) Loglikelihood(solve(Tm, th), gh, L$deltaF, L$xF1, mo$zmat, mo$m, mo$nvec, fit$r,
                                     L$basisF, 1L, 1L, mo$lambda, mo$omega, TRUE)
    tb <- unname(b$t[i, ])
    for (nm in pars) {
      k <- match(nm, names(coef(fit)))
      o <- nlminb(tb[-k], function(u) { th <- tb; th[-k] <- u; th[k] <- th0[k]; -ll(th) },
                  control = list(rel.tol = 1e-12, iter.max = 500, eval.max = 4000))
      hand <- sign(tb[k] - th0[k]) * sqrt(2 * (ll(tb) + o$objective))
      expect_equal(unname(b$roots[i, nm]), hand, tolerance = 1e-3, info = paste(i, nm))
    }
  }
})

test_that("the calibrated profile is the profile searched to the quantiles of the signed roots", {
  fit <- small_fit(m = 30)
  nm <- "hazard:x1"
  b <- tovald_boot(fit, R = 2, seed = 1, progress = FALSE, profile = nm)
  est <- coef(fit)[[nm]]
  # 41 hand-made roots whose 2.5% and 97.5% quantiles (type 7: the 2nd and
  # 40th) are q: the lower bound is the profile's where the root of twice
  # the drop is q[2], the upper where it is -q[1]; a cutoff <= 0 puts the
  # bound at the estimate
  prof <- function(side, z) if (z <= 0) est else confint(fit, nm, level = 2 * pnorm(z) - 1)[1, side]
  cases <- list(c(-qnorm(0.975), qnorm(0.975)), c(-1, 3), c(-2.5, 0.8), c(-2, -0.5))
  for (q in cases) {
    b$roots <- matrix(c(rep(q[1], 3), seq(q[1], q[2], length.out = 35), rep(q[2], 3)), ncol = 1,
                      dimnames = list(NULL, nm))
    ci <- suppressMessages(confint(fit, nm, method = "boot", boot = b, boot.type = "profile"))
    expect_equal(unname(ci[1, ]), c(prof(1, q[2]), prof(2, -q[1])), tolerance = 1e-8, info = toString(q))
  }
  expect_message(confint(fit, nm, method = "boot", boot = b, boot.type = "profile"),
                 "cutoff of the root on this side is -0.5: the bound is the estimate")
  expect_equal(unname(confint(fit, nm)[1, ]), unname(prof(1:2, qnorm(0.975))))
})

test_that("misused bootstraps and profiles give a clear error or an honest warning", {
  fit <- small_fit(m = 30)
  other <- small_fit(seed = 4, m = 30)
  b <- tovald_boot(fit, R = 4, seed = 1, progress = FALSE)
  bo <- tovald_boot(other, R = 2, seed = 1, progress = FALSE)
  slow <- suppressWarnings(small_fit(m = 30, control = tovald.control(maxit = 2, multistart = FALSE)))
  expect_false(slow$converged)
  cases <- list(
    list(quote(confint(fit, method = "boot", boot = bo)), "error", "'boot' was made from another fit"),
    list(quote(confint(fit, method = "boot", boot = list())), "error", "'boot' must be a result of tovald_boot"),
    list(quote(tovald_boot(fit, progress = NA)), "error", "'progress' must be TRUE or FALSE"),
    list(quote(tovald_boot(fit, workers = "a")), "error", "'workers' must be a whole number >= 1 or a cluster"),
    list(quote(confint(fit, "hazard:x1", method = "boot", R = 1, seed = 1)), "error",
         "'R': 1 converged bootstrap replicate gives no interval"),
    list(quote(confint(fit, method = "boot", boot = b)), "warning", "only 4 bootstrap replicates converged"),
    list(quote(confint(fit, method = "boot", boot = b, boot.type = "bca")), "error",
         "needs the cluster jackknife: make 'boot' with tovald_boot\\(fit, jackknife = TRUE\\)"),
    list(quote(confint(fit, "r")), "error", "r was held at 0 in this fit, not estimated"),
    list(quote(tovald_boot(fit, search.r = TRUE)), "error", "'search.r': r was held at 0 in this fit"),
    list(quote(tovald_boot(fit, profile = "hazard:x9")), "error", "'profile': unknown parameter 'hazard:x9'"),
    list(quote(tovald_boot(fit, profile = NA)), "error", "'profile' must be TRUE, FALSE or names of parameters"),
    list(quote(confint(fit, method = "boot", boot = b, boot.type = "profile")), "error",
         "needs the replicates' profile drops: make 'boot' with tovald_boot\\(fit, profile = TRUE\\)"),
    list(quote(confint(slow, "hazard:x1")), "warning", "the fit did not converge: its profile intervals"))
  for (cs in cases) {
    w <- character(0)
    res <- tryCatch(withCallingHandlers(eval(cs[[1]]), warning = function(cond) {
      w <<- c(w, conditionMessage(cond))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
    if (cs[[2]] == "error") expect_match(conditionMessage(res), cs[[3]], info = deparse(cs[[1]]))
    else {
      expect_false(inherits(res, "error"), info = deparse(cs[[1]]))
      expect_match(w, cs[[3]], all = FALSE, info = deparse(cs[[1]]))
    }
  }
  # an aliased column has no replicates: NA, the others an interval
  d <- TOVALD:::resample_data(fit, seq_len(fit$model$m))
  d$x3 <- 2 * d$x1
  fa <- tovald(event ~ x1 + x3 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE)
  ba <- tovald_boot(fa, R = 2, seed = 1, progress = FALSE)
  ci <- suppressWarnings(confint(fa, c("hazard:x3", "hazard:x1"), method = "boot", boot = ba))
  expect_true(all(is.na(ci["hazard:x3", ])) && all(is.finite(ci["hazard:x1", ])))
  # the replicates carry their own standard errors and the clusters they hold
  expect_true(all(b$se > 0))
  expect_true(all(b$distinct <= fit$model$m))
})

test_that("the search for a profile bound does not stop short, and says when a bound is an edge", {
  z <- qnorm(0.975)
  # profiles given by the root of twice their drop, d(v), estimate 0, SE 1
  cases <- list(
    # the fits fail on the way: the search steps round them (it gave NA)
    list(d = function(v) if (v > 1.5 && v < 2.6) NA else z * v / 4, bound = 4, note = NA),
    # a lower second maximum on the way, then a slow rise
    list(d = function(v) if (v < 3) 0.5 * v else if (v < 8) 1.5 - 0.2 * (v - 3) else 0.5 + (z - 0.5) * (v - 8) / 30,
         bound = 38, note = NA),
    # within the cutoff up to the edge of the range at 10 (it gave NA)
    list(d = function(v) 0.1 * v, upper = 10, bound = 10, note = "edge of its range: the interval is one-sided"),
    # flat: the bound is open
    list(d = function(v) 0, bound = Inf, note = "the interval is open on this side"),
    # a jump across the cutoff at 1.5 (the fits on either side at different
    # maxima): the bound is the jump, and the note says so
    list(d = function(v) if (v < 1.5) v / 2 else 3, bound = 1.5, note = "jumps across the cutoff at 1.5"))
  for (cs in cases) {
    ev <- function(v, start) list(loglik = -cs$d(v)^2 / 2, theta = start)
    up <- if (is.null(cs$upper)) Inf else cs$upper
    b <- TOVALD:::search_bound(ev, 0, 1, z, 1, 0, 0, upper = up)
    expect_equal(as.numeric(b), cs$bound, tolerance = 2e-3)
    if (is.na(cs$note)) expect_null(attr(b, "note")) else expect_match(attr(b, "note"), cs$note)
  }
})

test_that("confint() gives by default the regression coefficients, log(sigma) and r when estimated", {
  fit <- small_fit(m = 30)
  nm <- names(coef(fit))
  reg <- nm[!grepl("^spline", nm)]
  expect_identical(reg, c("cure:(Intercept)", "cure:x1", "cure:z1", "hazard:x1", "hazard:z1", "log(sigma)"))
  for (m in c("Wald", "profile")) {
    ci <- suppressMessages(confint(fit, method = m))
    expect_identical(rownames(ci), reg, label = m)
    expect_true(all(ci[, 1] < coef(fit)[reg] & coef(fit)[reg] < ci[, 2]), label = m)
  }
  # a spline coefficient when named, the same interval as in a set of rows
  expect_equal(suppressMessages(confint(fit, c("hazard:x1", "spline1")))["hazard:x1", ],
               suppressMessages(confint(fit))["hazard:x1", ])
  expect_identical(rownames(suppressMessages(confint(fit, "spline1"))), "spline1")
  # with r from a grid, r too (its profile interval; no Wald row without an SE)
  fr <- suppressWarnings(small_fit(m = 30, r = c(0, 0.5, 1)))
  expect_identical(rownames(suppressMessages(confint(fr))), c(reg, "r"))
  expect_identical(rownames(confint(fr, method = "Wald")), c(reg, if (is.finite(c(fr$r_se, NA)[1])) "r"))
})

test_that("profile bounds run as tasks on the workers give the intervals of one worker", {
  fit <- small_fit(m = 30)
  one <- suppressMessages(confint(fit, c("hazard:x1", "cure:(Intercept)")))
  fit2 <- fit
  fit2$control$workers <- 2L
  expect_equal(suppressMessages(confint(fit2, c("hazard:x1", "cure:(Intercept)"))), one, tolerance = 1e-8)
  # the tasks come back in their order
  expect_identical(TOVALD:::run_tasks(1:5, function(i) i^2, 2L, 0, "squares"), as.list((1:5)^2))
})

test_that("a profile that rises above the fit names its cause: the spline tail or another maximum", {
  fit <- small_fit(m = 30)
  pm <- TOVALD:::standardised_model(fit)
  th <- unname(coef(fit))
  spl <- grep("^spline", names(coef(fit)))
  # the fit put short of its maximum along the spline coefficients only, or
  # along a regression coefficient: the profile's point is the maximum
  cases <- list(list(move = spl[length(spl)], cause = "by moving the baseline's spline coefficients"),
                list(move = match("hazard:x1", names(coef(fit))), cause = "the fit is not at the maximum"))
  for (cs in cases) {
    short <- fit
    short$coefficients[cs$move] <- th[cs$move] - 0.3
    short$loglik <- TOVALD:::loglik_at(fit, pm, unname(short$coefficients))
    out <- list(structure(0, higher = fit$loglik - short$loglik, higher_theta = th))
    expect_gt(fit$loglik - short$loglik, 1e-3)
    expect_warning(TOVALD:::rise_warning(short, pm, out), cs$cause)
  }
  expect_silent(TOVALD:::rise_warning(fit, pm, list(structure(0, higher = 1e-4, higher_theta = th))))
})

test_that("the advice on intervals follows the fit's diagnostics, in summary() and confint() alike", {
  fit <- small_fit(m = 30)
  rho <- TOVALD:::cure_hazard_cor(fit)
  V <- vcov(fit)
  expect_equal(rho[["x1"]], V["cure:x1", "hazard:x1"] / sqrt(V["cure:x1", "cure:x1"] * V["hazard:x1", "hazard:x1"]))
  s <- match("log(sigma)", names(coef(fit)))
  se <- sqrt(fit$vcov[s, s])
  expect_gt(se, 0.2)
  # sigma poorly determined and no other maximum within the cutoff: the
  # bootstrap; another maximum inside the cutoff: the profile, which spans
  # both; sigma well determined: the profile
  one <- fit
  one$starts <- one$starts[1, , drop = FALSE]
  near <- one
  near$starts <- rbind(one$starts, transform(one$starts, start = "other", logLik = fit$loglik - 1))
  sharp <- one
  sharp$vcov[s, ] <- sharp$vcov[s, ] * 0.1 / se
  sharp$vcov[, s] <- sharp$vcov[, s] * 0.1 / se
  nose <- one
  nose$vcov[] <- NA
  cases <- list(list(one, "boot", sprintf("sigma is poorly determined \\(SE of log\\(sigma\\) %.2g\\) and the starts reached no other maximum", se)),
                list(near, "profile", "another maximum that the starts reached lies 1 below the best"),
                list(sharp, "profile", "sigma is well determined \\(SE of log\\(sigma\\) 0.1\\)"),
                list(nose, "boot", "there are no standard errors to show that sigma is well determined"))
  for (cs in cases) {
    adv <- TOVALD:::interval_advice(cs[[1]])
    expect_identical(adv$method, cs[[2]])
    expect_match(adv$text, cs[[3]])
    expect_identical(summary(cs[[1]])$advice, adv)
    expect_output(print(summary(cs[[1]])), "Note: Intervals: use the", fixed = TRUE)
  }
  # confint(fit) gives it with its default rows
  expect_message(confint(one), "Intervals: use the cluster bootstrap")
  expect_silent(confint(one, "hazard:x1"))
  expect_silent(confint(sharp, "hazard:x1"))
})
