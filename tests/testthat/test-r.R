# r estimated: grid and one-dimensional search, its profile interval against
# a direct scan, standard errors that account for r against a hand-made
# information matrix.

r_data <- function() {
  tovald_simulate(m = 80, sizes = 5:10, r = 2, sigma = 0.5, p = 1, q = 1, cure = c(-1, 1, -0.5),
                  hazard = c(1, -0.5), baseline = function(t) 0.5 * t^1.2, obs_range = c(0.1, 4),
                  seed = 12)
}
# two knots at the thirds of the times: with them these data put r
# between grid points
r_fit <- function(d, r, ...) {
  tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = r, lambda = 1, adaptive = FALSE,
         knots = stats::quantile(d$obs_time, (1:2) / 3, names = FALSE),
         control = tovald.control(penalty.order = 1, ...))
}

test_that("r is estimated between grid points and has a profile interval", {
  d <- r_data()
  fit <- r_fit(d, c(0, 0.5, 1, 1.5, 2, 3))
  pr <- fit$profile
  expect_true(all(pr$grid[pr$r %in% c(0, 0.5, 1, 1.5, 2, 3)]))
  expect_true(any(!pr$grid))
  expect_gt(fit$r, 0.5)
  expect_lt(fit$r, 1.5)
  expect_false(fit$r %in% c(0.5, 1, 1.5))
  expect_gte(fit$loglik, max(pr$penalised_logLik) - 1e-8)
  # the kept fit is the maximum at its r
  one <- r_fit(d, fit$r, multistart = FALSE)
  expect_equal(one$loglik, fit$loglik, tolerance = 1e-6)
  # the profile interval of r: 0 below (the profile at r = 0 is within the
  # cut-off), above where a direct scan of fits at fixed r crosses it
  ci <- confint(fit, "r", method = "profile")
  cut <- fit$loglik - qchisq(0.95, 1) / 2
  expect_equal(ci[1, 1], 0)
  expect_gt(r_fit(d, 0, multistart = FALSE)$loglik, cut)
  grid <- seq(4.5, 7, by = 0.25)
  ll <- vapply(grid, function(r) r_fit(d, r, multistart = FALSE, se = FALSE)$loglik, 0)
  i <- which(ll < cut)[1]
  expect_gt(i, 1)
  up <- approx(ll[c(i - 1, i)], grid[c(i - 1, i)], cut)$y
  expect_equal(ci[1, 2], up, tolerance = 0.02)
})

test_that("the standard errors account for r, or condition on it when asked", {
  d <- r_data()
  fit <- r_fit(d, c(0.5, 1, 1.5))
  # the penalised log-likelihood of the model on the optimiser's scale, at
  # the user's parameters and r
  mo <- TOVALD:::optimiser_model(fit)
  Tm <- TOVALD:::fit_map(fit)
  gh <- gauss_hermite(fit$quad$H)
  sp <- split(seq_len(mo$N), mo$cid)
  dF <- lapply(sp, function(i) mo$delta[i])
  xF <- lapply(sp, function(i) mo$X[i, 1])
  bF <- lapply(sp, function(i) t(mo$B[i, , drop = FALSE]))
  ll <- function(a) Loglikelihood(solve(Tm, a[-length(a)]), gh, dF, xF, mo$zmat, mo$m, mo$nvec,
                                  a[length(a)], bF, 1L, 1L, mo$lambda, mo$omega, TRUE)
  a0 <- c(unname(coef(fit)), fit$r)
  n <- length(a0)
  h <- 1e-3
  Hs <- matrix(0, n, n)
  for (i in 1:n) for (j in i:n) {
    e <- function(si, sj) { a <- a0; a[i] <- a[i] + si * h; a[j] <- a[j] + sj * h; ll(a) }
    Hs[i, j] <- Hs[j, i] <- (e(1, 1) - e(1, -1) - e(-1, 1) + e(-1, -1)) / (4 * h^2)
  }
  Vfull <- solve(-Hs)
  k <- seq_len(n - 1)
  expect_equal(unname(vcov(fit)), Vfull[k, k], tolerance = 2e-3)
  expect_equal(fit$r_se, sqrt(Vfull[n, n]), tolerance = 2e-3)
  # a fit that estimated r (and converged) has every component of
  # ?tovald.object and the optional ones but why (and sigma_zero, of
  # clusters of one subject)
  expect_setequal(names(fit), c(object_page_fields("Components"),
                                setdiff(object_page_fields("Optional components"), c("why", "sigma_zero"))))
  expect_equal(unname(vcov(fit, condition.r = TRUE)), solve(-Hs[k, k]), tolerance = 2e-3)
  expect_true(all(diag(vcov(fit)) >= diag(vcov(fit, condition.r = TRUE)) - 1e-10))
  cond <- r_fit(d, c(0.5, 1, 1.5), condition.r = TRUE)
  expect_equal(vcov(cond), vcov(fit, condition.r = TRUE))
})

test_that("r inside its grid with a spline term the data do not determine keeps the others' SEs", {
  # clusters of one subject, most events before the first observation times:
  # the last spline term is held, and r is estimated inside the grid
  d1 <- tovald_simulate(m = 300, sizes = 1, p = 1, q = 1, r = 1, baseline = function(t) 1 - exp(-20 * t) + 0.2 * t,
                        obs_range = c(0.05, 3), seed = 11)
  f <- suppressWarnings(suppressMessages(tovald(event ~ x1 | z1, d1, time = "obs_time", cluster = "id",
                                                 r = seq(0, 2, 0.5))))
  expect_identical(f$held, "spline7")
  expect_true(f$r > 0 && f$r < 2)
  expect_true(is.finite(f$r_se) && f$r_se > 0)
  se <- sqrt(diag(vcov(f)))
  expect_true(all(is.finite(se[setdiff(names(se), f$held)])))
  # accounting for r widens every interval
  k <- setdiff(names(se), f$held)
  expect_true(all(se[k] >= sqrt(diag(vcov(f, condition.r = TRUE)))[k] - 1e-10))
})

test_that("r at the edge of its range: a one-sided interval, no SE, and the other intervals account for r", {
  # 40 clusters made at r = 0: the grid chooses r = 0 and the profile at
  # r = 1 is within the cutoff
  d <- tovald_simulate(m = 40, sizes = 2:6, r = 0, sigma = 0.6, p = 1, q = 1,
                       cure = c(-0.5, 0.8, -0.5), hazard = c(0.7, -0.5), seed = 2)
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = c(0, 1), adaptive = FALSE)
  expect_equal(fit$r, 0)
  expect_true(is.na(fit$r_se))
  expect_match(attr(fit$r_se, "reason"), "r is at 0, the edge of its range")
  expect_error(confint(fit, "r", method = "Wald"), "r has no Wald interval \\(r is at 0")
  expect_output(print(summary(fit)), "r is not identified by these data")
  expect_output(print(summary(fit)), "No standard error of r: r is at 0")
  expect_message(ci <- confint(fit, "r"), "'r': the profile stays within the cutoff down to 0.*one-sided")
  expect_equal(ci[1, 1], 0)
  expect_gt(ci[1, 2], 1)
  # at the upper bound the fit at that r has dropped by half the cutoff
  at <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = ci[1, 2], adaptive = FALSE, lambda = fit$model$lambda,
               control = tovald.control(multistart = FALSE, se = FALSE))
  expect_equal(2 * (fit$loglik - at$loglik), qchisq(0.95, 1), tolerance = 0.01)
  # maximised over r as well, the profile interval of another parameter is
  # wider than with r held at its estimate
  aware <- confint(fit, "hazard:x1")
  fixed <- confint(fit, "hazard:x1", condition.r = TRUE)
  expect_true(aware[1, 1] <= fixed[1, 1] && fixed[1, 2] <= aware[1, 2])
  expect_gt(diff(aware[1, ]), diff(fixed[1, ]) + 0.02)
  # a bootstrap that chooses r again in every replicate, over the fit's grid
  b <- tovald_boot(fit, R = 3, seed = 1, progress = FALSE)
  expect_true(all(b$t[, "r"] >= 0 & b$t[, "r"] <= 1))
  expect_error(confint(fit, "r", method = "boot", boot = tovald_boot(fit, R = 2, progress = FALSE, search.r = FALSE)),
               "this bootstrap holds r at its estimate")
})

test_that("a grid of one value is a fit at that value", {
  d <- tovald_simulate(m = 40, sizes = 2:6, p = 1, q = 1, seed = 2)
  one <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = rep(1, 3), adaptive = FALSE)
  expect_equal(one$loglik, tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = 1, adaptive = FALSE)$loglik)
  expect_null(one$profile)
})

test_that("the summary line on r reads the profile: its range inside the cutoff, unconverged points apart", {
  pr <- data.frame(r = c(0, 0.5, 1, 2), penalised_logLik = c(-14, -10.5, -10, -9), converged = c(TRUE, TRUE, TRUE, FALSE))
  # cutoff 10 - 1.92: r = 0.5 and 1 inside, r = 0 outside; r = 2 higher but not converged
  nt <- TOVALD:::r_note(pr, loglik = -10, r = 1)
  expect_match(nt[1], "within the 95% cutoff for r from 0.5 to 1 among the values tried")
  expect_match(nt[2], "the fits at r = 2 did not converge .* not chosen")
  pr$converged <- TRUE
  pr$penalised_logLik <- c(-11, -10.5, -10, -10.2)
  expect_match(TOVALD:::r_note(pr, loglik = -10, r = 1), "r is not identified by these data.*r from 0 to 2")
})

test_that("many events before the first observation time: the baseline's form at time 0 is chosen at each point of the grid", {
  # a cumulative hazard near 1 by t = 0.1 and subjects first seen at 0.3:
  # with the hazard free at time 0 the AIC is lower by more than 2 at every
  # point of the grid
  d <- tovald_simulate(m = 300, sizes = 2:6, r = 0.5, sigma = 0.5, p = 1, q = 1, cure = c(-1, 0.5, 0),
                       hazard = c(0.5, 0), baseline = function(t) 1 - exp(-50 * t) + 0.3 * t,
                       obs_range = c(0.3, 4), seed = 4)
  expect_gt(mean(d$event[d$obs_time < 0.5]), 0.4)
  grid <- seq(0, 2, 0.5)
  expect_message(fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = grid),
                 "baseline hazard is free at time 0 .* at the chosen r: the form was chosen by AIC at each point of the grid")
  pr <- fit$profile
  expect_true(fit$model$basis_spec$intercept)
  expect_true(fit$converged)
  expect_equal(pr$hazard0[pr$grid], rep("free", length(grid)))
  # each grid point's value is that of its better form: the fit with the
  # hazard free there at the r of the grid point (to the search's tolerance)
  free <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = 1, lambda = fit$lambda,
                 control = tovald.control(hazard0 = "free", multistart = FALSE))
  expect_equal(pr$penalised_logLik[pr$r == 1], free$loglik, tolerance = 1e-3)
  # the chosen r is the best of the converged points, with their forms
  expect_equal(fit$loglik, max(pr$penalised_logLik[pr$converged]), tolerance = 1e-6)
  expect_equal(fit$r, pr$r[which.max(ifelse(pr$converged, pr$penalised_logLik, -Inf))])
  # the kept form's AIC is the fit's own, the other's from the nearest grid point
  aic <- fit$control$hazard0_aic
  expect_true(all(is.finite(aic)))
  expect_equal(aic[["free"]], AIC(fit), tolerance = 1e-8)
  expect_lt(aic[["free"]], aic[["zero"]] - 2)
  expect_true(attr(aic, "r") %in% grid)
  expect_output(print(fit), "Hazard at time 0 chosen by AIC at each point of the grid of r: free at r = 0, 0.5, 1, 1.5, 2")
  expect_output(print(summary(fit)), sprintf("hazard at time 0: free \\(chosen from the data at each point of the grid of r, see the profile; Akaike's criterion %.2f with a hazard of 0 at time 0 at r = %g",
                                             aic[["zero"]], attr(aic, "r")))
  expect_output(print(summary(fit)), "converged +grid +hazard0")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_equal(plot(fit, which = "profile")$hazard0, pr$hazard0)
  # on data whose hazard is 0 at time 0 the default form is kept at every
  # grid point; at one r the other form's AIC comes from the quick fit of
  # the free form at the same r and lambda
  zero <- r_fit(r_data(), c(0.5, 1, 1.5))
  expect_equal(zero$profile$hazard0, rep("zero", nrow(zero$profile)))
  plain <- r_fit(r_data(), 1)
  expect_false(isTRUE(plain$model$basis_spec$intercept))
  expect_true(all(is.finite(plain$control$hazard0_aic)))
  expect_equal(plain$control$hazard0_aic[["zero"]], AIC(plain), tolerance = 1e-8)
  # the form given is kept as given
  given <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = seq(0, 2, 1),
                  control = tovald.control(hazard0 = "zero"))
  expect_null(given$control$hazard0_aic)
  expect_equal(given$profile$hazard0, rep("zero", nrow(given$profile)))
  expect_false(any(grepl("chosen from the data|chosen by AIC", c(capture.output(print(summary(given))), capture.output(print(given))))))
})

test_that("a grid point whose fit does not converge is marked and never chosen", {
  d <- r_data()
  # the fits at r = 1 (a grid point, next to the maximum) made to fail with
  # a higher penalised log-likelihood
  ns <- asNamespace("TOVALD")
  orig <- ns$fit_r
  unlockBinding("fit_r", ns)
  assign("fit_r", function(s) {
    f <- orig(s)
    if (isTRUE(all.equal(s$r, 1))) f <- ns$amend_result(f, converged = FALSE, loglik = f$result$loglik + 10)
    f
  }, envir = ns)
  on.exit({ assign("fit_r", orig, envir = ns); lockBinding("fit_r", ns) }, add = TRUE)
  fit <- r_fit(d, c(0, 0.5, 1, 1.5, 2, 3))
  pr <- fit$profile
  expect_false(pr$converged[pr$r == 1])
  expect_gt(pr$penalised_logLik[pr$r == 1], fit$loglik)
  expect_false(isTRUE(all.equal(fit$r, 1)))
  expect_true(fit$converged)
  expect_equal(fit$loglik, max(pr$penalised_logLik[pr$converged]))
  expect_output(print(fit), "the fits at r = 1 did not converge .* not chosen")
  expect_output(print(summary(fit)), "the fits at r = 1 did not converge .* not chosen; at r = 1 the penalised log-likelihood is higher")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  pd <- plot(fit, which = "profile")
  expect_false(pd$converged[pd$r == 1])
  expect_true(all(pd$converged[pd$r != 1]))
})

test_that("r at the upper end of its grid: no SE, and a one-sided interval cut there", {
  # data made at r = 2 on a grid that stops at 0.5
  d <- r_data()
  fit <- r_fit(d, c(0, 0.25, 0.5))
  expect_equal(fit$r, 0.5)
  expect_true(is.na(fit$r_se))
  expect_match(attr(fit$r_se, "reason"), "r is at the upper end of its grid")
  expect_output(print(fit), "r = 0.5 \\(.*\\), estimated at the upper end of its grid")
  expect_output(print(summary(fit)), "estimated at the upper end of its grid \\(no SE, see below\\)")
  expect_false(any(grepl("^r = .*SE [0-9]", capture.output(print(summary(fit))))))
  expect_error(confint(fit, "r", method = "Wald"), "r has no Wald interval \\(r is at the upper end")
  expect_message(ci <- confint(fit, "r"), "upper end of its grid.*one-sided")
  expect_equal(ci[1, 2], 0.5)
  expect_lt(ci[1, 1], 0.5)
})

test_that("the note on the starts says at which r they ran, and never 'none converged' beside a fit at that r without saying where it came from", {
  st <- data.frame(start = c("warm", "default", "cure-free"), logLik = c(-10, -10.2, -11), converged = FALSE,
                   maximum = 1:3, screen_logLik = NA_real_)
  attr(st, "at_r") <- 0.25
  x <- list(starts = st, r = 0.224, converged = TRUE)
  expect_match(TOVALD:::starts_note(x),
               "^Starts \\(at r = 0.25, the best point of the grid\\): 3 starting points, none converged; the fit kept is the best converged one of the search over r$")
  # at one r the note and the fit agree: none converged, the fit did not
  attr(st, "at_r") <- NULL
  expect_identical(TOVALD:::starts_note(list(starts = st, r = 1, converged = FALSE)),
                   "Starts: 3 starting points, none converged")
})

test_that("the one-dimensional search over r finds the maximum between grid points to its tolerance", {
  ns <- asNamespace("TOVALD")
  # profiles with known maxima: a parabola (one fit, at its vertex), a
  # skewed smooth curve, and curves whose maximum is at an end of the bracket
  cases <- list(
    list(f = function(v) -(v - 0.37)^2, grid = c(0, 0.25, 0.5, 0.75), lo = 0.25, hi = 0.5, at = 0.37, fits = 1L),
    list(f = function(v) log(v + 0.1) - v^2, grid = seq(0, 2, 0.25), lo = 0.25, hi = 0.75, at = (sqrt(0.01 + 2) - 0.1) / 2),
    list(f = function(v) -v, grid = c(0, 0.25, 0.5), lo = 0, hi = 0.25, at = 0),
    list(f = function(v) v - v^3 / 30, grid = c(1, 1.5, 2), lo = 1.5, hi = 2, at = 2))
  for (cs in cases) {
    tried <- numeric(0)
    obj <- function(v) { tried <<- c(tried, v); -cs$f(v) }
    ns$r_parabola(obj, cs$grid, cs$f(cs$grid), cs$lo, cs$hi, 0.01)
    all <- c(cs$grid, tried)
    best <- all[which.max(cs$f(all))]
    expect_lt(abs(best - cs$at), 0.01)
    expect_lte(length(tried), 5L)
    if (!is.null(cs$fits)) expect_length(tried, cs$fits)
  }
  # a parabola through three points: its vertex; none where it opens upwards
  expect_equal(ns$parabola_vertex(c(0, 1, 3), -(c(0, 1, 3) - 1.3)^2), 1.3)
  expect_true(is.na(ns$parabola_vertex(c(0, 1, 2), c(0, 1, 4))))
})

test_that("a start on the path of the maxima over r continues it along a parabola through three points", {
  ns <- asNamespace("TOVALD")
  path <- function(r) c(1 + 2 * r - r^2, -r, 0.5)
  known <- lapply(c(1, 1.25, 1.5), function(r) list(state = list(r = r, theta = path(r))))
  # a quadratic path is continued exactly one step beyond, and between
  expect_equal(ns$path_guess(known, 1.75), path(1.75))
  expect_equal(ns$path_guess(known, 1.1), path(1.1))
  # far beyond (weights above 4): the line through the two nearest, or the nearest
  expect_equal(ns$path_guess(known, 2.5), path(1.5))
  expect_equal(ns$path_guess(known[1:2], 1.5), 2 * path(1.25) - path(1))
})
