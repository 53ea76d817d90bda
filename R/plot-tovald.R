# Plots of a fit: plot.tovald() and the helpers its panels share.

#' Plot a tovald fit
#'
#' Base-graphics pictures of a fit. Every panel returns the numbers it draws
#' (a data frame), so they can be drawn again with any graphics system.
#'
#' * `"marginal"`: the fit against the data. The nonparametric maximum
#'   likelihood estimate of the distribution function of the event time
#'   (isotonic regression of the event indicator on the observation time,
#'   [current_status_npmle()]) as a step function with pointwise intervals,
#'   and over it the fitted probability of the event by time averaged over
#'   the subjects' covariates and the random effect, with delta-method
#'   bands. With `by`, one colour per group, each with its own estimate and
#'   fitted curve (averaged over the group's subjects).
#' * `"survival"` (or `"population"`): the population survival
#'   `pi + (1 - pi) S(t)` of each row of `newdata`, with pointwise bands and
#'   the cure plateau `pi` of each row as a dotted line in its colour.
#' * `"susceptible"`: the survival `S(t)` of a susceptible subject of each
#'   row of `newdata`.
#' * `"cure"`: the cure probability of each row of `newdata` with its
#'   interval.
#' * `"baseline"`: the survival of a susceptible subject with every
#'   covariate and the random effect at 0.
#' * `"profile"`: the profile log-likelihood over the grid of `r` (fits
#'   with a grid).
#' * `"ranef"`: the clusters' predicted random effects (caterpillar plot).
#' * `"calibration"`: observed against predicted proportions with the event.
#'
#' Curves of `newdata` rows are named by the row names of `newdata` when it
#' has them (character row names), otherwise by the columns whose values
#' differ between the rows (e.g. "x2 = 0", "x2 = 1"). Without `newdata` one
#' row of typical values is used (medians of numeric covariates, most
#' frequent levels of factors). The survival curves are averaged over the
#' random effect (`marginal = TRUE`) or drawn for a cluster with effect 0
#' (`marginal = FALSE`), or for the predicted effects of the clusters named
#' in `newdata` (`re.form = NULL`); bands are from the delta method on the
#' logit scale (population survival, cure) or the complementary log-log
#' scale (susceptible survival), see [predict.tovald()].
#'
#' @param x a `tovald` fit.
#' @param which one or several of `"marginal"`, `"survival"`,
#'   `"population"`, `"susceptible"`, `"cure"`, `"baseline"`, `"profile"`,
#'   `"ranef"`, `"calibration"`; several are drawn side by side.
#' @param newdata covariate values for the curves of `"survival"`,
#'   `"susceptible"` and `"cure"`.
#' @param by for `"marginal"`: the name of a variable of the fitted data
#'   (a factor, or a numeric variable, which is cut at its tertiles when it
#'   has more than 5 values) or a vector with one value per subject of the
#'   fit.
#' @param level level of the pointwise intervals and bands.
#' @param ngrid number of time points of the fitted curves.
#' @param interval for `"marginal"`: intervals of the nonparametric
#'   estimate, `"binomial"` (Clopper-Pearson within each pooled block) or
#'   `"bootstrap"` (percentile intervals over `B` cluster bootstrap samples).
#' @param B number of bootstrap samples.
#' @param re.form,marginal passed to [predict.tovald()] for the curves of
#'   `newdata`.
#' @param col colours of the curves (one per row of `newdata` or group).
#' @param ... passed to the plotting functions of `"ranef"` and
#'   `"calibration"`.
#' @return Invisibly, for one panel its data frame, for several a named list
#'   of them:
#'   * `"marginal"`: `group`, `curve` (`"npmle"` or `"fitted"`), `time`,
#'     `estimate` (probability of the event by `time`), `lower`, `upper`,
#'     `n` (subjects in the pooled block of the nonparametric estimate; `NA`
#'     for the fitted curve).
#'   * `"survival"`, `"susceptible"`: `curve` (the legend label), `row` (row
#'     of `newdata`), `time`, `estimate`, `lower`, `upper`, `cure` (the cure
#'     probability of the row).
#'   * `"cure"`: `curve`, `row`, `estimate`, `lower`, `upper`.
#'   * `"baseline"`: `time`, `estimate`, `lower`, `upper`.
#'   * `"profile"`: `r`, `penalised_logLik`, `grid` (`TRUE` at the points of
#'     the grid, `FALSE` at those of the search between them), `converged`
#'     (`FALSE` for a fit that did not converge: drawn as a cross off the
#'     line, never the chosen `r`), `hazard0` (the form of the baseline at
#'     time 0 at that point: `"zero"` or `"free"`, drawn as a circle or a
#'     triangle).
#'   * `"ranef"`, `"calibration"`: see those plots' own help.
#' @seealso [predict.tovald()] for the numbers behind the curves;
#'   [current_status_npmle()]; [plot_calibration()]; [plot_ranef()].
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'               time = "obs_time", cluster = "id")
#' plot(fit, which = "marginal")
#' plot(fit, which = "marginal", by = "z2")
#' nd <- data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0)
#' out <- plot(fit, which = "survival", newdata = nd)
#' head(out)
#' @export
plot.tovald <- function(x, which = c("marginal", "survival"), newdata = NULL, by = NULL,
                        level = 0.95, ngrid = 200, interval = c("binomial", "bootstrap"),
                        B = 200, re.form = NA, marginal = TRUE, col = NULL, ...) {
  which <- match.arg(which, c("marginal", "survival", "population", "susceptible", "cure",
                              "baseline", "profile", "ranef", "calibration"), several.ok = TRUE)
  interval <- match.arg(interval)
  if ("profile" %in% which && is.null(x$profile))
    stop("'which = \"profile\"' needs a fit over a grid of r values", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  if (!is.numeric(ngrid) || length(ngrid) != 1L || !is.finite(ngrid) || ngrid < 2)
    stop("'ngrid' must be a whole number >= 2", call. = FALSE)
  if (length(which) > 1L) {
    nr <- if (length(which) > 3L) 2L else 1L
    op <- graphics::par(mfrow = c(nr, ceiling(length(which) / nr)))
    on.exit(graphics::par(op))
  }
  # the data's estimate, the clusters' effects and calibration need the subjects
  if (any(which %in% c("marginal", "ranef", "calibration")))
    need_subjects(x$model, sprintf("plot(which = \"%s\")", intersect(which, c("marginal", "ranef", "calibration"))[1]))
  by_name <- if (is.character(by) && length(by) == 1L) by else deparse(substitute(by))[1]
  tt <- seq(0, max(x$model$time), length.out = ngrid)
  band_note(x, which)
  out <- lapply(which, function(w) switch(w,
    marginal = plot_marginal(x, by, by_name, level, tt, interval, B, col),
    survival = , population = plot_curves(x, "population", newdata, level, tt, re.form, marginal, col),
    susceptible = plot_curves(x, "susceptible", newdata, level, tt, re.form, marginal, col),
    cure = plot_cure(x, newdata, level, col),
    baseline = plot_baseline(x, level, tt),
    profile = plot_profile(x),
    ranef = plot_external("plot_ranef", x, ...),
    calibration = plot_external("plot_calibration", x, ...)))
  names(out) <- which
  invisible(if (length(out) == 1L) out[[1L]] else out)
}

# Panels drawn by functions of their own files, found when they are there.
plot_external <- function(name, x, ...) {
  f <- get0(name, envir = environment(plot.tovald), mode = "function", inherits = FALSE)
  if (is.null(f)) stop(sprintf("this version of the package has no '%s'", name), call. = FALSE)
  f(x, ...)
}

# The profile over r: the line through the converged fits, points at the
# grid (filled) and the search (open), circles for a baseline with a
# hazard of 0 at time 0 and triangles for one with the hazard free there
# (where the form was chosen at each point); a fit that did not converge is
# a red cross, off the line, and never the chosen r.
plot_profile <- function(x) {
  pr <- x$profile
  grid <- pr$grid
  ok <- pr$converged %in% TRUE
  free <- if (is.null(pr$hazard0)) rep(FALSE, nrow(pr)) else pr$hazard0 %in% "free"
  graphics::plot.default(pr$r, pr$penalised_logLik, type = "n", xlab = "r",
                 ylab = "penalised marginal log-likelihood", main = "Profile over r")
  graphics::lines(pr$r[ok], pr$penalised_logLik[ok])
  graphics::points(pr$r[ok], pr$penalised_logLik[ok], pch = ifelse(free[ok], ifelse(grid[ok], 17, 2), ifelse(grid[ok], 19, 1)),
                   cex = ifelse(grid[ok], 1, 0.7))
  if (any(!ok)) graphics::points(pr$r[!ok], pr$penalised_logLik[!ok], pch = 4, cex = 1.2, lwd = 2, col = "#D55E00")
  graphics::abline(v = x$r, lty = 3)
  graphics::mtext(sprintf("r = %.3g (dotted); filled: grid, open: search%s%s", x$r,
                          if (any(free)) "; triangles: hazard free at time 0" else "",
                          if (any(!ok)) sprintf("; cross: not converged (%d)", sum(!ok)) else ""),
                  side = 3, line = 0.2, cex = 0.75)
  out <- data.frame(r = pr$r, penalised_logLik = pr$penalised_logLik, grid = grid, converged = ok)
  if (!is.null(pr$hazard0)) out$hazard0 <- pr$hazard0
  out
}

# A message when the panels of `which` that draw bands or intervals from
# the fit's covariance cannot: why.
band_note <- function(x, which) {
  w <- intersect(which, c("marginal", "survival", "population", "susceptible", "cure", "baseline"))
  if (!length(w) || !anyNA(diag(x$vcov))) return(invisible())
  why <- if (x$vcov_status == "not computed") "standard errors were not computed (tovald.control(se = FALSE))"
         else "the fit has no standard errors (its observed information is not positive definite; see its warning)"
  message(sprintf("tovald: the %s panel%s drawn without %s: %s", paste0("'", w, "'", collapse = ", "),
                  if (length(w) > 1L) "s are" else " is", if (identical(w, "cure")) "intervals" else "confidence bands", why))
}
