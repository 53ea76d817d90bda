# Confidence intervals of a fit: Wald, profile likelihood or bootstrap.

#' Covariance matrix and confidence intervals of a tovald fit
#'
#' `vcov()` returns the covariance matrix of the estimates: by default
#' (`type = "model"`) the inverse of the observed information of the
#' penalised marginal log-likelihood; `type = "robust"` gives the cluster
#' sandwich `V J V`, `V` the model-based matrix and `J = sum_j s_j s_j'` the
#' sum of the outer products of the clusters' marginal scores `s_j`
#' (unpenalised, at the estimates), which stays valid when the model's
#' distributional assumptions (the normal random effect, the survival form)
#' are wrong, as long as the clusters are independent. Spline
#' coefficients the data do not determine, held at their estimates (`$held`
#' of the fit, see "What the data can estimate" in [tovald()]), have `NA`
#' rows and columns; the rest is conditional on them.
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
#' message saying so; a bound where the profile jumps across the cutoff (its
#' fits on either side reaching different maxima of the other parameters)
#' is put at the jump, with a message saying so. A fit that did not
#' converge gives a warning, as does a profile that rises above the fit's
#' maximum, with its cause: the baseline's spline coefficients moved along
#' a nearly flat direction (a tail the data do not determine; more starts
#' would not help) or the fit not at the maximum (refit it from more
#' starts).
#'
#' By default (`parm` missing) the rows are the regression coefficients
#' of the cure and hazard parts, `log(sigma)` and, when it was estimated,
#' `r`; the spline coefficients of the baseline only when named in `parm`
#' (their intervals say little, and where the data leave the baseline's
#' tail undetermined they are open or meaningless).
#'
#' Each bound is searched as a task of its own, in parallel on the workers
#' of [tovald.control()] where the data are too few to keep their threads
#' busy, with a progress bar on long runs (silenced, as the bootstrap's, by
#' `options(TOVALD.progress = FALSE)`). Every point of the search is a fit
#' from the point before it (a warm start) without the quadrature check;
#' at the bound found, the profile is fitted from the estimates as well,
#' and where that reaches a higher maximum the search is made again with
#' every point fitted from both. A bound costs a few fits: the default rows
#' of 2,000 or 1e5 subjects took 1.4-4.4 times the fit on 8 threads, 4
#' times on one thread at 2,000 (see `bench/` in the sources).
#'
#' **Which interval to use.** [summary.tovald()] prints one advice, and
#' `confint(fit)` (the default rows) gives it as a message when it is not
#' the profile: the cluster
#' bootstrap's percentile interval (`method = "boot"`) where sigma is poorly
#' determined (the standard error of `log(sigma)` above 0.2, or none) and
#' the starts of the fit reached no other maximum within the 95% cutoff;
#' the profile interval otherwise (another maximum inside the cutoff, which
#' the profile then spans, or sigma well determined). A fit of the first
#' kind rests on one ridge between the cure fraction and sigma, where the
#' profile likelihood is sharper than the data warrant: in the package's
#' simulation study (300 clusters of 2-8 subjects, 400 data sets at
#' \code{r = 1}) the profile covered `cure:x1` 0.84 in the 303 fits of that
#' kind and 0.99 in the others, and the recommended interval covered
#' 0.948-0.985 for every regression coefficient and sigma (0.938-0.978 at
#' \code{r = 0}; 0.948-0.985 with r chosen from a grid, 400 data sets); the
#' vignette's section "Which confidence intervals?" gives the figures. That all starts ended
#' at the same maximum is no reassurance about the profile intervals.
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
#' `method = "boot"` gives bootstrap intervals (see [tovald_boot()], whose
#' `type` makes it a cluster or a parametric bootstrap) of type
#' `boot.type`: `"percentile"` (the quantiles of the replicates),
#' `"basic"`, `"student"` (bootstrap-t: the quantiles of every replicate's
#' deviation from the estimate divided by its own standard error, scaled by
#' the fit's standard error) or `"bca"` (bias corrected and accelerated,
#' the acceleration from the cluster jackknife: `m` more fits). The
#' percentile interval, the default, is the safest of these where the data
#' are weak (with small clusters, the cluster bootstrap's percentile
#' interval came closest to its level for the weakly identified
#' coefficients, where the profile fell short), and wider than the profile
#' where the replicates spread more than the estimates do (see
#' [tovald_boot()]); the vignette's section "Which confidence intervals?" gives their coverage in
#' the package's simulation study. With fewer converged replicates than
#' the level needs for its tails (40 for 95%) a warning is given; one
#' replicate is refused. A bootstrap made from another fit is refused.
#'
#' `boot.type = "profile"` gives the bootstrap-calibrated profile interval:
#' the profile of the fit searched, not to the normal quantile, but to the
#' quantiles of the replicates' signed roots of twice their profile drop at
#' the fit's estimate (`profile = TRUE` in [tovald_boot()]). With `q` the
#' `a` and `1 - a` quantiles of those roots, the interval holds the values
#' `v` whose signed root `sign(estimate - v) sqrt(2 (l - l(v)))` lies
#' between `q(a)` and `q(1 - a)`: the lower bound is where the root of
#' twice the drop reaches `q(1 - a)`, the upper where it reaches `-q(a)`.
#' It corrects the profile where the estimator is biased or the
#' likelihood-ratio statistic is not chi-squared (little information per
#' cluster); it holds `r` at its estimate and costs one constrained fit per
#' parameter and replicate on top of the bootstrap.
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
#' @param parm parameters (names or indices); by default the regression
#'   coefficients, `log(sigma)` and `r` when it was estimated (the spline
#'   coefficients only by name). `"r"` is accepted when `r` was estimated.
#' @param level confidence level.
#' @param method `"profile"` (the default), `"Wald"` (`"wald"` is accepted
#'   too) or `"boot"`.
#' @param boot for `method = "boot"`: the result of [tovald_boot()] to
#'   use; by default it is run with `R` replicates and `seed`.
#' @param R,seed number of bootstrap replicates and seed, passed to
#'   [tovald_boot()].
#' @param boot.type `"percentile"`, `"basic"`, `"student"` or `"bca"`
#'   bootstrap intervals, or `"profile"`, the bootstrap-calibrated profile
#'   interval (see Details).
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

ci_labels <- function(level) {
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# The parameters of confint(): by default the regression coefficients of
# the cure and hazard parts, log(sigma) and, when it was estimated, r; the
# spline coefficients of the baseline only when named (their profiles are
# costly, and where the data leave the baseline's tail undetermined they
# are open or meaningless).
ci_parm <- function(object, parm) {
  nm <- c(names(expand_coef(object)), "r")
  if (is.null(parm)) {
    est <- names(expand_coef(object))
    return(c(setdiff(est, est[name_blocks(est)$spline]), if (!is.null(object$profile)) "r"))
  }
  if (is.numeric(parm)) parm <- nm[parm]
  bad <- setdiff(parm, nm)
  if (length(bad))
    stop(sprintf("tovald: 'parm': %s", unknown_parms_text(bad, c(names(expand_coef(object)), if (!is.null(object$profile)) "r"))),
         call. = FALSE)
  if ("r" %in% parm && is.null(object$profile))
    stop(sprintf("tovald: 'parm': r was held at %g in this fit, not estimated, so it has no interval; give tovald() a grid of r (e.g. r = seq(0, 2, 0.25)) to estimate it",
                 object$r), call. = FALSE)
  parm
}

#' @rdname tovald-inference
#' @export
confint.tovald <- function(object, parm, level = 0.95, method = c("profile", "Wald", "boot"),
                           boot = NULL, R = 199, seed = NULL,
                           boot.type = c("percentile", "basic", "student", "bca", "profile"),
                           condition.r = FALSE, ...) {
  if (is.character(method) && length(method) == 1L && identical(tolower(method), "wald")) method <- "Wald"
  method <- match.arg(method)
  boot.type <- match.arg(boot.type)
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  if (!is_flag(condition.r)) stop("tovald: 'condition.r' must be TRUE or FALSE", call. = FALSE)
  all_rows <- missing(parm)
  parm <- ci_parm(object, if (all_rows) NULL else parm)
  # r by default only where the method gives it an interval
  if (all_rows && method == "Wald" && !is.finite(c(object$r_se, NA)[1])) parm <- setdiff(parm, "r")
  if (all_rows && method == "boot" && (condition.r || boot.type == "profile" || (!is.null(boot) && !isTRUE(boot$search.r))))
    parm <- setdiff(parm, "r")
  if (method != "Wald") need_subjects(object$model, sprintf("confint(method = \"%s\")", method))
  # no parameters: no intervals (as confint.lm)
  if (!length(parm)) return(matrix(NA_real_, 0L, 2L, dimnames = list(NULL, ci_labels(level))))
  ci <- switch(method,
    Wald = wald_ci(object, parm, level),
    profile = {
      ci <- profile_ci(object, parm, level, condition.r)
      # the advice with the default rows (a call for named parameters has chosen)
      adv <- interval_advice(object)
      if (all_rows && adv$method == "boot") message("tovald: ", adv$text)
      ci
    },
    boot = {
      calibrated <- boot.type == "profile"
      if (is.null(boot))
        boot <- tovald_boot(object, R = R, seed = seed, jackknife = boot.type == "bca",
                            search.r = !is.null(object$profile) && !condition.r && !calibrated,
                            profile = if (calibrated) setdiff(parm, "r") else FALSE)
      check_boot(boot, object)
      if ("r" %in% parm && !isTRUE(boot$search.r))
        stop("tovald: 'parm': this bootstrap holds r at its estimate; use method = \"profile\" for the interval of r, or a bootstrap with tovald_boot(fit, search.r = TRUE)",
             call. = FALSE)
      if (calibrated) calibrated_profile_ci(object, boot, parm, level)
      else boot_ci(boot, parm, level, boot.type)
    })
  dimnames(ci) <- list(parm, ci_labels(level))
  ci
}

# The bootstrap-calibrated profile intervals: the profile (r held at its
# estimate) searched to the cutoffs that the replicates' signed roots give
# (boot_profile_cutoffs()); NA for aliased parameters.
calibrated_profile_ci <- function(object, boot, parm, level) {
  if (is.null(boot$roots))
    stop("tovald: 'boot.type' = \"profile\" needs the replicates' profile drops: make 'boot' with tovald_boot(fit, profile = TRUE)",
         call. = FALSE)
  # the parameters whose drops the bootstrap holds (a bootstrap made
  # before it recorded them: those with any)
  done <- if (is.null(boot$profiled)) colnames(boot$roots)[colSums(is.finite(boot$roots)) > 0] else boot$profiled
  est <- names(object$coefficients)[!is.na(object$coefficients)]
  miss <- setdiff(intersect(parm, est), done)
  if (length(miss))
    stop(sprintf("tovald: 'parm': %s %s not profiled in this bootstrap (its profile drops are of %s); make 'boot' with tovald_boot(fit, profile = %s) or profile = TRUE",
                 paste0("'", miss, "'", collapse = ", "), if (length(miss) > 1L) "were" else "was",
                 if (length(done)) paste0("'", done, "'", collapse = ", ") else "none",
                 paste(deparse(c(done, miss)), collapse = "")), call. = FALSE)
  a <- (1 - level) / 2
  n <- min(colSums(is.finite(boot$roots[, intersect(parm, colnames(boot$roots)), drop = FALSE])))
  if (n < 2L)
    stop(sprintf("tovald: 'R': %d bootstrap replicates with a profile drop give no interval; use R = 199 or more", n),
         call. = FALSE)
  if (n * a < 1)
    warning(sprintf("tovald: only %d bootstrap replicates have a profile drop: the cutoffs of a %s%% interval rest on the most extreme of them; use R = 199 or more",
                    n, format(100 * level)), call. = FALSE)
  cut <- lapply(parm, function(p) if (p %in% colnames(boot$roots)) boot_profile_cutoffs(boot$roots[, p], level))
  profile_ci(object, parm, level, condition.r = TRUE, cutoffs = stats::setNames(cut, parm))
}

wald_ci <- function(object, parm, level) {
  cf <- c(expand_coef(object), r = object$r)
  z <- stats::qnorm(1 - (1 - level) / 2)
  se <- c(sqrt(pmax(diag(vcov(object)), 0)), r = if (is.null(object$r_se)) NA_real_ else object$r_se)
  # parameters held at given values have no interval
  se[names(object$fixed)] <- NA_real_
  if ("r" %in% parm && !is.finite(se[["r"]]))
    stop(sprintf("tovald: 'parm': r has no Wald interval (%s); use method = \"profile\"",
                 r_se_reason(object)), call. = FALSE)
  cbind(cf[parm] - z * se[parm], cf[parm] + z * se[parm])
}

# For summary(): the 95% profile intervals (computed when `profile` is
# TRUE, or given as the matrix of confint()) and the coefficients whose
# Wald and profile intervals differ by more than a quarter of the Wald
# width (either bound; an infinite profile bound always).
summary_intervals <- function(object, profile) {
  if (isFALSE(profile)) return(list(profile = NULL, weak = NULL))
  est <- names(object$coefficients)
  est <- setdiff(est, est[name_blocks(est)$spline])
  # (the profiles without confint()'s advice: the summary prints it)
  if (isTRUE(profile)) profile <- structure(profile_ci(object, est, 0.95), dimnames = list(est, ci_labels(0.95)))
  if (!is.matrix(profile) || ncol(profile) != 2L || is.null(rownames(profile)) ||
      !all(rownames(profile) %in% c(names(expand_coef(object)), "r")) ||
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
  sprintf("The Wald and profile intervals of %s differ by more than a quarter of their width: the data identify %s weakly, and %s standard %s and p %s are not to be trusted (for intervals see the advice above)",
          paste(x$weak, collapse = ", "), if (length(x$weak) == 1L) "it" else "them",
          if (length(x$weak) == 1L) "its" else "their", if (length(x$weak) == 1L) "error" else "errors",
          if (length(x$weak) == 1L) "value" else "values")
}

# Which interval a fit's own diagnostics recommend: list(method =
# "profile" or "boot", text = the advice with its reason). The cluster
# bootstrap's percentile interval where sigma is poorly determined (the
# standard error of log(sigma) above ADVICE_SE_LOGSIGMA, or none) and the
# starts of the fit reached no other maximum within the 95% cutoff: the
# fit then rests on one ridge between the cure fraction and sigma, whose
# profile is sharper than the data warrant (in the package's simulation
# study, 300 clusters of 2-8, the profile's misses were in these fits, which
# overstate the cure fraction and sigma; see the vignette). The profile
# interval otherwise: where another maximum lies within the cutoff the
# profile spans both; where sigma is well determined there is no such ridge.
interval_advice <- function(object) {
  se <- tryCatch(sqrt(vcov(object)["log(sigma)", "log(sigma)"]), error = function(e) NA_real_)
  cut <- stats::qchisq(0.95, 1) / 2
  st <- object$starts
  gap <- if (!is.null(st)) object$loglik - st$logLik[st$converged %in% TRUE]
  near <- gap[is.finite(gap) & gap > 1e-3 & gap < cut]
  if (length(near))
    return(list(method = "profile", text = sprintf(
      "Intervals: use the profile likelihood (confint(fit)): another maximum that the starts reached lies %.3g below the best, inside the 95%% cutoff, and the profile intervals span both",
      min(near))))
  if (is.finite(se) && se <= ADVICE_SE_LOGSIGMA)
    return(list(method = "profile", text = sprintf(
      "Intervals: use the profile likelihood (confint(fit)): sigma is well determined (SE of log(sigma) %.2g), so the fit does not rest on a ridge between the cure fraction and sigma",
      se)))
  list(method = "boot", text = sprintf(
    "Intervals: use the cluster bootstrap (confint(fit, method = \"boot\"), percentile): %s and the starts reached no other maximum within the 95%% cutoff%s; the fit then rests on one ridge between the cure fraction and sigma, where the profile likelihood is sharper than the data warrant and its intervals cover less than their level",
    if (is.finite(se)) sprintf("sigma is poorly determined (SE of log(sigma) %.2g)", se)
    else "there are no standard errors to show that sigma is well determined",
    if (is.null(st)) " (none were run)" else ""))
}

# The standard error of log(sigma) above which interval_advice() counts
# sigma as poorly determined (sigma then known within a factor of about
# exp(2 * 0.2) = 1.5 either way at 95%).
ADVICE_SE_LOGSIGMA <- 0.2
