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
#' `tidy()` follows broom and broom.mixed. `effects = "fixed"` gives one row
#' per regression coefficient of the cure and hazard parts (with `spline =
#' TRUE` also the log spline coefficients of the baseline), `effects =
#' "ran_pars"` the standard deviation of the clusters' random effect
#' (`term` `"sd__(Intercept)"`, `group` the cluster column, its standard
#' error by the delta method from that of `log(sigma)`, no test: `sigma =
#' 0` lies on the boundary); both by default. The columns are `effect`,
#' `component` (`"cure"`, `"hazard"`, `"baseline"` or `"random"`),
#' `group`, `term` (the covariate column), `estimate`, `std.error`,
#' `statistic` (z) and `p.value`, and with `conf.int = TRUE` `conf.low` and
#' `conf.high`: Wald limits by default (`conf.method = "Wald"`, those of
#' [confint.tovald()] with `method = "Wald"`; for the standard deviation
#' the Wald limits of `log(sigma)` transformed), profile limits with
#' `conf.method = "profile"` (some ten fits per limit: they take a while;
#' each message of the profiles is given once).
#' `exponentiate = TRUE` gives `exp()` of the coefficients and of their
#' limits (odds ratios of the cure part, hazard ratios at \code{r = 0}),
#' the standard errors left on the linear scale, as broom does. The result
#' is a tibble when the tibble package is installed, a data frame
#' otherwise. Arguments it does not know are refused.
#'
#' `glance()` gives one row of statistics of the fit:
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
#' @param effects `"fixed"`, `"ran_pars"` or both.
#' @param conf.int logical: add confidence limits.
#' @param conf.level their level.
#' @param conf.method `"Wald"` or `"profile"`.
#' @param exponentiate logical: exponentiate the coefficients and their
#'   limits.
#' @param spline logical: include the log spline coefficients.
#' @param data the data of the fit (by default its model frame, the rows
#'   used in the fit).
#' @param newdata new data instead.
#' @param ... for `tidy()`, nothing (unknown arguments are an error);
#'   otherwise unused.
#' @return A tibble (a data frame without the tibble package) for `tidy()`
#'   and `glance()`; a data frame for `augment()`.
#' @seealso [summary.tovald()]; [confint.tovald()] for profile and
#'   bootstrap intervals; [tovald-mixed] for `fixef()`, `VarCorr()`.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = obs_time, cluster = id)
#' tidy(fit, conf.int = TRUE)
#' tidy(fit, effects = "fixed", exponentiate = TRUE, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @name tovald-tidy
NULL

#' @rdname tovald-tidy
#' @export
tidy.tovald <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE, conf.level = 0.95,
                        conf.method = c("Wald", "profile"), exponentiate = FALSE, spline = FALSE, ...) {
  extra <- list(...)
  if (length(extra)) {
    nm <- names(extra)
    if (is.null(nm)) nm <- rep("", length(extra))
    nm[nm == ""] <- "(unnamed)"
    stop(sprintf("tidy(): unknown argument%s %s; the arguments are effects, conf.int, conf.level, conf.method, exponentiate and spline",
                 if (length(nm) > 1L) "s" else "", paste0("'", nm, "'", collapse = ", ")), call. = FALSE)
  }
  if (!is.character(effects) || !length(effects) || !all(effects %in% c("fixed", "ran_pars")))
    stop("tidy(): 'effects' must be \"fixed\", \"ran_pars\" or both", call. = FALSE)
  if (is.character(conf.method) && length(conf.method) == 1L && tolower(conf.method) == "wald") conf.method <- "Wald"
  conf.method <- match.arg(conf.method)
  for (a in c("conf.int", "exponentiate", "spline"))
    if (!is_flag(get(a))) stop(sprintf("tidy(): '%s' must be TRUE or FALSE", a), call. = FALSE)
  s <- summary(x)
  tab <- s$coefficients
  b <- name_blocks(rownames(tab))
  tab <- tab[c(b$cure, b$hazard), , drop = FALSE]
  if (spline) {
    cf <- coef(x)
    i <- name_blocks(names(cf))$spline
    se <- sqrt(pmax(diag(vcov(x))[i], 0))
    z <- cf[i] / se
    tab <- rbind(tab, cbind(cf[i], se, z, 2 * stats::pnorm(-abs(z))))
  }
  nm <- rownames(tab)
  fixed <- data.frame(effect = "fixed", component = ifelse(startsWith(nm, "cure:"), "cure",
                                                          ifelse(startsWith(nm, "hazard:"), "hazard", "baseline")),
                      group = NA_character_, term = sub("^(cure|hazard):", "", nm), estimate = tab[, 1],
                      std.error = tab[, 2], statistic = tab[, 3], p.value = tab[, 4],
                      row.names = NULL, stringsAsFactors = FALSE)
  rs <- s$random["sigma", ]
  ran <- data.frame(effect = "ran_pars", component = "random", group = x$cluster_name, term = "sd__(Intercept)",
                    estimate = rs[["Estimate"]], std.error = rs[["Std. Error"]], statistic = NA_real_,
                    p.value = NA_real_, stringsAsFactors = FALSE)
  parms <- c(if ("fixed" %in% effects) nm, if ("ran_pars" %in% effects) "log(sigma)")
  out <- rbind(if ("fixed" %in% effects) fixed, if ("ran_pars" %in% effects) ran)
  if (conf.int) {
    ci <- once_each(stats::confint(x, parms, level = conf.level, method = conf.method))
    ci[parms == "log(sigma)", ] <- exp(ci[parms == "log(sigma)", ])
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  if (exponentiate) {
    e <- out$effect == "fixed"
    for (v in intersect(c("estimate", "conf.low", "conf.high"), names(out))) out[[v]][e] <- exp(out[[v]][e])
  }
  as_tidy(out)
}

# A data frame as a tibble when the tibble package is installed.
as_tidy <- function(df) if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df

# The value of `expr` with each of its messages and warnings given once
# (profiles of several parameters repeat theirs).
once_each <- function(expr) {
  msgs <- character(0); warns <- character(0)
  val <- withCallingHandlers(expr,
    message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") },
    warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
  for (m in unique(msgs)) message(sub("\n$", "", m))
  for (w in unique(warns)) warning(w, call. = FALSE)
  val
}

#' @rdname tovald-tidy
#' @export
glance.tovald <- function(x, ...) {
  ll <- stats::logLik(x)
  n <- fit_counts(x)
  as_tidy(data.frame(nobs = n[["subjects"]], nclusters = n[["clusters"]], nevents = n[["events"]], r = x$r,
                     sigma = unname(exp(x$coefficients[["log(sigma)"]])), logLik = as.numeric(ll),
                     df = attr(ll, "df"), AIC = stats::AIC(x), BIC = stats::BIC(x), lambda = x$model$lambda,
                     converged = isTRUE(x$converged)))
}

#' @rdname tovald-tidy
#' @export
augment.tovald <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    tt <- newdata[[x$time_name]]
    if (!is.numeric(tt))
      stop(sprintf("'newdata' needs the observation times in column '%s'", x$time_name), call. = FALSE)
    # each row at its own time
    ok <- is.finite(tt) & tt >= 0
    out <- newdata
    out$.fitted <- NA_real_
    if (any(ok))
      out$.fitted[ok] <- 1 - unname(predict(x, newdata[ok, , drop = FALSE], type = "population", times = tt[ok],
                                            pairwise = TRUE, marginal = TRUE))
    out$.cure <- predict(x, newdata, type = "cure")
    return(out)
  }
  own <- is.null(data)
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
