# Likelihood-ratio tests of nested fits.

#' Likelihood-ratio tests of nested tovald fits
#'
#' Compares fits of the same data by their marginal log-likelihoods, as
#' `anova()` does for nested [glm()] or lme4 fits: the fits are ordered by
#' their number of parameters and each is tested against the one before it
#' with the statistic `2 (logLik1 - logLik0)`, referred to a chi-squared
#' distribution with the difference in the number of estimated parameters
#' as degrees of freedom. (`AIC` is that of [AIC()], which counts the
#' effective degrees of freedom of the penalised fit.)
#'
#' The log-likelihoods are those of [logLik.tovald()]: the marginal
#' log-likelihood without the penalty terms, at the penalised estimates.
#' With the default weak Cauchy terms and the same spline basis and
#' smoothing weight in both fits the test is the usual one to a close
#' approximation. Fits that differ in anything but their covariates are not
#' nested, and no test is given between them (its columns are `NA`, with a
#' warning and a line of the heading saying why): fits at other values of
#' `r` (a fit with `r` chosen from a grid is compared only with fits over
#' the same grid), with other spline bases (knots, degree, the hazard at
#' time 0) or with other smoothing weights (beyond a relative difference of
#' 1e-8, as when `lambda` is chosen from the data for each fit: refit the
#' smaller model with `lambda = ` that of the larger). Their AIC can still be
#' compared. Nesting of the covariates (every covariate of each part of
#' the smaller model in that part of the larger: a cure formula inside a
#' larger one, such as `cure = ~ 1` inside `cure = ~ x1` inside the
#' default, or `event ~ x1 | z1` with `cure = ~ x1 + x3` inside
#' `event ~ x1 + x3 | z1` with the same cure formula) is the user's
#' responsibility; the same subjects in another order of the rows are the
#' same data; fits of different data (other
#' subjects, clusters, events or observation times) are refused.
#'
#' @param object a `tovald` fit.
#' @param ... further `tovald` fits.
#' @return A data frame of class `anova` with one row per fit and columns
#'   `npar` (number of estimated parameters), `AIC`, `logLik`, `Chisq`, `Df` (its
#'   degrees of freedom) and `Pr(>Chisq)`; the formulas are in its heading.
#' @inherit tovald references
#' @seealso [logLik.tovald()] for the log-likelihood and its degrees of
#'   freedom; [summary.tovald()]; [confint.tovald()] for profile intervals,
#'   which test one parameter at a time.
#' @examples
#' fit1 <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'                time = "obs_time", cluster = "id")
#' # the smaller model with the smoothing weight of the larger
#' fit0 <- update(fit1, event ~ x1 | z1, lambda = fit1$model$lambda)
#' anova(fit0, fit1)
#' @importFrom stats anova
#' @export
anova.tovald <- function(object, ...) {
  fits <- c(list(object), list(...))
  nm <- make.unique(vapply(as.list(match.call(expand.dots = TRUE))[-1L], function(e) paste(deparse(e), collapse = ""), ""))
  if (!all(vapply(fits, inherits, NA, "tovald")))
    stop("anova(): every argument must be a tovald fit", call. = FALSE)
  if (length(fits) < 2L)
    stop("anova(): give two or more nested tovald fits of the same data", call. = FALSE)
  for (k in seq_along(fits)[-1L]) same_data(fits[[1L]], fits[[k]], nm[1L], nm[k])
  ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), 0)
  aic <- vapply(fits, stats::AIC, 0)
  np <- vapply(fits, function(f) length(f$coefficients), 0L)
  o <- order(np)
  fits <- fits[o]; ll <- ll[o]; aic <- aic[o]; np <- np[o]; nm <- nm[o]
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(np))
  # each fit is tested against the one before it, when the two are nested
  why <- c(NA_character_, vapply(seq_along(fits)[-1L], function(i) not_nested(fits[[i - 1L]], fits[[i]]), ""))
  untested <- which(!is.na(why))
  chisq[untested] <- NA
  df[untested] <- NA
  pv <- ifelse(!is.na(df) & df > 0, stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE), NA)
  lines <- sprintf("No test of %s against %s: %s", nm[untested], nm[untested - 1L], why[untested])
  if (length(lines))
    warning(paste0("anova(): ", sub("^No", "no", lines), collapse = "\n"), call. = FALSE)
  tab <- data.frame(npar = np, AIC = aic, logLik = ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = pv, check.names = FALSE, row.names = nm)
  forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = ""), "")
  head <- c("Likelihood-ratio tests of nested mixture cure models\n",
            paste0(nm, ": ", forms, ", r = ", vapply(fits, function(f) format(f$r), ""),
                   ", cure: ", vapply(fits, function(f) cure_label(f$cure), ""), collapse = "\n"),
            if (length(lines)) paste0("\n", paste(lines, collapse = "\n")))
  structure(tab, heading = head, class = c("anova", "data.frame"))
}

# Stop unless two fits describe the same subjects, in any order of the
# rows: the number of subjects, the cluster sizes, and the pairs of
# observation time and event.
same_data <- function(a, b, na, nb) {
  ma <- a$model; mb <- b$model
  oa <- order(ma$time, ma$delta); ob <- order(mb$time, mb$delta)
  ok <- ma$N == mb$N && ma$m == mb$m && identical(sort(ma$nvec), sort(mb$nvec)) &&
    identical(ma$delta[oa], mb$delta[ob]) &&
    isTRUE(all.equal(ma$time[oa], mb$time[ob], tolerance = 0))
  if (!ok)
    stop(sprintf("anova(): %s and %s are fits of different data (%d subjects in %d clusters against %d in %d, or other events or times); a likelihood-ratio test needs the same subjects",
                 na, nb, ma$N, ma$m, mb$N, mb$m), call. = FALSE)
  invisible(TRUE)
}

# Why fit b is not nested in fit a (or a in b), whatever their
# covariates, or NA when it may be: another r (fits with r chosen over the
# same grid may be compared), another spline basis (knots, degree, hazard at
# time 0) or another smoothing weight, beyond rounding.
not_nested <- function(a, b) {
  grid <- function(f) if (!is.null(f$profile)) sort(unique(f$profile$r))
  same_grid <- !is.null(grid(a)) && isTRUE(all.equal(grid(a), grid(b)))
  if (!same_grid && (!is.null(grid(a)) || !is.null(grid(b))))
    return(sprintf("one fit chose r from a grid and the other %s; a fit at fixed r is not nested in a fit over a grid of r",
                   if (is.null(grid(a)) || is.null(grid(b))) "holds it fixed" else "from another grid"))
  if (!same_grid && !isTRUE(all.equal(a$r, b$r, tolerance = 1e-8)))
    return(sprintf("they are fitted at r = %s and r = %s, survival families that are not nested in one another; compare them by AIC, or fit r from a grid (tovald(r = seq(0, 2, 0.25)))",
                   format(a$r), format(b$r)))
  ba <- a$model$basis_spec; bb <- b$model$basis_spec
  num_same <- function(x, y) length(x) == length(y) && isTRUE(all.equal(x, y, tolerance = 1e-8, check.attributes = FALSE))
  if (!num_same(ba$knots, bb$knots) || !num_same(ba$boundary, bb$boundary) || !identical(ba$degree, bb$degree) ||
      !identical(isTRUE(ba$intercept), isTRUE(bb$intercept)))
    return(sprintf("they have different spline bases of the baseline (%d and %d terms; knots, degree or hazard at time 0 differ), so neither is the other with coefficients removed; refit one with the 'knots' and 'hazard0' of the other",
                   a$model$K, b$model$K))
  if (!num_same(a$model$lambda, b$model$lambda))
    return(sprintf("they have different smoothing weights (lambda = %s and %s), so their baselines are penalised differently and neither is nested in the other; refit the smaller with the lambda of the larger (lambda = fit$model$lambda)",
                   format(a$model$lambda, digits = 4), format(b$model$lambda, digits = 4)))
  NA_character_
}
