# Tidy output of a fit: the generics of the generics package, as broom and
# broom.mixed provide them for other models.

#' @importFrom generics tidy glance augment
#' @export
generics::tidy
#' @export
generics::glance
#' @export
generics::augment

#' Tidy summaries of a tovald fit
#'
#' Methods of the `generics` package's `tidy()`, `glance()` and `augment()`
#' for fits of [tovald()]: the estimates as a data frame, one row of
#' statistics of the fit, and the data with fitted values and residuals.
#'
#' @details
#' `tidy()` gives one row per regression parameter (the cure and hazard
#' coefficients and `log(sigma)`; with `spline = TRUE` also the log spline
#' coefficients of the baseline) with the columns `component` (`"cure"`,
#' `"hazard"`, `"random"` or `"baseline"`), `term` (the covariate column),
#' `estimate`, `std.error`, `statistic` (z) and `p.value`, and with
#' `conf.int = TRUE` the Wald limits `conf.low` and `conf.high` of
#' [confint.tovald()]. `glance()` gives one row of statistics of the fit:
#' the numbers of subjects, clusters and events, `r`, `sigma`, the
#' log-likelihood with its effective degrees of freedom, AIC, BIC, the
#' smoothing weight and whether the fit converged. `augment()` adds to the
#' data the fitted probability of the event by each subject's observation
#' time (`.fitted`, marginal over the random effect, as [fitted.tovald()]),
#' the residual (`.resid`, observed minus fitted; for the fit's data only)
#' and the cure probability (`.cure`); new data need the covariates and the
#' observation time column.
#'
#' @param x a `tovald` fit.
#' @param conf.int logical: add confidence limits.
#' @param conf.level their level.
#' @param spline logical: include the log spline coefficients.
#' @param data the data of the fit (by default its model frame, the rows
#'   used in the fit).
#' @param newdata new data instead.
#' @param ... unused.
#' @return A data frame.
#' @seealso [summary.tovald()]; [confint.tovald()] for profile and
#'   bootstrap intervals.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = obs_time, cluster = id)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @name tovald-tidy
NULL

#' @rdname tovald-tidy
#' @export
tidy.tovald <- function(x, conf.int = FALSE, conf.level = 0.95, spline = FALSE, ...) {
  s <- summary(x)
  tab <- s$coefficients
  if (spline) {
    cf <- coef(x)
    i <- name_blocks(names(cf))$spline
    se <- sqrt(pmax(diag(vcov(x))[i], 0))
    z <- cf[i] / se
    tab <- rbind(tab, cbind(cf[i], se, z, 2 * stats::pnorm(-abs(z))))
  }
  nm <- rownames(tab)
  comp <- ifelse(startsWith(nm, "cure:"), "cure", ifelse(startsWith(nm, "hazard:"), "hazard",
                 ifelse(nm == "log(sigma)", "random", "baseline")))
  out <- data.frame(component = comp, term = sub("^(cure|hazard):", "", nm), estimate = tab[, 1],
                    std.error = tab[, 2], statistic = tab[, 3], p.value = tab[, 4],
                    row.names = NULL, stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- stats::confint(x, nm, level = conf.level)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  out
}

#' @rdname tovald-tidy
#' @export
glance.tovald <- function(x, ...) {
  ll <- stats::logLik(x)
  n <- fit_counts(x)
  data.frame(nobs = n[["subjects"]], nclusters = n[["clusters"]], nevents = n[["events"]], r = x$r,
             sigma = unname(exp(x$coefficients[["log(sigma)"]])), logLik = as.numeric(ll),
             df = attr(ll, "df"), AIC = stats::AIC(x), BIC = stats::BIC(x), lambda = x$model$lambda,
             converged = isTRUE(x$converged))
}

#' @rdname tovald-tidy
#' @export
augment.tovald <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    tt <- newdata[[x$time_name]]
    if (!is.numeric(tt))
      stop(sprintf("'newdata' needs the observation times in column '%s'", x$time_name), call. = FALSE)
    ut <- sort(unique(tt[is.finite(tt)]))
    S <- if (length(ut)) predict(x, newdata, type = "population", times = ut, marginal = TRUE)
    out <- newdata
    out$.fitted <- if (nrow(newdata)) 1 - S[cbind(seq_len(nrow(newdata)), match(tt, ut))] else numeric(0)
    out$.cure <- predict(x, newdata, type = "cure")
    return(out)
  }
  own <- is.null(data)
  if (own) need_subjects(x$model, "augment() without 'data'")
  out <- if (own) x$model$frame else data
  # the fit's rows, or the data's with NA at the rows na.exclude left out
  fv <- if (own) event_prob(x) else stats::fitted(x)
  if (length(fv) != nrow(out))
    stop(sprintf("'data' has %d rows; the fit used %d (give the data of the fit, or 'newdata')",
                 nrow(out), length(fv)), call. = FALSE)
  out$.fitted <- unname(fv)
  out$.resid <- unname(if (own) event_obs(x) - fv else stats::residuals(x))
  out$.cure <- unname(predict(x, out, type = "cure"))
  out
}
