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
#' approximation (a warning is given when the spline bases or smoothing
#' weights differ, as they can when `lambda` is chosen from the data for
#' each fit). Nesting (every covariate of each part of the smaller model
#' in that part of the larger, and the same `r`: a cure formula inside a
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
  same_baseline(fits, nm)
  ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), 0)
  aic <- vapply(fits, stats::AIC, 0)
  np <- vapply(fits, function(f) length(f$coefficients), 0L)
  o <- order(np)
  fits <- fits[o]; ll <- ll[o]; aic <- aic[o]; np <- np[o]; nm <- nm[o]
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(np))
  pv <- ifelse(!is.na(df) & df > 0, stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE), NA)
  tab <- data.frame(npar = np, AIC = aic, logLik = ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = pv, check.names = FALSE, row.names = nm)
  forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = ""), "")
  head <- c("Likelihood-ratio tests of nested mixture cure models\n",
            paste0(nm, ": ", forms, ", r = ", vapply(fits, function(f) format(f$r), ""),
                   ", cure: ", vapply(fits, function(f) cure_label(f$cure), ""), collapse = "\n"))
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

# Warn when the fits' baselines are not penalised alike (other knots or
# smoothing weights): their log-likelihoods then differ by more than the
# covariates. Knots and lambda are compared to a relative 1e-8 (a lambda
# chosen from the same data in another row order differs in its last
# digits).
same_baseline <- function(fits, nm) {
  key <- lapply(fits, function(f) with(f$model, c(lambda, basis_spec$knots, basis_spec$degree)))
  alike <- vapply(key, function(k) length(k) == length(key[[1]]) &&
                    all(abs(k - key[[1]]) <= 1e-8 * pmax(abs(k), abs(key[[1]]))), NA)
  if (!all(alike))
    warning(sprintf("anova(): the fits have different spline bases or smoothing weights (lambda = %s); refit with common 'knots' and 'lambda' (e.g. lambda = %s$model$lambda) so that they differ only in their covariates",
                    paste(vapply(fits, function(f) format(f$model$lambda), ""), collapse = ", "), nm[length(nm)]),
            call. = FALSE)
  invisible(TRUE)
}
