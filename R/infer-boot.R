# The cluster bootstrap: resampled fits and their intervals.

# The other maxima of a fit within this many log-likelihood units of the best
# are starts of each bootstrap replicate.
BOOT_MAXIMA_REACH <- 10

#' Cluster or parametric bootstrap of a tovald fit
#'
#' Refits the model to resamples of whole clusters (or to events drawn from
#' the fitted model) and returns the replicate estimates with their own
#' standard errors, for bootstrap intervals ([confint.tovald()] with
#' `method = "boot"`).
#'
#' @details
#' Clusters are resampled with replacement (a cluster drawn twice enters as
#' two distinct clusters) and the model is refitted to each resample from the
#' estimates of `object` (same knots, smoothing weight, `r`, quadrature and
#' settings). The resamples are drawn in this R session before any fit, so the
#' result is reproducible from `seed` (or from [set.seed()] when `seed` is
#' `NULL`) and does not depend on the number of workers. The replicates run
#' in parallel on the workers of [tovald.control()] (`workers =`, taken from
#' the fit's settings or given here); a progress bar is shown when they take
#' a while. The result remembers the fit it was made from, and
#' [confint.tovald()] refuses it for another fit.
#'
#' The parametric bootstrap (`type = "parametric"`) draws, for each
#' replicate, a new random effect for every cluster from its fitted normal
#' distribution and, for every subject, whether the event had happened by
#' its observation time, with probability `(1 - pi) (1 - S(t | u))` at the
#' estimates; the jackknife, when asked for, leaves out clusters as before.
#' Each replicate keeps all the clusters, so that it is as informative as
#' the data; the intervals then rest on the fitted model being right.
#'
#' Why replicates can spread more than the estimates do: a resample of `m`
#' clusters holds on average only 63% of them distinct, which weakens an
#' identification that is weak already (the cure and hazard effects of one
#' covariate); a replicate can reach another maximum of the likelihood than
#' the fit did. The result records, per replicate, the number of distinct
#' clusters (`distinct`) and whether its best maximum came from another
#' maximum of the fit (`maximum`, 1 from the estimates), so that their part
#' can be seen. The knots and smoothing weight are held at the fit's: in
#' the package's simulation study, choosing them again in every replicate
#' made the replicates spread more, not less. The studentised interval
#' (`boot.type = "student"` in [confint.tovald()]) divides every replicate's
#' deviation by its own standard error, so that replicates that landed
#' where the data say little weigh less; it covered less than the
#' percentile interval there, as such replicates' standard errors are too
#' small.
#'
#' @param object a `tovald` fit.
#' @param R number of replicates.
#' @param seed optional seed of the resampling (or of the events drawn);
#'   the random-number state of the session is left as it was when it is
#'   given.
#' @param workers number of local workers or a cluster object from
#'   [parallel::makeCluster()]; by default those of the fit.
#' @param progress logical: show a progress bar (only when the replicates
#'   take more than a few seconds). `options(TOVALD.progress = FALSE)`
#'   silences the bars of every long call of the package.
#' @param jackknife logical: also refit with each cluster left out in turn
#'   (`m` more fits), for the acceleration of the BCa interval.
#' @param search.r logical: when `r` was estimated, choose it again in every
#'   replicate over the grid of the fit (the grid's fits, the starts at its
#'   best point and the search between its neighbours: as many fits as the
#'   fit took), so that the intervals of the other parameters include the
#'   uncertainty about `r`, and `"r"` gets an interval too (column `r` of
#'   `t`). By default when `r` was estimated; `FALSE` holds `r` at its
#'   estimate.
#' @param type `"cluster"` (the default) resamples whole clusters;
#'   `"parametric"` keeps the fit's clusters, subjects, observation times
#'   and covariates and draws new events from the fitted model (see
#'   Details).
#' @param profile logical, or names of parameters: also give every replicate
#'   (for those parameters; all with `TRUE`) the signed root of its
#'   profile drop at the fit's estimate of each parameter,
#'   `sign(t_b - t0) sqrt(2 (l_b(theta_b) - l_b(t0)))`, `l_b(theta_b)` the
#'   replicate's maximum and `l_b(t0)` its maximum with that parameter held
#'   at the fit's estimate `t0` (one constrained fit per parameter and
#'   replicate, from the replicate's estimates): the cutoffs of the
#'   bootstrap-calibrated profile interval (`boot.type = "profile"` in
#'   [confint.tovald()]). It holds `r` at its estimate.
#' @return An object of class `tovald_boot`: `t`, the `R` x `npar` matrix of
#'   replicate estimates (`NA` rows for replicates whose fit failed or did
#'   not converge), `se` the matrix of their standard errors (`NA` where the
#'   replicate's information is not positive definite), `t0` and `se0` the
#'   estimates of `object` and their standard errors (for `r` held at its
#'   estimate, as in the replicates), `distinct`, `maximum`, `jack` (the
#'   leave-one-cluster-out estimates, `NULL` without `jackknife`), `roots`
#'   (the `R` x `npar` matrix of the signed roots, `NULL` without
#'   `profile`; `NA` where a constrained fit failed), `profiled` (the names
#'   of the parameters whose profile drops were asked for), `R`,
#'   `seed`, `failed`.
#'   Printing it gives, for each parameter, the estimate, the bootstrap
#'   estimate of its bias (the mean of the replicates minus the estimate),
#'   the bootstrap standard error and the SD of the replicates, over the
#'   replicates that converged. The standard error is their interquartile
#'   range / 1.349: the replicates can have heavier tails than the
#'   estimates have over data sets, which inflate their SD but not their
#'   quartiles; much of that excess comes from replicates whose best
#'   maximum was another maximum of the fit (the package's simulation
#'   study, in the vignette's section "Which confidence intervals?").
#'   A bootstrap bias that is large against the standard error signals
#'   weakly identified estimates; subtracting it is no cure (it did not
#'   lower the bias of log(sigma) or of the hazard coefficients in that
#'   study).
#' @references
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge: Cambridge University Press.
#' @seealso [confint.tovald()] with `method = "boot"`.
#' @examples
#' \donttest{
#' d <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, seed = 1)
#' fit <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)
#' b <- tovald_boot(fit, R = 20, seed = 1)
#' confint(fit, c("hazard:x1", "log(sigma)"), method = "boot", boot = b)
#' }
#' @export
tovald_boot <- function(object, R = 199, seed = NULL, workers = NULL, progress = TRUE, jackknife = FALSE,
                        search.r = NULL, profile = FALSE, type = c("cluster", "parametric")) {
  if (!inherits(object, "tovald")) stop("tovald_boot(): 'object' must be a tovald fit", call. = FALSE)
  need_subjects(object$model, "tovald_boot()")
  type <- match.arg(type)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 1 || R != round(R))
    stop("tovald_boot(): 'R' must be a whole number >= 1", call. = FALSE)
  if (!is_flag(progress)) stop("tovald_boot(): 'progress' must be TRUE or FALSE", call. = FALSE)
  if (!is_flag(jackknife)) stop("tovald_boot(): 'jackknife' must be TRUE or FALSE", call. = FALSE)
  if (is.character(profile)) {
    bad <- setdiff(profile, names(object$coefficients))
    if (length(bad))
      stop(sprintf("tovald_boot(): 'profile': %s", unknown_parms_text(bad, names(object$coefficients))), call. = FALSE)
    profile <- match(names(object$coefficients), profile, 0L) > 0L
  } else if (is_flag(profile)) profile <- rep(profile, length(object$coefficients))
  else stop("tovald_boot(): 'profile' must be TRUE, FALSE or names of parameters", call. = FALSE)
  if (is.null(search.r)) search.r <- !is.null(object$profile) && !any(profile)
  if (!is_flag(search.r)) stop("tovald_boot(): 'search.r' must be TRUE or FALSE", call. = FALSE)
  if (search.r && is.null(object$profile))
    stop(sprintf("tovald_boot(): 'search.r': r was held at %g in this fit, not estimated", object$r), call. = FALSE)
  if (search.r && any(profile))
    stop("tovald_boot(): 'profile': the replicates' profile drops hold r at its estimate; use search.r = FALSE",
         call. = FALSE)
  ctl <- fit_control(object)
  if (is.null(workers)) workers <- control_workers(ctl)
  if (!inherits(workers, "cluster") && !(is.numeric(workers) && length(workers) == 1L &&
                                         is.finite(workers) && workers >= 1 && workers == round(workers)))
    stop("tovald_boot(): 'workers' must be a whole number >= 1 or a cluster object from parallel::makeCluster()",
         call. = FALSE)
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  }
  draws <- if (type == "cluster") boot_draws(object$model$m, as.integer(R), seed) else
    event_draws(object, as.integer(R), seed)
  grid <- if (search.r) object$profile$r[object$profile$grid]
  out <- boot_fits(object, draws, ctl, workers, progress, boot_label(type), grid, profile)
  nm <- c(names(object$coefficients), if (search.r) "r")
  rep_mat <- function(what) {
    m <- matrix(NA_real_, R, length(nm), dimnames = list(NULL, nm))
    for (b in which(out$ok)) m[b, ] <- out$fits[[b]][[what]]
    m
  }
  if (any(!out$ok))
    warning(sprintf("tovald_boot: %d of %d replicate fits failed or did not converge; they are left out",
                    sum(!out$ok), R), call. = FALSE)
  jack <- NULL
  if (jackknife) {
    jf <- boot_fits(object, lapply(seq_len(object$model$m), function(i) seq_len(object$model$m)[-i]), ctl, workers,
                    progress, "Cluster jackknife", grid)
    jack <- matrix(NA_real_, object$model$m, length(nm), dimnames = list(NULL, nm))
    for (i in which(jf$ok)) jack[i, ] <- jf$fits[[i]]$theta
  }
  se0 <- c(sqrt(pmax(diag(vcov(object, condition.r = TRUE)), 0)), r = NA_real_)
  structure(list(t = rep_mat("theta"), se = rep_mat("se"),
                 t0 = stats::setNames(c(unname(object$coefficients), if (search.r) object$r), nm),
                 se0 = stats::setNames(se0[nm], nm), search.r = search.r, type = type,
                 distinct = if (type == "cluster") vapply(draws, function(i) length(unique(i)), 0L),
                 maximum = vapply(seq_len(R), function(b) if (out$ok[b]) out$fits[[b]]$maximum else NA_integer_, 0L),
                 jack = jack, roots = if (any(profile)) rep_mat("roots"),
                 profiled = names(object$coefficients)[profile],
                 R = R, seed = attr(draws, "seed"), failed = sum(!out$ok),
                 fit = fit_fingerprint(object)),
            class = "tovald_boot")
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# Replicate fits to the resamples `draws` (cluster numbers, or the events
# of a parametric draw: replicate_model()) in parallel, with a progress bar
# between chunks of them; r chosen again over `grid` when it is given; with
# `profile` (a flag per parameter), the signed roots of the replicates'
# profile drops of those parameters too.
boot_fits <- function(object, draws, ctl, workers, progress, label, grid = NULL, profile = NULL) {
  workers <- live_workers(workers)
  set <- task_settings(optim_settings(ctl, workers = workers))
  one <- function(idx) boot_replicate(object, idx, set, grid, profile)
  n <- length(draws)
  chunk <- if (inherits(workers, "cluster")) 2L * length(workers) else 2L * max(1L, as.integer(workers))
  groups <- split(seq_len(n), ceiling(seq_len(n) / chunk))
  out <- vector("list", n)
  bar <- progress_start(label, n, progress)
  for (g in groups) {
    out[g] <- task_lapply(draws[g], one, workers, size = object$model$N)
    progress_tick(bar, max(g))
  }
  progress_done(bar)
  np <- length(object$coefficients) + !is.null(grid)
  ok <- vapply(out, function(v) is.list(v) && is.numeric(v$theta) && length(v$theta) == np, NA)
  list(fits = out, ok = ok)
}

# What identifies the fit a bootstrap was made from.
fit_fingerprint <- function(object) {
  list(coefficients = object$coefficients, loglik = object$loglik, n = object$model$N, m = object$model$m)
}

# Stop unless `boot` is a bootstrap of `object`.
check_boot <- function(boot, object) {
  if (!inherits(boot, "tovald_boot")) stop("tovald: 'boot' must be a result of tovald_boot()", call. = FALSE)
  fp <- boot$fit
  a <- fit_fingerprint(object)
  same <- !is.null(fp) && identical(names(fp$coefficients), names(a$coefficients)) &&
    identical(c(fp$n, fp$m), c(a$n, a$m)) &&
    isTRUE(all.equal(unname(fp$coefficients), unname(a$coefficients), tolerance = 1e-8)) &&
    isTRUE(all.equal(fp$loglik, a$loglik, tolerance = 1e-10))
  if (!same)
    stop("tovald: 'boot' was made from another fit (its estimates, data or model differ from this one's); call tovald_boot() on this fit",
         call. = FALSE)
  invisible(boot)
}

# The bootstrap standard error of one parameter: the interquartile range
# of its replicates / 1.349 (the interquartile range of a normal
# distribution in SDs), the spread of their body. The replicates of a weakly
# identified fit have heavier tails than the estimates have over data sets
# (a resample holds fewer distinct clusters, some replicates reach another
# maximum), which inflate their SD but hardly their quartiles.
boot_se <- function(tt) stats::IQR(tt, na.rm = TRUE) / (2 * stats::qnorm(0.75))

boot_label <- function(type) if (identical(type, "parametric")) "Parametric bootstrap" else "Cluster bootstrap"

# R resamples of the m cluster indices, drawn from `seed` or from the
# session's stream (tovald_boot() restores the session's state when a seed
# is given).
boot_draws <- function(m, R, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  out <- lapply(seq_len(R), function(b) sample.int(m, m, replace = TRUE))
  attr(out, "seed") <- seed
  out
}

# R sets of events drawn from the fitted model at the fit's subjects,
# observation times and covariates (in the model's order): every cluster a
# new random effect from its normal distribution, every subject the event by
# its time with probability (1 - pi) (1 - S(t | u)).
event_draws <- function(object, R, seed = NULL) {
  if (isTRUE(object$weighted))
    stop("tovald: new events from the fitted model (simulate(), the parametric bootstrap) are drawn one per row of the data, and the rows of this fit stand for several subjects (weights or counts); expand the rows, or use the cluster bootstrap (tovald_boot(type = \"cluster\"))",
         call. = FALSE)
  if (!is.null(seed)) set.seed(seed)
  sp <- subject_parts(object)
  mod <- object$model
  out <- lapply(seq_len(R), function(b) {
    u <- stats::rnorm(mod$m)[mod$cid]
    p <- (1 - sp$pi) * event_susceptible(sp$H0 * exp(sp$sigma * u), object$r)
    list(delta = as.numeric(stats::runif(mod$N) < p))
  })
  attr(out, "seed") <- seed
  out
}

# The standardised model of one replicate: the fit's data with the events
# of a parametric draw (a list holding `delta`, in the model's order), or
# the resample of the clusters `draw`.
replicate_model <- function(object, draw) {
  if (!is.list(draw)) return(optimiser_model(object, resample_data(object, draw)))
  mod <- optimiser_model(object)
  mod$delta <- draw$delta
  mod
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

# One bootstrap replicate: the estimates refitted from those of the fit
# (list: theta and se on the user's scale, `maximum` the start that gave
# the best), or NULL when the fit fails or does not converge. With a
# `grid`, r is chosen again over it as the fit chose it (r last in theta).
# `settings` those of the optimiser. With `profile`, a flag per parameter,
# also `roots` (replicate_roots(), NA for the parameters not flagged).
boot_replicate <- function(object, idx, settings, grid = NULL, profile = NULL) {
  tryCatch({
    mod <- replicate_model(object, idx)
    if (mod$ix$npar != length(object$coefficients)) return(NULL)
    rule <- fit_rule(object)
    if (!is.null(grid)) {
      f <- suppressWarnings(fit_over_r(optim_state(mod, grid, rule, settings))$fit)
      if (!isTRUE(f$result$converged) || !all(is.finite(f$state$theta))) return(NULL)
      return(list(theta = c(unname(user_theta(object, f$state$theta)), f$state$r), se = c(replicate_se(object, f), NA),
                  maximum = NA_integer_))
    }
    # from the estimates and from every other maximum the fit's starts
    # reached: the replicate's estimate is its best maximum, as the fit's is
    starts <- c(list(optimiser_theta(object)),
                lapply(other_maxima(object, BOOT_MAXIMA_REACH), optimiser_theta, object = object))
    fits <- lapply(starts, function(th) unless_numeric(suppressWarnings(
      fit_r(optim_state(mod, object$r, rule, settings, theta = th)))))
    b <- best_fit(fits)
    f <- if (!is.na(b)) fits[[b]]
    if (!isTRUE(f$result$converged) || !all(is.finite(f$state$theta))) return(NULL)
    list(theta = unname(user_theta(object, f$state$theta)), se = replicate_se(object, f), maximum = b,
         roots = if (any(profile)) replicate_roots(object, mod, f, settings, profile))
  }, error = function(e) if (is_numeric_failure(e)) NULL else stop(e))
}

# The signed roots of a replicate's profile drops at the fit's estimates t0:
# for each parameter k, sign(t_bk - t0_k) sqrt(2 (l_b - l_bk)), l_b the
# replicate's penalised log-likelihood at its estimates t_b (fit `f`, a run, on the
# resample's model `mod`) and l_bk its maximum with parameter k held at
# t0_k, from t_b; NA where that fit fails and for the parameters not in
# `which` (flags). The replicate plays the data and
# the fit the truth, so their quantiles stand for those of the root at the
# true value.
replicate_roots <- function(object, mod, f, settings, which = rep(TRUE, length(f$state$theta))) {
  pm <- standardised_model(object, mod)
  tb <- unname(user_theta(object, f$state$theta))
  t0 <- unname(object$coefficients)
  ctl <- no_se_settings(settings)
  vapply(seq_along(t0), function(k) {
    if (!which[k]) return(NA_real_)
    p <- unless_numeric(profile_point(object, pm, k, t0[k], tb, ctl), list(loglik = NA_real_))
    sign(tb[k] - t0[k]) * sqrt(2 * max(f$result$loglik - p$loglik, 0))
  }, 0)
}

# The cutoffs of the bootstrap-calibrated profile interval of one parameter
# from its replicates' signed roots: the interval is {v : q(a) <= root(v)
# <= q(1 - a)}, root(v) = sign(t0 - v) sqrt(2 (l - l(v))) the fit's signed
# root and q the roots' quantiles (type 7), so the lower bound is where
# the root of the drop reaches q(1 - a) and the upper where it reaches
# -q(a): c(lower, upper). With roots whose quantiles are the normal ones
# it is the profile interval.
boot_profile_cutoffs <- function(roots, level) {
  a <- (1 - level) / 2
  q <- stats::quantile(roots[is.finite(roots)], c(a, 1 - a), names = FALSE)
  c(q[2], -q[1])
}

# Standard errors of a replicate fit (a run) on the user's scale (NA when
# its information is not positive definite or was not formed).
replicate_se <- function(object, f) {
  np <- length(f$state$theta)
  V <- if (is.null(f$result$info)) NULL else tryCatch(solve(f$result$info), error = function(e) NULL)
  if (is.null(V) || any(!is.finite(diag(V))) || any(diag(V) <= 0)) return(rep(NA_real_, np))
  sqrt(pmax(diag(map_vcov(fit_map(object), V)), 0))
}

# Bootstrap intervals of `parm` (NA for aliased parameters, which have no
# replicates), with a warning when too few replicates converged for the
# level.
boot_ci <- function(boot, parm, level, type) {
  ok <- stats::complete.cases(boot$t)
  n <- sum(ok)
  if (n < 2L)
    stop(sprintf("tovald: 'R': %d converged bootstrap replicate%s give%s no interval; use R = 199 or more",
                 n, if (n == 1L) "" else "s", if (n == 1L) "s" else ""), call. = FALSE)
  a <- (1 - level) / 2
  if (n * a < 1)
    warning(sprintf("tovald: only %d bootstrap replicates converged: the bounds of a %s%% interval rest on the most extreme of them; use R = 199 or more (999 for type \"bca\")",
                    n, format(100 * level)), call. = FALSE)
  if (type == "profile") stop("internal: the calibrated profile is profile_ci()'s", call. = FALSE)
  if (type == "bca" && is.null(boot$jack))
    stop("tovald: 'boot.type' = \"bca\" needs the cluster jackknife: make 'boot' with tovald_boot(fit, jackknife = TRUE)",
         call. = FALSE)
  t(vapply(parm, function(p) {
    if (!p %in% colnames(boot$t)) return(c(NA_real_, NA_real_))
    boot_interval(boot$t[ok, p], boot$t0[[p]], level, type, se = boot$se[ok, p], se0 = boot$se0[[p]],
                  jack = boot$jack[, p])
  }, c(0, 0)))
}

# One parameter's bootstrap interval from its replicates `tt` (quantiles of
# type 7, as quantile() gives by default):
# - percentile: the a and 1 - a quantiles of the replicates;
# - basic: 2 t0 minus those, reversed;
# - student (bootstrap-t): with the replicates' own standard errors `se`,
#   t0 - se0 q(1 - a) and t0 - se0 q(a), q the quantiles of (tt - t0) / se;
# - bca: the replicates' quantiles at pnorm(z0 + (z0 + z) / (1 - acc (z0 + z)))
#   for z = qnorm(a), qnorm(1 - a), with z0 = qnorm(share of replicates
#   below t0) and acc = sum(d^3) / (6 sum(d^2)^1.5), d the deviations of the
#   jackknife estimates `jack` from their mean.
boot_interval <- function(tt, t0, level, type, se = NULL, se0 = NULL, jack = NULL) {
  a <- (1 - level) / 2
  q <- function(x, p) stats::quantile(x, p, names = FALSE, na.rm = TRUE)
  switch(type,
    percentile = q(tt, c(a, 1 - a)),
    basic = 2 * t0 - rev(q(tt, c(a, 1 - a))),
    student = {
      ts <- (tt - t0) / se
      t0 - se0 * rev(q(ts[is.finite(ts)], c(a, 1 - a)))
    },
    bca = {
      z0 <- stats::qnorm(mean(tt < t0))
      d <- mean(jack, na.rm = TRUE) - jack[is.finite(jack)]
      acc <- sum(d^3) / (6 * sum(d^2)^1.5)
      if (!is.finite(acc)) acc <- 0
      z <- stats::qnorm(c(a, 1 - a))
      q(tt, stats::pnorm(z0 + (z0 + z) / (1 - acc * (z0 + z))))
    })
}
