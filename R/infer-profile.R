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
#' `confint()` gives profile-likelihood intervals by default, as lme4
#' does: each bound is where twice the drop of the penalised
#' log-likelihood, maximised over the other parameters, reaches the
#' chi-squared quantile of one degree of freedom. The search for a bound
#' goes outwards until it has passed the cutoff and then closes in on it,
#' so it does not stop short. Where the profile stays within the cutoff up
#' to the edge of a parameter's range (r at 0), that edge is the bound and
#' the interval is one-sided; where it stays within far out (10,000 Wald
#' half-widths) or its fits fail, the bound is infinite: both come with a
#' message saying so. A fit that did not converge gives a warning, as does a
#' profile that rises above the fit's maximum. Profiles cost some ten fits
#' per bound.
#'
#' `method = "Wald"` gives the estimate plus or minus a normal quantile
#' times the standard error: adequate when the log-likelihood is close to
#' quadratic around the estimates (large data, effects that are well
#' identified). In a mixture cure model a covariate's effect on the cure
#' probability and on the hazard of the susceptibles can be weakly
#' identified (small clusters, an odds-type survival form with r of 1 or
#' more, few events late in follow-up); the estimates then have heavy tails
#' and Wald intervals cover less than their level, profile intervals
#' closer to it (the package's simulation study, see the vignette).
#' [summary.tovald()] with
#' `profile = TRUE` names the coefficients whose two intervals differ.
#'
#' `method = "boot"` gives cluster-bootstrap intervals (see
#' [tovald_boot()]) of type `boot.type`: `"percentile"` (the quantiles of
#' the replicates), `"basic"`, `"student"` (bootstrap-t: the quantiles of
#' every replicate's deviation from the estimate divided by its own
#' standard error, scaled by the fit's standard error) or `"bca"` (bias
#' corrected and accelerated, the acceleration from the cluster jackknife:
#' `m` more fits). In the package's simulation study percentile intervals
#' were safe, but wider than needed where the replicates spread more than the
#' estimates do (see [tovald_boot()]). With fewer converged replicates than
#' the level needs for its tails (40 for 95%) a warning is given; one
#' replicate is refused. A bootstrap made from another fit is refused.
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
#' When `r` was estimated, `"r"` has a profile interval (fits at fixed `r`),
#' one-sided `[0, upper]` when `r` is at 0, and a Wald interval when `$r_se`
#' is available (it is `NA` at \code{r = 0}, with the reason in its attribute
#' `"reason"`). The profile intervals of the other parameters then account
#' for `r` having been chosen: the profile is maximised over `r` as well,
#' over the values of `r` the fit tried whose own profile lies inside the
#' cutoff (so at the resolution of the grid), each against the overall
#' maximum; it costs one profile for each such value. `condition.r = TRUE`
#' holds `r` at its estimate. The Wald intervals use `vcov()`, which
#' accounts for `r` by its information. The bootstrap run by `confint()`
#' chooses `r` again in every replicate over the fit's grid (`search.r` in
#' [tovald_boot()]: each replicate then costs as many fits as the fit did),
#' and so gives `"r"` an interval too; with `condition.r = TRUE` it holds
#' `r` at its estimate. Replicates always keep the knots and smoothing
#' weight of the fit.
#'
#' Profiles and the bootstrap run in parallel on the workers of
#' [tovald.control()] (`workers =`).
#'
#' @param object a `tovald` fit.
#' @param type `"model"` or `"robust"`.
#' @param condition.r logical: when `r` was estimated, give the covariance
#'   matrix (`vcov()`) or the profile intervals (`confint()`) for `r` held
#'   fixed at its estimate.
#' @param parm parameters (names or indices); all by default. `"r"` is
#'   accepted when `r` was estimated.
#' @param level confidence level.
#' @param method `"profile"` (the default), `"Wald"` (`"wald"` is accepted
#'   too) or `"boot"`.
#' @param boot for `method = "boot"`: the result of [tovald_boot()] to
#'   use; by default it is run with `R` replicates and `seed`.
#' @param R,seed number of bootstrap replicates and seed, passed to
#'   [tovald_boot()].
#' @param boot.type `"percentile"`, `"basic"`, `"student"` or `"bca"`
#'   bootstrap intervals (see Details).
#' @param ... unused.
#' @return `vcov()`: a matrix. `confint()`: a matrix with one row per
#'   parameter and columns for the lower and upper bounds.
#' @references
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge: Cambridge University Press.
#'
#' Liang, K.-Y. and Zeger, S. L. (1986). Longitudinal data analysis using
#' generalized linear models. *Biometrika*, 73, 13--22.
#'
#' Louis, T. A. (1982). Finding the observed information matrix when using
#' the EM algorithm. *Journal of the Royal Statistical Society, Series B*,
#' 44, 226--233.
#' @seealso [summary.tovald()]; [tovald_boot()] for the bootstrap
#'   replicates; `condition.r` in [tovald.control()].
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'               time = "obs_time", cluster = "id")
#' sqrt(diag(vcov(fit, type = "robust")))[1:5]
#' confint(fit, "hazard:x1", method = "Wald")
#' \donttest{
#' confint(fit, "hazard:x1")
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

ci_parm <- function(object, parm) {
  nm <- c(names(coef(object)), "r")
  if (is.null(parm)) return(names(coef(object)))
  if (is.numeric(parm)) parm <- nm[parm]
  bad <- setdiff(parm, nm)
  if (length(bad)) stop(sprintf("tovald: 'parm': unknown parameter%s %s", if (length(bad) > 1) "s" else "",
                                paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  if ("r" %in% parm && is.null(object$profile))
    stop(sprintf("tovald: 'parm': r was held at %g in this fit, not estimated, so it has no interval; give tovald() a grid of r (e.g. r = seq(0, 2, 0.25)) to estimate it",
                 object$r), call. = FALSE)
  parm
}

#' @rdname tovald-inference
#' @export
confint.tovald <- function(object, parm, level = 0.95, method = c("profile", "Wald", "boot"),
                           boot = NULL, R = 199, seed = NULL,
                           boot.type = c("percentile", "basic", "student", "bca"),
                           condition.r = FALSE, ...) {
  if (is.character(method) && length(method) == 1L && identical(tolower(method), "wald")) method <- "Wald"
  method <- match.arg(method)
  boot.type <- match.arg(boot.type)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  if (!is_flag(condition.r)) stop("tovald: 'condition.r' must be TRUE or FALSE", call. = FALSE)
  parm <- ci_parm(object, if (missing(parm)) NULL else parm)
  ci <- switch(method,
    Wald = wald_ci(object, parm, level),
    profile = profile_ci(object, parm, level, condition.r),
    boot = {
      if (is.null(boot))
        boot <- tovald_boot(object, R = R, seed = seed, jackknife = boot.type == "bca",
                            search.r = !is.null(object$profile) && !condition.r)
      check_boot(boot, object)
      if ("r" %in% parm && !isTRUE(boot$search.r))
        stop("tovald: 'parm': this bootstrap holds r at its estimate; use method = \"profile\" for the interval of r, or a bootstrap with tovald_boot(fit, search.r = TRUE)",
             call. = FALSE)
      boot_ci(boot, parm, level, boot.type)
    })
  dimnames(ci) <- list(parm, ci_labels(level))
  ci
}

wald_ci <- function(object, parm, level) {
  cf <- c(coef(object), r = object$r)
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- c(sqrt(pmax(diag(vcov(object)), 0)), r = if (is.null(object$r_se)) NA_real_ else object$r_se)
  if ("r" %in% parm && !is.finite(se[["r"]]))
    stop(sprintf("tovald: 'parm': r has no Wald interval (%s); use method = \"profile\"",
                 r_se_reason(object)), call. = FALSE)
  cbind(cf[parm] - z * se[parm], cf[parm] + z * se[parm])
}

#' Cluster bootstrap of a tovald fit
#'
#' Resamples whole clusters with replacement (a cluster drawn twice enters
#' as two distinct clusters), refits the model to each resample from the
#' estimates of `object` (same knots, smoothing weight, `r`, quadrature and
#' settings) and returns the replicate estimates with their own standard
#' errors. The resamples are drawn in this R session before any fit, so the
#' result is reproducible from `seed` (or from [set.seed()] when `seed` is
#' `NULL`) and does not depend on the number of workers. The replicates run
#' in parallel on the workers of [tovald.control()] (`workers =`, taken from
#' the fit's settings or given here); a progress bar is shown when they take
#' a while. The result remembers the fit it was made from, and
#' [confint.tovald()] refuses it for another fit.
#'
#' Why replicates can spread more than the estimates do: a resample of `m`
#' clusters holds on average only 63% of them distinct, which weakens an
#' identification that is weak already (the cure and hazard effects of one
#' covariate); a replicate can reach another maximum of the likelihood than
#' the fit did; and the smoothing weight is held at the fit's. The result
#' records, per replicate, the number of distinct clusters (`distinct`) and
#' whether its best maximum came from another maximum of the fit
#' (`maximum`, 1 from the estimates), so that their part can be seen. The
#' studentised interval (`boot.type = "student"` in [confint.tovald()])
#' divides every replicate's deviation by its own standard error, so that
#' replicates that landed where the data say little weigh less.
#'
#' @param object a `tovald` fit.
#' @param R number of replicates.
#' @param seed optional seed of the resampling; the random-number state of
#'   the session is left as it was when it is given.
#' @param workers number of local workers or a cluster object from
#'   [parallel::makeCluster()]; by default those of the fit.
#' @param progress logical: show a progress bar (only when the replicates
#'   take more than a few seconds).
#' @param jackknife logical: also refit with each cluster left out in turn
#'   (`m` more fits), for the acceleration of the BCa interval.
#' @param search.r logical: when `r` was estimated, choose it again in every
#'   replicate over the grid of the fit (the grid's fits, the starts at its
#'   best point and the search between its neighbours: as many fits as the
#'   fit took), so that the intervals of the other parameters include the
#'   uncertainty about `r`, and `"r"` gets an interval too (column `r` of
#'   `t`). By default when `r` was estimated; `FALSE` holds `r` at its
#'   estimate.
#' @return An object of class `tovald_boot`: `t`, the `R` x `npar` matrix of
#'   replicate estimates (`NA` rows for replicates whose fit failed or did
#'   not converge), `se` the matrix of their standard errors (`NA` where the
#'   replicate's information is not positive definite), `t0` and `se0` the
#'   estimates of `object` and their standard errors (for `r` held at its
#'   estimate, as in the replicates), `distinct`, `maximum`, `jack` (the
#'   leave-one-cluster-out estimates, `NULL` without `jackknife`), `R`,
#'   `seed`, `failed`.
#'   Printing it gives, for each parameter, the estimate, the bootstrap
#'   estimate of its bias (the mean of the replicates minus the estimate),
#'   the bootstrap standard error (the SD of the replicates) and a robust
#'   one (their interquartile range / 1.349), over the replicates that
#'   converged. The replicates can have heavier tails than the estimates
#'   have over data sets, which the robust one resists (in the package's
#'   simulation study mostly from the replicates whose best maximum was
#'   another maximum of the fit; the figures are in
#'   `system.file("study", "results.md", package = "TOVALD")`).
#'   A bootstrap bias that is large against the standard error signals
#'   weakly identified estimates; subtracting it is no cure: in the
#'   package's simulation study the corrected estimates of log(sigma) and
#'   of the hazard coefficients were not less biased.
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
                        search.r = NULL) {
  if (!inherits(object, "tovald")) stop("tovald_boot(): 'object' must be a tovald fit", call. = FALSE)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 1 || R != round(R))
    stop("tovald_boot(): 'R' must be a whole number >= 1", call. = FALSE)
  if (!is_flag(progress)) stop("tovald_boot(): 'progress' must be TRUE or FALSE", call. = FALSE)
  if (!is_flag(jackknife)) stop("tovald_boot(): 'jackknife' must be TRUE or FALSE", call. = FALSE)
  if (is.null(search.r)) search.r <- !is.null(object$profile)
  if (!is_flag(search.r)) stop("tovald_boot(): 'search.r' must be TRUE or FALSE", call. = FALSE)
  if (search.r && is.null(object$profile))
    stop(sprintf("tovald_boot(): 'search.r': r was held at %g in this fit, not estimated", object$r), call. = FALSE)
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
  draws <- boot_draws(object$m, as.integer(R), seed)
  grid <- if (search.r) object$profile$r[object$profile$grid]
  out <- boot_fits(object, draws, ctl, workers, progress, "Cluster bootstrap", grid)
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
    jf <- boot_fits(object, lapply(seq_len(object$m), function(i) seq_len(object$m)[-i]), ctl, workers,
                    progress, "Cluster jackknife", grid)
    jack <- matrix(NA_real_, object$m, length(nm), dimnames = list(NULL, nm))
    for (i in which(jf$ok)) jack[i, ] <- jf$fits[[i]]$theta
  }
  se0 <- c(sqrt(pmax(diag(vcov(object, condition.r = TRUE)), 0)), r = NA_real_)
  structure(list(t = rep_mat("theta"), se = rep_mat("se"),
                 t0 = stats::setNames(c(unname(object$coefficients), if (search.r) object$r), nm),
                 se0 = stats::setNames(se0[nm], nm), search.r = search.r,
                 distinct = vapply(draws, function(i) length(unique(i)), 0L),
                 maximum = vapply(seq_len(R), function(b) if (out$ok[b]) out$fits[[b]]$maximum else NA_integer_, 0L),
                 jack = jack, R = R, seed = attr(draws, "seed"), failed = sum(!out$ok),
                 fit = fit_fingerprint(object)),
            class = "tovald_boot")
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# Replicate fits to the resamples `draws` (lists of cluster numbers) in
# parallel, with a progress bar between chunks of them; r chosen again over
# `grid` when it is given.
boot_fits <- function(object, draws, ctl, workers, progress, label, grid = NULL) {
  workers <- live_workers(workers)
  ctl$workers <- workers
  one <- function(idx) boot_replicate(object, idx, ctl, grid)
  n <- length(draws)
  chunk <- if (inherits(workers, "cluster")) 2L * length(workers) else 2L * max(1L, as.integer(workers))
  groups <- split(seq_len(n), ceiling(seq_len(n) / chunk))
  out <- vector("list", n)
  if (progress) bar <- cli::cli_progress_bar(label, total = n, clear = TRUE, .envir = environment())
  for (g in groups) {
    out[g] <- task_lapply(draws[g], one, workers, size = object$model$N)
    if (progress) cli::cli_progress_update(id = bar, set = max(g), .envir = environment())
  }
  if (progress) cli::cli_progress_done(id = bar, .envir = environment())
  np <- length(object$coefficients) + !is.null(grid)
  ok <- vapply(out, function(v) is.list(v) && is.numeric(v$theta) && length(v$theta) == np, NA)
  list(fits = out, ok = ok)
}

# What identifies the fit a bootstrap was made from.
fit_fingerprint <- function(object) {
  list(coefficients = object$coefficients, loglik = object$loglik, n = object$n, m = object$m)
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
  tab <- cbind(estimate = x$t0, bias = colMeans(tt) - x$t0, "std. error" = apply(tt, 2, stats::sd),
               "robust SE" = apply(tt, 2, stats::IQR) / (2 * stats::qnorm(0.75)))
  print(tab, digits = digits)
  if (!is.null(x$distinct))
    cat(sprintf("\nResamples held %.0f%% of the %d clusters distinct on average%s%s\n",
                100 * mean(x$distinct) / x$fit$m, x$fit$m,
                if (any(x$maximum[ok] > 1L, na.rm = TRUE))
                  sprintf("; %d replicates had their best maximum from another maximum of the fit", sum(x$maximum[ok] > 1L, na.rm = TRUE))
                else "", if (isTRUE(x$search.r)) "; r chosen again in every replicate" else "; r held at its estimate"))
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

# One bootstrap replicate: the estimates refitted from those of the fit
# (list: theta and se on the user's scale, `maximum` the start that gave
# the best), or NULL when the fit fails or does not converge. With a
# `grid`, r is chosen again over it as the fit chose it (r last in theta).
boot_replicate <- function(object, idx, control, grid = NULL) {
  tryCatch({
    mod <- optimiser_model(object, resample_data(object, idx))
    if (mod$ix$npar != length(object$coefficients)) return(NULL)
    if (!is.null(grid)) {
      f <- suppressWarnings(fit_over_r(mod, grid, object$nodes, object$adaptive, task_control(control))$fit)
      if (!isTRUE(f$converged) || !all(is.finite(f$theta))) return(NULL)
      return(list(theta = c(unname(user_theta(object, f$theta)), f$r), se = c(replicate_se(object, f), NA),
                  maximum = NA_integer_))
    }
    # from the estimates and from every other maximum the fit's starts
    # reached: the replicate's estimate is its best maximum, as the fit's is
    starts <- c(list(optimiser_theta(object)),
                lapply(other_maxima(object, BOOT_MAXIMA_REACH), optimiser_theta, object = object))
    fits <- lapply(starts, function(th) tryCatch(suppressWarnings(
      fit_r(mod, object$r, object$nodes, object$adaptive, task_control(control), th)),
      error = function(e) NULL))
    b <- best_fit(fits)
    f <- if (!is.na(b)) fits[[b]]
    if (!isTRUE(f$converged) || !all(is.finite(f$theta))) return(NULL)
    list(theta = unname(user_theta(object, f$theta)), se = replicate_se(object, f), maximum = b)
  }, error = function(e) NULL)
}

# Standard errors of a replicate fit on the user's scale (NA when its
# information is not positive definite or was not formed).
replicate_se <- function(object, f) {
  np <- length(f$theta)
  V <- if (is.null(f$info)) NULL else tryCatch(solve(f$info), error = function(e) NULL)
  if (is.null(V) || any(!is.finite(diag(V))) || any(diag(V) <= 0)) return(rep(NA_real_, np))
  sqrt(pmax(diag(map_vcov(fit_map(object), V)), 0))
}

# The other maxima of a fit within this many log-likelihood units of the best
# are starts of each bootstrap replicate.
BOOT_MAXIMA_REACH <- 10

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

# Profile-likelihood intervals: for each parameter the values where the
# root of twice the drop of the profile log-likelihood reaches the normal
# quantile (search_bound()). In parallel over the parameters. A bound that
# is an edge of the parameter's range, or that the search could not reach,
# comes with a note, given as one message. When r was estimated (and not
# `condition.r`), the profile of the other parameters is maximised over r
# too (profile_bounds_over_r()).
profile_ci <- function(object, parm, level, condition.r = FALSE) {
  if (!isTRUE(object$converged))
    warning("tovald: the fit did not converge: its profile intervals are measured from a point that need not be the maximum; refit it (see the fit's warnings) before using them",
            call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  ctl <- task_control(fit_control(object))
  ctl$workers <- live_workers(ctl$workers)
  est <- names(object$coefficients)
  over_r <- !is.null(object$profile) && !condition.r
  # aliased parameters (not estimated) get NA; a profile that fails says why
  out <- task_lapply(parm, function(nm) tryCatch({
    k <- match(nm, est)
    if (nm == "r") profile_r_bounds(object, z, ctl)
    else if (is.na(k)) c(NA_real_, NA_real_)
    else if (over_r) profile_bounds_over_r(object, k, z, ctl) else profile_bounds(object, k, z, ctl)
  }, error = function(e) structure(c(NA_real_, NA_real_), notes = paste("the profile failed:", conditionMessage(e)))),
  workers = control_workers(ctl), size = object$model$N)
  notes <- unlist(Map(function(nm, b) if (length(attr(b, "notes"))) paste0("'", nm, "': ", attr(b, "notes")),
                      parm, out))
  higher <- max(vapply(out, function(b) max(c(attr(b, "higher"), -Inf)), 0))
  if (higher > 1e-3)
    warning(sprintf("tovald: a profile fit reached a penalised log-likelihood %.3g above the fit's: the fit is not at the maximum; refit it from better starts",
                    higher), call. = FALSE)
  if (length(notes)) message(paste0("tovald: profile ", notes, collapse = "\n"))
  t(vapply(out, function(b) as.numeric(b), c(0, 0)))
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
  constrained_max(object, pm, th, k, control_workers(control))
}

# Maximum of the penalised marginal log-likelihood (of the standardised
# model) over the user-scale parameters other than k, held at its value in
# theta: quasi-Newton with the analytic score, the quadrature nodes placed
# at the start and once more at the first solution.
constrained_max <- function(object, pm, theta, k, workers = 1L) {
  mod <- pm$mod
  eng <- engine_open(mod, workers)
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
  list(loglik = if (o$value < 1e300) -o$value else NA_real_, theta = th)
}

# The lower and upper profile bounds of parameter k (with attributes
# "notes" and "higher", see search_bound()). `ll_start` is the penalised
# log-likelihood of the fit `object` itself when the cutoff is taken from
# a higher maximum `ll0` (a fit at another r).
profile_bounds <- function(object, k, z, control, ll0 = object$loglik) {
  th0 <- unname(object$coefficients)
  pm <- profile_model(object)
  control$se <- FALSE
  modes <- other_maxima(object, z^2 / 2)
  ev <- function(v, start) best_profile_point(object, pm, k, v, list(start, th0), control)
  bounds <- lapply(c(-1, 1), function(dir) {
    # a maximum within reach of the cutoff lies inside the confidence set:
    # the bound is searched beyond the farthest such maximum
    far <- if (length(modes)) modes[[which.max(vapply(modes, function(m) dir * m[k], 0))]]
    from <- if (!is.null(far) && dir * (far[k] - th0[k]) > 0) list(v = far[k], theta = far)
    search_bound(ev, th0[k], object$se[k], z, dir, ll0, th0, from = from, ll_start = object$loglik)
  })
  join_bounds(bounds)
}

# The two bounds of search_bound() as one vector with their notes.
join_bounds <- function(bounds) {
  structure(vapply(bounds, as.numeric, 0), notes = unlist(lapply(bounds, attr, "note")),
            higher = max(vapply(bounds, function(b) max(c(attr(b, "higher"), -Inf)), 0)))
}

# The profile bounds of parameter k maximised over r as well: the union
# of its confidence sets at the values of r whose own profile lies inside
# the cutoff (the r tried by the fit, the estimate among them), each set
# measured against the overall maximum. The values of r between those
# tried are not searched, so the bounds are those of the grid's resolution.
profile_bounds_over_r <- function(object, k, z, control) {
  pr <- object$profile
  th <- attr(pr, "theta")
  cut <- object$loglik - z^2 / 2
  use <- which(pr$converged %in% TRUE & pr$penalised_logLik > cut & pr$r != object$r)
  if (is.null(th)) use <- integer(0)
  at <- lapply(use, function(i) {
    o <- object
    o$r <- pr$r[i]
    o$coefficients[] <- user_theta(object, th[i, ])
    o$loglik <- pr$penalised_logLik[i]
    o$starts <- NULL
    profile_bounds(o, k, z, control, ll0 = object$loglik)
  })
  all <- c(list(profile_bounds(object, k, z, control)), at)
  lo <- vapply(all, `[[`, 0, 1)
  hi <- vapply(all, `[[`, 0, 2)
  structure(c(min(lo), max(hi)), notes = unique(unlist(lapply(all, attr, "notes"))),
            higher = max(vapply(all, attr, 0, "higher")))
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

# The profile bounds of r: fits at fixed r from the estimates (r in
# [0, r_max]).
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
  b <- lapply(c(-1, 1), function(dir) search_bound(ev, object$r, se, z, dir, object$loglik, th0,
                                                   lower = 0, upper = r_max))
  # a profile over r that rises above the fit lies outside the grid (the
  # fit is the best point of the grid and the search within it)
  for (i in 1:2) if (attr(b[[i]], "higher") > 1e-3) {
    attr(b[[i]], "note") <- c(attr(b[[i]], "note"), sprintf("the profile rises %.3g above the fit at r = %.3g, outside the values tried: the maximum over r lies beyond the grid; fit again with a wider grid",
                                                            attr(b[[i]], "higher"), attr(b[[i]], "higher_at")))
    attr(b[[i]], "higher") <- -Inf
  }
  join_bounds(b)
}

# Where the root of twice the drop of the profile, d(v) = sqrt(2 (ll0 -
# ll(v))), reaches z, searching from the estimate `est` in direction `dir`
# (`ev(v, start)` gives the profile at v maximised from `start`, a list of
# loglik and theta). First outwards until a point beyond the cutoff is
# found: steps from z se (the Wald half-width), at most four times the one
# before, by secant on d (nearly linear in the parameter), each profile fit
# from the one before; a step whose fit fails is halved. Then the crossing
# between the last point inside and the first beyond by the Illinois
# variant of false position, which converges whatever the shape of the
# profile. The parameter lies in [lower, upper]: where the profile stays
# within the cutoff up to an edge, that edge is the bound (one-sided
# interval); where it stays within far beyond the Wald width (FAR_WIDTHS of
# them) or its fits fail, the bound is infinite. Such bounds carry a note
# (attribute "note"); attribute "higher" is how far the profile rose above
# ll0, when it did (the fit was not at the maximum).
search_bound <- function(ev, est, se, z, dir, ll0, th0, lower = -Inf, upper = Inf, from = NULL,
                         ll_start = ll0) {
  if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(est))
  droot <- function(ll) sqrt(2 * max(ll0 - ll, 0))
  edge <- if (dir > 0) upper else lower
  higher <- -Inf
  higher_at <- NA_real_
  out <- function(v, note = NULL) structure(v, note = note, higher = higher, higher_at = higher_at)
  rise <- function(ll, v) if (ll - ll0 > higher) { higher <<- ll - ll0; higher_at <<- v }
  inn <- list(v = est, d = droot(ll_start), theta = th0)
  if (!is.null(from)) {
    # from another maximum inside the confidence set (value from$v,
    # parameters from$theta): the search goes on beyond it
    pf <- ev(from$v, from$theta)
    if (is.finite(pf$loglik) && droot(pf$loglik) < z) inn <- list(v = from$v, d = droot(pf$loglik), theta = pf$theta)
  }
  prev <- NULL
  h <- z * se
  fails <- 0L
  repeat {
    v <- if (dir > 0) min(inn$v + h, upper) else max(inn$v - h, lower)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      fails <- fails + 1L
      if (fails > 6L || v == inn$v)
        return(out(dir * Inf, sprintf("the profile fits fail beyond %.4g: the interval is open on this side", inn$v)))
      h <- h / 2
      next
    }
    rise(pp$loglik, v)
    d <- droot(pp$loglik)
    if (d >= z) break
    if (v == edge)
        return(out(v, sprintf("the profile stays within the cutoff %s %g, the edge of its range: the interval is one-sided",
                            if (dir > 0) "up to" else "down to", v)))
    if (abs(v - est) > FAR_WIDTHS * z * se)
      return(out(dir * Inf, sprintf("the profile stays within the cutoff up to %.4g, %g Wald half-widths from the estimate: the interval is open on this side",
                                    v, FAR_WIDTHS)))
    prev <- inn
    inn <- list(v = v, d = d, theta = pp$theta)
    slope <- (inn$d - prev$d) / abs(inn$v - prev$v)
    step <- if (is.finite(slope) && slope > 0) 1.1 * (z - d) / slope else 2 * h
    h <- min(max(step, h / 4), 4 * h)
  }
  # the crossing of d = z between inn (inside, fi < 0) and o (beyond)
  o <- list(v = v, d = d, theta = pp$theta)
  fi <- inn$d - z
  fo <- o$d - z
  last <- 0L
  for (it in 1:40) {
    if (abs(fo) < 2e-3) return(out(o$v))
    if (abs(o$v - inn$v) < 1e-8 * max(1, abs(o$v))) break
    v <- inn$v + (o$v - inn$v) * fi / (fi - fo)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      # a failed fit inside the bracket: its middle instead
      v <- (inn$v + o$v) / 2
      pp <- ev(v, inn$theta)
      if (!is.finite(pp$loglik)) break
    }
    rise(pp$loglik, v)
    fv <- droot(pp$loglik) - z
    if (abs(fv) < 2e-3) return(out(v))
    # Illinois: the end kept twice running has its value halved
    if (fv < 0) {
      inn <- list(v = v, d = fv + z, theta = pp$theta)
      fi <- fv
      if (last == 1L) fo <- fo / 2
      last <- 1L
    } else {
      o <- list(v = v, d = fv + z, theta = pp$theta)
      fo <- fv
      if (last == -1L) fi <- fi / 2
      last <- -1L
    }
  }
  # bracket closed (or its fits failing): the outer point, a wide bound
  out(o$v, if (abs(o$d - z) > 0.05) sprintf("the bound %.4g is where the search's bracket closed (root of twice the drop %.3g against %.3g)",
                                            o$v, o$d, z))
}

# A profile that stays within the cutoff this many Wald half-widths from
# the estimate has an open bound on that side.
FAR_WIDTHS <- 1e4

# When r was estimated: the information of all parameters and r together,
# the derivatives in r by central differences of the log-likelihood and the
# score at the estimates (step 1% of r, at least 1e-3). The covariance of
# the other parameters becomes its block of the inverse (kept conditional
# on r in $vcov_given_r, or used as $vcov when control$condition.r), and
# $r_se the standard error of r. Where r has none ($r_se NA, its attribute
# "reason" says why: r at 0, the edge of its range, where the likelihood
# is not quadratic in r; no standard errors asked for; an information
# that is not positive definite) the fit conditions on r.
account_for_r <- function(obj, control) {
  V <- obj$vcov
  no_se <- function(reason) { obj$r_se <- structure(NA_real_, reason = reason); obj }
  if (!isTRUE(control$se)) return(no_se("standard errors were not computed (se = FALSE)"))
  if (anyNA(V)) return(no_se("the observed information is not positive definite"))
  if (obj$r <= 0)
    return(no_se("r is at 0, the edge of its range, where the likelihood is not quadratic in r; its profile interval, confint(fit, \"r\"), is one-sided"))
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
    return(no_se("the information including r is not positive definite (a flat profile over r)"))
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

# Why a fit has no standard error of r.
r_se_reason <- function(object) {
  why <- attr(object$r_se, "reason")
  if (is.null(why)) "its standard error is not available" else why
}

# For summary(): the 95% profile intervals (computed when `profile` is
# TRUE, or given as the matrix of confint()) and the coefficients whose
# Wald and profile intervals differ by more than a quarter of the Wald
# width (either bound; an infinite profile bound always).
summary_intervals <- function(object, profile) {
  if (isFALSE(profile)) return(list(profile = NULL, weak = NULL))
  est <- names(object$coefficients)
  est <- setdiff(est, est[name_blocks(est)$spline])
  if (isTRUE(profile)) profile <- confint(object, est)
  if (!is.matrix(profile) || ncol(profile) != 2L || is.null(rownames(profile)) ||
      !all(rownames(profile) %in% c(names(coef(object)), "r")) ||
      !identical(colnames(profile), ci_labels(0.95)))
    stop("tovald: 'profile' must be TRUE, FALSE or the 95% intervals of confint(fit)", call. = FALSE)
  k <- intersect(rownames(profile), est)
  wald <- wald_ci(object, k, 0.95)
  gap <- apply(abs(profile[k, , drop = FALSE] - wald), 1, max)
  list(profile = profile, weak = k[is.na(gap) | gap > 0.25 * (wald[, 2] - wald[, 1])])
}

# The line of summary() on the weakly identified coefficients.
weak_note <- function(x) {
  if (is.null(x$profile_ci)) return(NULL)
  if (!length(x$weak)) return("Wald and profile intervals agree within a quarter of their width for every coefficient compared")
  sprintf("The Wald and profile intervals of %s differ by more than a quarter of their width: the data identify %s weakly; use the profile intervals (confint(fit)), not the standard errors",
          paste(x$weak, collapse = ", "), if (length(x$weak) == 1L) "it" else "them")
}
