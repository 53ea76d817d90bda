# The caterpillar plot of the predicted cluster effects.

#' Caterpillar plot of the predicted cluster effects
#'
#' Posterior means of the clusters' random effects in increasing order,
#' with intervals of plus and minus `qnorm(1 - (1 - level) / 2)` posterior
#' standard deviations. `plot(fit, which = "ranef")` draws the same.
#'
#' @param x a `tovald` fit or the result of [ranef()] on one.
#' @param level coverage of the intervals under a normal approximation of
#'   each posterior.
#' @param scale passed to [ranef.tovald()] when `x` is a fit.
#' @param xlab,ylab,main axis labels and title.
#' @param ... passed to [graphics::plot()].
#' @return The `ranef.tovald` data frame, invisibly.
#' @seealso [ranef.tovald()] for the numbers; [plot.tovald()].
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' plot_ranef(fit)
#' @export
plot_ranef <- function(x, level = 0.95, scale = "linear", xlab = "clusters, ordered by posterior mean",
                       ylab = NULL, main = "Predicted cluster effects", ...) {
  re <- if (inherits(x, "ranef.tovald")) x else if (inherits(x, "tovald")) ranef.tovald(x, scale = scale) else
    stop("'x' must be a tovald fit or the result of ranef() on one", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  if (is.null(ylab))
    ylab <- if (attr(re, "scale") == "linear") "random effect (linear predictor scale)" else
      "standardised random effect"
  z <- stats::qnorm(1 - (1 - level) / 2)
  o <- order(re$mean)
  i <- seq_along(o)
  lo <- re$mean[o] - z * re$sd[o]; hi <- re$mean[o] + z * re$sd[o]
  graphics::plot.default(i, re$mean[o], ylim = range(lo, hi), pch = 20, xlab = xlab, ylab = ylab, main = main, ...)
  graphics::segments(i, lo, i, hi, col = "grey50")
  graphics::points(i, re$mean[o], pch = 20)
  graphics::abline(h = 0, lty = 3)
  invisible(re)
}

#' @rdname plot_ranef
#' @export
plot.ranef.tovald <- function(x, ...) plot_ranef(x, ...)
