# Calibration: observed against predicted proportion with the event.

#' Calibration plot of a tovald fit
#'
#' Subjects are grouped by their fitted probability of the event by their
#' observation time ([fitted.tovald()], marginal over the random effect)
#' into `groups` groups of about equal size; for each group the observed
#' proportion with the event is plotted against the mean fitted probability,
#' with exact (Clopper-Pearson) binomial intervals. Points near the diagonal
#' mean that the fit gives the right proportions. Subjects of a cluster share
#' their random effect, so the binomial intervals are somewhat too narrow
#' when clusters are large. `plot(fit, which = "calibration")` draws the same.
#'
#' @param x a `tovald` fit.
#' @param groups number of groups (at most the number of distinct fitted
#'   probabilities).
#' @param level coverage of the binomial intervals.
#' @param xlab,ylab,main axis labels and title.
#' @param ... passed to [graphics::plot()].
#' @return A data frame with one row per group: `n`, `events`, `predicted`
#'   (mean fitted probability), `observed` (proportion with the event) and
#'   the interval `lower`, `upper`; invisibly.
#' @seealso [fitted.tovald()] for the fitted probabilities;
#'   [plot.tovald()].
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' cal <- plot_calibration(fit, groups = 8)
#' cal
#' @export
plot_calibration <- function(x, groups = 10, level = 0.95, xlab = "predicted probability of the event",
                             ylab = "observed proportion with the event", main = "Calibration", ...) {
  if (!inherits(x, "tovald")) stop("'x' must be a tovald fit", call. = FALSE)
  if (!is.numeric(groups) || length(groups) != 1L || !is.finite(groups) || groups < 1 || groups != round(groups))
    stop("'groups' must be a whole number >= 1", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  w <- x$model$weight
  tab <- calibration_table(event_prob(x), event_obs(x), groups, level,
                           if (!is.null(w)) w[order(x$model$ord)])
  graphics::plot(tab$predicted, tab$observed, xlim = c(0, 1), ylim = c(0, 1), pch = 19,
                 xlab = xlab, ylab = ylab, main = main, ...)
  graphics::abline(0, 1, lty = 3)
  graphics::segments(tab$predicted, tab$lower, tab$predicted, tab$upper)
  invisible(tab)
}

# Groups of about equal size by rank of the fitted probability: group k
# holds the ranks in ((k - 1) n / g, k n / g], ties kept together, and the binomial interval of each group's observed proportion.
calibration_table <- function(p, y, groups, level, w = NULL) {
  if (!is.null(w)) return(calibration_weighted(p, y, groups, level, w))
  g <- min(as.integer(groups), length(unique(p)))
  grp <- ceiling(rank(p, ties.method = "min") * g / length(p))
  out <- do.call(rbind, lapply(split(seq_along(p), grp), function(i) {
    ci <- stats::binom.test(sum(y[i]), length(i), conf.level = level)$conf.int
    data.frame(n = length(i), events = sum(y[i]), predicted = mean(p[i]), observed = mean(y[i]),
               lower = ci[1], upper = ci[2])
  }))
  rownames(out) <- NULL
  out
}

# The same with rows of frequency weights `w` (each row that many
# subjects): groups of about equal numbers of subjects, weighted means, and
# the Clopper-Pearson interval of the subjects' counts.
calibration_weighted <- function(p, y, groups, level, w) {
  g <- min(as.integer(groups), length(unique(p)))
  o <- order(p)
  # a subject's rank as the expanded rows rank it (ties at their lowest):
  # 1 + the weight of the rows of smaller probability
  cw <- c(0, cumsum(w[o]))
  first <- match(p[o], p[o])
  grp <- integer(length(p))
  grp[o] <- ceiling((cw[first] + 1) * g / sum(w))
  a <- (1 - level) / 2
  out <- do.call(rbind, lapply(split(seq_along(p), grp), function(i) {
    n <- sum(w[i]); x <- sum(w[i] * y[i])
    data.frame(n = n, events = x, predicted = sum(w[i] * p[i]) / n, observed = x / n,
               lower = if (x > 0) stats::qbeta(a, x, n - x + 1) else 0,
               upper = if (x < n) stats::qbeta(1 - a, x + 1, n - x) else 1)
  }))
  rownames(out) <- NULL
  out
}
