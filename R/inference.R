# Inference on a fit: covariance matrices and confidence intervals (Wald,
# profile likelihood, cluster bootstrap).

#' Covariance matrix and confidence intervals of a tovald fit
#'
#' `vcov()` returns the covariance matrix of the estimates: by default
#' (`type = "model"`) the inverse of the observed information of the
#' penalised marginal log-likelihood; `type = "robust"` gives the cluster
#' sandwich `V J V`, `V` the model-based matrix and `J = sum_j s_j s_j'` the
#' sum of the outer products of the clusters' marginal scores `s_j`
#' (unpenalised, at the estimates), which stays valid when the model's
#' distributional assumptions (the normal random effect, the survival form)
#' are wrong, as long as the clusters are independent.
#'
#' When `r` was chosen from the data (a grid of values in [tovald()]), the
#' model-based matrix of the other parameters accounts for it: it is the
#' corresponding block of the inverse of the information of all parameters
#' and `r` together, the derivatives in `r` taken by central differences.
#' `condition.r = TRUE` gives instead the matrix for `r` held at its
#' estimate (the inverse of the information of the other parameters alone).
#' The robust matrix always conditions on `r`.
#'
#' `confint()` gives Wald intervals by default (estimate plus or minus a
#' normal quantile times the standard error). They are adequate when the
#' log-likelihood is close to quadratic around the estimates: large data,
#' effects that are well identified. In a mixture cure model a covariate's
#' effect on the cure probability and on the hazard of the susceptibles can
#' be weakly identified (small clusters, an odds-type survival form with
#' r of 1 or more, few events late in follow-up); the estimates then have heavy
#' tails and Wald intervals cover less than their level. Use
#' `method = "profile"` (profile-likelihood intervals: each bound is where
#' twice the drop of the penalised log-likelihood, maximised over the other
#' parameters, reaches the chi-squared quantile of one degree of freedom) or
#' `method = "boot"` (a cluster bootstrap, see [tovald_boot()]) there. In
#' the package's simulation study (300 clusters of 2 to 8 subjects, r = 1,
#' 300 replications) percentile bootstrap intervals covered 0.95-0.98 for
#' every parameter; profile intervals covered 0.95-0.97 for the well
#' identified parameters but 0.87-0.92 for the cure coefficients, the
#' hazard effect of a covariate that also acts on cure and log sigma; Wald
#' intervals 0.75-0.92. With weakly identified effects prefer the percentile
#' bootstrap. The parameter `"r"` has a profile interval (from fits over
#' `r`) when `r` was estimated.
#'
#' Such a likelihood can have more than one maximum (a covariate's effect
#' carried by the cure part or by the hazard part). When the starts of the
#' fit (see `multistart` in [tovald.control()]) reached another maximum
#' whose penalised log-likelihood is within the cutoff of the best, it lies
#' inside the confidence set, and the profile bound on its side is searched
#' beyond it: the interval then spans both maxima (the smallest interval
#' containing the confidence set, which need not be an interval itself).
#' Bootstrap replicates are fitted from the estimates and from those other
#' maxima, the best kept.
#'
#' Profiles and the bootstrap run in parallel on the workers of
#' [tovald.control()] (`workers =`). Both hold `r` at its estimate when it
#' was estimated (and the knots and smoothing weight at those of the fit):
#' in the simulation study of the package they then cover log sigma less
#' well than the Wald interval, whose standard error includes the
#' estimation of `r`.
#'
#' @param object a `tovald` fit.
#' @param type `"model"` or `"robust"`.
#' @param condition.r logical: when `r` was estimated, give the covariance
#'   matrix for `r` held fixed at its estimate.
#' @param parm parameters (names or indices); all by default. `"r"` is
#'   accepted with `method = "profile"` when `r` was estimated.
#' @param level confidence level.
#' @param method `"wald"`, `"profile"` or `"boot"`.
#' @param boot for `method = "boot"`: the result of [tovald_boot()] to
#'   use; by default it is run with `R` replicates and `seed`.
#' @param R,seed number of bootstrap replicates and seed, passed to
#'   [tovald_boot()].
#' @param boot.type `"percentile"` or `"basic"` bootstrap intervals.
#' @param ... unused.
#' @return `vcov()`: a matrix. `confint()`: a matrix with one row per
#'   parameter and columns for the lower and upper bounds.
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'               time = "obs_time", cluster = "id")
#' sqrt(diag(vcov(fit, type = "robust")))[1:5]
#' confint(fit, "hazard:x1")
#' \donttest{
#' confint(fit, "hazard:x1", method = "profile")
#' }
#' @name tovald-inference
NULL

#' @rdname tovald-inference
#' @export
vcov.tovald <- function(object, type = c("model", "robust"), condition.r = FALSE, ...) {
  type <- match.arg(type)
  V0 <- if (!is.null(object$vcov_given_r)) object$vcov_given_r else object$vcov
  V <- if (type == "model") {
    if (isTRUE(condition.r)) V0 else object$vcov
  } else robust_vcov(V0, robust_scores(object))
  expand_vcov(object, V)
}

# Cluster sandwich: V (sum_j s_j s_j') V from the m x npar matrix of the
# clusters' scores.
robust_vcov <- function(V, S) {
  if (anyNA(V)) return(V)
  out <- V %*% crossprod(S) %*% V
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(V)
  out
}

ci_labels <- function(level) {
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

ci_parm <- function(object, parm, extra = character(0)) {
  nm <- c(names(coef(object)), extra)
  if (missing(parm) || is.null(parm)) return(names(coef(object)))
  if (is.numeric(parm)) parm <- nm[parm]
  bad <- setdiff(parm, nm)
  if (length(bad)) stop(sprintf("'parm': unknown parameter%s %s", if (length(bad) > 1) "s" else "",
                                paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  parm
}

#' @rdname tovald-inference
#' @export
confint.tovald <- function(object, parm, level = 0.95, method = c("wald", "profile", "boot"),
                           boot = NULL, R = 199, seed = NULL,
                           boot.type = c("percentile", "basic"), ...) {
  method <- match.arg(method)
  boot.type <- match.arg(boot.type)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  parm <- ci_parm(object, if (missing(parm)) NULL else parm,
                  if (method == "profile" && !is.null(object$profile)) "r")
  ci <- switch(method,
    wald = wald_ci(object, parm, level),
    profile = profile_ci(object, parm, level),
    boot = {
      if (is.null(boot)) boot <- tovald_boot(object, R = R, seed = seed)
      if (!inherits(boot, "tovald_boot")) stop("'boot' must be a result of tovald_boot()", call. = FALSE)
      boot_ci(boot, parm, level, boot.type)
    })
  dimnames(ci) <- list(parm, ci_labels(level))
  ci
}

wald_ci <- function(object, parm, level) {
  cf <- coef(object)
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- sqrt(pmax(diag(vcov(object)), 0))[match(parm, names(cf))]
  cbind(cf[parm] - z * se, cf[parm] + z * se)
}

#' Cluster bootstrap of a tovald fit
#'
#' Resamples whole clusters with replacement (a cluster drawn twice enters
#' as two distinct clusters), refits the model to each resample from the
#' estimates of `object` (same knots, smoothing weight, `r`, quadrature and
#' settings) and returns the replicate estimates. The resamples are drawn
#' in this R session before any fit, so the result is reproducible from
#' `seed` (or from [set.seed()] when `seed` is `NULL`) and does not depend on
#' the number of workers. The replicates run in parallel on the workers of
#' [tovald.control()] (`workers =`, taken from the fit's settings or given
#' here); a progress bar is shown when they take a while.
#'
#' @param object a `tovald` fit.
#' @param R number of replicates.
#' @param seed optional seed of the resampling; the random-number state of
#'   the session is left as it was when it is given.
#' @param workers number of local workers or a cluster object from
#'   [parallel::makeCluster()]; by default those of the fit.
#' @param progress logical: show a progress bar (only when the replicates
#'   take more than a few seconds).
#' @return An object of class `tovald_boot`: `t`, the `R` x `npar` matrix of
#'   replicate estimates (`NA` rows for replicates whose fit failed or did
#'   not converge), `t0` the estimates of `object`, `R`, `seed`, `failed`.
#'   Printing it gives, for each parameter, the estimate, the bootstrap
#'   estimate of its bias (the mean of the replicates minus the estimate)
#'   and the bootstrap standard error, over the replicates that converged.
#'   A bootstrap bias that is large against the standard error signals
#'   weakly identified estimates; subtracting it is no cure: on 300 clusters
#'   of 2-8 at r = 1 the corrected estimates of log(sigma) and of the
#'   hazard coefficients were not less biased, beyond the Monte Carlo error,
#'   in our simulations (see the simulation study in the README).
#' @seealso [confint.tovald()] with `method = "boot"`.
#' @examples
#' \donttest{
#' d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 1)
#' fit <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)
#' b <- tovald_boot(fit, R = 20, seed = 1)
#' confint(fit, c("hazard:x1", "log(sigma)"), method = "boot", boot = b)
#' }
#' @export
tovald_boot <- function(object, R = 199, seed = NULL, workers = NULL, progress = TRUE) {
  if (!inherits(object, "tovald")) stop("'object' must be a tovald fit", call. = FALSE)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 1 || R != round(R))
    stop("'R' must be a whole number >= 1", call. = FALSE)
  ctl <- fit_control(object)
  if (is.null(workers)) workers <- control_workers(ctl)
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  }
  draws <- boot_draws(object$m, as.integer(R), seed)
  one <- function(idx) boot_replicate(object, idx, ctl)
  t0 <- unname(object$coefficients)
  # chunks of replicates between updates of the progress bar
  chunk <- if (inherits(workers, "cluster")) 2L * length(workers) else 2L * max(1L, as.integer(workers))
  groups <- split(seq_len(R), ceiling(seq_len(R) / chunk))
  out <- vector("list", R)
  if (progress) {
    bar <- cli::cli_progress_bar("Cluster bootstrap", total = R, clear = TRUE, .envir = environment())
  }
  for (g in groups) {
    out[g] <- task_lapply(draws[g], one, workers)
    if (progress) cli::cli_progress_update(id = bar, set = max(g), .envir = environment())
  }
  if (progress) cli::cli_progress_done(id = bar, .envir = environment())
  ok <- vapply(out, function(v) is.numeric(v) && length(v) == length(t0), NA)
  tt <- matrix(NA_real_, R, length(t0), dimnames = list(NULL, names(object$coefficients)))
  if (any(ok)) tt[ok, ] <- do.call(rbind, out[ok])
  if (any(!ok))
    warning(sprintf("tovald_boot: %d of %d replicate fits failed or did not converge; they are left out",
                    sum(!ok), R), call. = FALSE)
  structure(list(t = tt, t0 = stats::setNames(t0, names(object$coefficients)), R = R,
                 seed = attr(draws, "seed"), failed = sum(!ok)),
            class = "tovald_boot")
}

#' @rdname tovald_boot
#' @param x a `tovald_boot` object.
#' @param digits significant digits.
#' @param ... unused.
#' @export
print.tovald_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- stats::complete.cases(x$t)
  cat(sprintf("Cluster bootstrap: %d of %d replicates converged%s\n\n", sum(ok), x$R,
              if (is.null(x$seed)) "" else sprintf(" (seed %s)", format(x$seed))))
  if (!any(ok)) return(invisible(x))
  tt <- x$t[ok, , drop = FALSE]
  tab <- cbind(estimate = x$t0, bias = colMeans(tt) - x$t0, "std. error" = apply(tt, 2, stats::sd))
  print(tab, digits = digits)
  invisible(x)
}

# The settings the fit was made with (fits made before they were stored
# with the fit: the defaults).
fit_control <- function(object) {
  ctl <- object$control
  if (is.null(ctl)) ctl <- tovald.control()
  ctl
}

# R resamples of the m cluster indices, drawn from `seed` or from the
# session's stream (tovald_boot() restores the session's state when a seed
# is given).
boot_draws <- function(m, R, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  out <- lapply(seq_len(R), function(b) sample.int(m, m, replace = TRUE))
  attr(out, "seed") <- seed
  out
}

# The data of the clusters `idx` (cluster numbers in the order of the fit's
# model), each draw a cluster of its own.
resample_data <- function(object, idx) {
  fr <- object$model$frame
  cl <- object$cluster_name
  lev <- object$model$cluster_levels
  rows <- split(seq_len(nrow(fr)), factor(fr[[cl]], levels = lev))
  take <- rows[idx]
  out <- fr[unlist(take, use.names = FALSE), , drop = FALSE]
  out[[cl]] <- rep(seq_along(idx), lengths(take))
  rownames(out) <- NULL
  out
}

# The model of a data set made like the fit's (same formula, knots,
# smoothing weight, cure model and prior), on the optimiser's scale.
refit_model <- function(object, data) optimiser_model(object, data)

# One bootstrap replicate: the estimates refitted from those of the fit, or
# NULL when the fit fails or does not converge.
boot_replicate <- function(object, idx, control) {
  tryCatch({
    mod <- refit_model(object, resample_data(object, idx))
    if (mod$ix$npar != length(object$coefficients)) return(NULL)
    # from the estimates and from every other maximum the fit's starts
    # reached: the replicate's estimate is its best maximum, as the fit's is
    starts <- c(list(optimiser_theta(object)),
                lapply(other_maxima(object, BOOT_MAXIMA_REACH), optimiser_theta, object = object))
    fits <- lapply(starts, function(th) tryCatch(suppressWarnings(
      fit_r(mod, object$r, object$nodes, object$adaptive, task_control(control), th)),
      error = function(e) NULL))
    b <- best_fit(fits)
    f <- if (!is.na(b)) fits[[b]]
    if (isTRUE(f$converged) && all(is.finite(f$theta))) user_theta(object, f$theta) else NULL
  }, error = function(e) NULL)
}

# The other maxima of a fit within this many log-likelihood units of the best
# are starts of each bootstrap replicate.
BOOT_MAXIMA_REACH <- 10

boot_ci <- function(boot, parm, level, type) {
  a <- (1 - level) / 2
  tt <- boot$t[, parm, drop = FALSE]
  q <- t(apply(tt, 2, stats::quantile, probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
  if (type == "basic") q <- cbind(2 * boot$t0[parm] - q[, 2], 2 * boot$t0[parm] - q[, 1])
  q
}

# Profile-likelihood intervals: for each parameter the values where the
# signed root of twice the drop of the profile log-likelihood reaches the
# normal quantile, found by secant steps on the signed root (nearly linear
# in the parameter) from the Wald bounds. In parallel over the parameters.
profile_ci <- function(object, parm, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  ctl <- fit_control(object)
  out <- task_lapply(parm, function(nm) tryCatch(
    if (nm == "r") profile_r_bounds(object, z, task_control(ctl)) else
      profile_bounds(object, match(nm, names(object$coefficients)), z, task_control(ctl)),
    error = function(e) c(NA_real_, NA_real_)), workers = control_workers(ctl))
  do.call(rbind, out)
}

# A fit's standardised model with the map between its parameters and the
# user's (theta = Tm theta~).
profile_model <- function(object) {
  Tm <- fit_map(object)
  list(mod = optimiser_model(object), Tm = Tm, Ti = solve(Tm))
}

# The profile log-likelihood of (user-scale) parameter k at `value`: the
# penalised marginal log-likelihood maximised over the other parameters from
# `start` (user scale). When parameter k is a multiple of one standardised
# parameter (a regression coefficient, log sigma) the engine's fit holds
# that one fixed; otherwise (an intercept or spline coefficient that takes
# up the centring of the covariates) a quasi-Newton search on the user's
# scale does. Returns the maximised log-likelihood and the parameters.
profile_point <- function(object, pm, k, value, start, control) {
  th <- start
  th[k] <- value
  row <- pm$Tm[k, ]
  if (sum(row != 0) == 1L) {
    ts <- drop(pm$Ti %*% th)
    fixed <- seq_along(th) == k
    f <- quiet_fit(fit_r(pm$mod, object$r, object$nodes, object$adaptive, control, ts, fixed = fixed))
    if (is.null(f)) return(list(loglik = NA_real_, theta = th))
    return(list(loglik = f$loglik, theta = drop(pm$Tm %*% f$theta)))
  }
  constrained_max(object, pm, th, k)
}

# Maximum of the penalised marginal log-likelihood (of the standardised
# model) over the user-scale parameters other than k, held at its value in
# theta: quasi-Newton with the analytic score, the quadrature nodes placed
# at the start and once more at the first solution.
constrained_max <- function(object, pm, theta, k) {
  mod <- pm$mod
  eng <- engine_open(mod, 1L)
  on.exit(engine_close(eng), add = TRUE)
  free <- setdiff(seq_along(theta), k)
  full <- function(u) { th <- theta; th[free] <- u; drop(pm$Ti %*% th) }
  u <- theta[free]
  for (round in 1:2) {
    quad <- place_quad(eng, full(u), mod, object$r, object$nodes, object$adaptive)
    ev <- function(u) eval_fit(eng, full(u), mod, object$r, quad, 1L)
    fn <- function(u) { v <- -ev(u)$loglik; if (is.finite(v)) v else 1e300 }
    gr <- function(u) {
      g <- -drop(crossprod(pm$Ti, ev(u)$score))[free]
      g[!is.finite(g)] <- 0
      g
    }
    o <- stats::optim(u, fn, gr, method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
    u <- o$par
    if (!object$adaptive) break
  }
  th <- theta
  th[free] <- u
  list(loglik = -o$value, theta = th)
}

# Signed root of the drop of the profile at `value`, the fitted maximum
# `ll0` at `est`.
signed_root <- function(ll, ll0, value, est) sign(value - est) * sqrt(2 * max(ll0 - ll, 0))

# The lower and upper profile bounds of parameter k.
profile_bounds <- function(object, k, z, control) {
  th0 <- unname(object$coefficients)
  pm <- profile_model(object)
  control$se <- FALSE
  modes <- other_maxima(object, z^2 / 2)
  ev <- function(v, start) best_profile_point(object, pm, k, v, list(start, th0), control)
  vapply(c(-1, 1), function(dir) {
    # a maximum within reach of the cutoff lies inside the confidence set:
    # the bound is searched beyond the farthest such maximum
    far <- if (length(modes)) modes[[which.max(vapply(modes, function(m) dir * m[k], 0))]]
    if (!is.null(far) && dir * (far[k] - th0[k]) > 0)
      search_bound(ev, th0[k], object$se[k], z, dir, object$loglik, th0, from = list(v = far[k], theta = far))
    else search_bound(ev, th0[k], object$se[k], z, dir, object$loglik, th0)
  }, 0)
}

# The other maxima the starts of the fit reached (user scale) whose
# penalised log-likelihood is less than `cutoff` below the best (and more
# than 1e-3, or they are the same maximum).
other_maxima <- function(object, cutoff) {
  st <- object$starts
  th <- attr(st, "theta")
  if (is.null(st) || is.null(th) || ncol(th) != length(object$coefficients)) return(list())
  gap <- object$loglik - st$logLik
  # several starts can have reached the same maximum: each once
  ok <- which(st$converged %in% TRUE & is.finite(gap) & gap > 1e-3 & gap < cutoff &
                apply(is.finite(th), 1, all) & !duplicated(th))
  lapply(ok, function(i) user_theta(object, th[i, ]))
}

# The profile at `value` maximised from each of `starts` (the previous
# point of the search and the estimates), the best kept. The likelihood of
# a mixture cure model can have a maximum for each way the cure and the
# hazard part share a covariate's effect; a search that only follows its
# previous point can stay on the lower one and make the interval too short.
best_profile_point <- function(object, pm, k, value, starts, control) {
  starts <- starts[!duplicated(lapply(starts, function(s) replace(s, k, value)))]
  pts <- lapply(starts, function(s) profile_point(object, pm, k, value, s, control))
  ll <- vapply(pts, function(p) if (is.finite(p$loglik)) p$loglik else -Inf, 0)
  pts[[which.max(ll)]]
}

# The profile bounds of r: fits at fixed r from the estimates (r >= 0).
profile_r_bounds <- function(object, z, control) {
  pm <- profile_model(object)
  ctl <- control
  ctl$multistart <- FALSE
  ctl$nstart <- 1L
  ctl$se <- FALSE
  ev <- function(v, start) {
    f <- quiet_fit(fit_r(pm$mod, v, object$nodes, object$adaptive, ctl, drop(pm$Ti %*% start)))
    if (is.null(f)) list(loglik = NA_real_, theta = start) else
      list(loglik = f$loglik, theta = drop(pm$Tm %*% f$theta))
  }
  se <- if (is.null(object$r_se)) NA_real_ else object$r_se
  th0 <- unname(object$coefficients)
  vapply(c(-1, 1), function(dir) search_bound(ev, object$r, se, z, dir, object$loglik, th0,
                                              lower = 0, upper = r_max), 0)
}

# Where the signed root of the profile reaches dir * z, searching from the
# estimate `est` in direction `dir`: secant steps on the signed root from
# the Wald bound (steps capped at 2^k times the Wald half-width at the k-th
# step, so that a flat profile is crossed in a few steps), each profile
# fit started from the previous one. The parameter lies in [lower, upper]:
# the bound is `lower` (NA for `upper`) when the profile there has not
# dropped far enough.
search_bound <- function(ev, est, se, z, dir, ll0, th0, lower = -Inf, upper = Inf, from = NULL) {
  if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(est))
  pts <- list(c(v = est, s = 0))
  start <- th0
  clamp <- function(v) min(max(v, lower), upper)
  if (!is.null(from)) {
    # from another maximum inside the confidence set (value from$v,
    # parameters from$theta): the search goes on beyond it
    pf <- ev(from$v, from$theta)
    if (is.finite(pf$loglik)) {
      pts <- list(c(v = from$v, s = signed_root(pf$loglik, ll0, from$v, est)))
      start <- pf$theta
    }
  }
  v <- clamp(pts[[1]][["v"]] + dir * z * se)
  for (it in 1:12) {
    pp <- ev(v, start)
    if (!is.finite(pp$loglik)) return(NA_real_)
    s <- signed_root(pp$loglik, ll0, v, est)
    if (v == lower && abs(s) < z) return(lower)
    if (v == upper && abs(s) < z) return(NA_real_)
    pts[[length(pts) + 1L]] <- c(v = v, s = s)
    if (abs(abs(s) - z) < 2e-3) return(v)
    start <- pp$theta
    a <- pts[[length(pts) - 1L]]
    b <- pts[[length(pts)]]
    slope <- (b[["s"]] - a[["s"]]) / (b[["v"]] - a[["v"]])
    vn <- if (is.finite(slope) && slope > 0) b[["v"]] + (dir * z - b[["s"]]) / slope else
      b[["v"]] + dir * z * se
    step <- vn - b[["v"]]
    v <- clamp(b[["v"]] + sign(step) * min(abs(step), 2^it * z * se))
  }
  NA_real_
}

# When r was estimated: the information of all parameters and r together,
# the derivatives in r by central differences of the log-likelihood and the
# score at the estimates (step 1% of r, at least 1e-3). The covariance of
# the other parameters becomes its block of the inverse (kept conditional
# on r in $vcov_given_r, or used as $vcov when control$condition.r), and
# $r_se the standard error of r. At r = 0, the edge of the range, the
# fit conditions on r.
account_for_r <- function(obj, control) {
  V <- obj$vcov
  if (anyNA(V) || obj$r <= 0) return(obj)
  pm <- profile_model(obj)
  th <- optimiser_theta(obj)
  h <- min(max(1e-3, 1e-2 * obj$r), obj$r / 2)
  eng <- engine_open(pm$mod, 1L)
  on.exit(engine_close(eng), add = TRUE)
  at <- function(v) {
    e <- eval_fit(eng, th, pm$mod, v, obj$quad, 1L)
    list(ll = e$loglik, s = map_score(pm$Tm, e$score))
  }
  p <- at(obj$r + h); m <- at(obj$r - h); c0 <- at(obj$r)
  Irr <- -(p$ll - 2 * c0$ll + m$ll) / h^2
  cross <- (p$s - m$s) / (2 * h)
  I <- solve(V)
  Ifull <- rbind(cbind(I, -cross), c(-cross, Irr))
  Vf <- tryCatch(chol2inv(chol((Ifull + t(Ifull)) / 2)), error = function(e) NULL)
  if (is.null(Vf) || any(diag(Vf) <= 0)) {
    warning("tovald: the information including r is not positive definite; standard errors condition on r",
            call. = FALSE)
    return(obj)
  }
  np <- length(th)
  obj$r_se <- sqrt(Vf[np + 1L, np + 1L])
  obj$vcov_given_r <- V
  if (!isTRUE(control$condition.r)) {
    Vt <- Vf[seq_len(np), seq_len(np)]
    dimnames(Vt) <- dimnames(V)
    obj$vcov <- Vt
    obj$se <- sqrt(diag(Vt))
  }
  obj
}
