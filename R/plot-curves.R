# Panels of predicted curves for covariate patterns: population and
# susceptible survival, cure probabilities, the baseline.

plot_curves <- function(x, type, newdata, level, tt, re.form, marginal, col) {
  nd <- if (is.null(newdata)) typical_row(x) else newdata
  if (!is.data.frame(nd) || !nrow(nd)) stop("'newdata' must be a data frame with rows", call. = FALSE)
  labs <- curve_labels(x, nd)
  pr <- predict.tovald(x, nd, type = type, times = tt, re.form = re.form, marginal = marginal,
                       interval = "confidence", level = level)
  pr[c("lower", "upper")] <- monotone_rows(pr$lower, pr$upper, increasing = FALSE)
  pc <- predict.tovald(x, nd, type = "cure")
  n <- nrow(pr$fit)
  cols <- curve_cols(n, col)
  qty <- if (type == "population") "population survival" else "survival of a susceptible subject"
  graphics::plot.default(NA, xlim = range(tt), ylim = c(0, 1), xlab = x$time_name,
                 ylab = paste0(qty, ", P(no event by ", x$time_name, ")"),
                 main = if (type == "population") "Population survival" else "Survival of susceptibles")
  for (i in seq_len(n)) draw_band(tt, pr$lower[i, ], pr$upper[i, ], cols[i])
  for (i in seq_len(n)) graphics::lines(tt, pr$fit[i, ], col = cols[i], lwd = 2)
  if (type == "population") {
    graphics::abline(h = pc, col = cols, lty = 3, lwd = 1.5)
    yl <- spread_labels(pc, 0.05)
    graphics::text(tt[1], yl, sprintf("cured: %.2f", pc), col = cols, adj = c(0, -0.35), cex = 0.8)
  }
  graphics::legend("topright", legend = labs, col = cols, lwd = 2, bty = "n",
                   title = sprintf("%g%% pointwise bands", 100 * level))
  data.frame(curve = rep(labs, each = length(tt)), row = rep(seq_len(n), each = length(tt)),
             time = rep(tt, n), estimate = as.vector(t(pr$fit)), lower = as.vector(t(pr$lower)),
             upper = as.vector(t(pr$upper)), cure = rep(pc, each = length(tt)),
             stringsAsFactors = FALSE)
}

# Heights for labels at y, moved apart to at least `gap` (in order of y).
spread_labels <- function(y, gap) {
  o <- order(y)
  z <- y[o]
  for (i in seq_along(z)[-1]) z[i] <- max(z[i], z[i - 1L] + gap)
  out <- y
  out[o] <- z
  out
}

plot_cure <- function(x, newdata, level, col) {
  nd <- if (is.null(newdata)) typical_row(x) else newdata
  labs <- curve_labels(x, nd)
  pr <- predict.tovald(x, nd, type = "cure", interval = "confidence", level = level)
  n <- length(pr$fit)
  cols <- curve_cols(n, col)
  y <- rev(seq_len(n))
  graphics::plot.default(pr$fit, y, xlim = c(0, 1), ylim = c(0.5, n + 0.7), yaxt = "n", pch = 19,
                 col = cols, xlab = "cure probability", ylab = "", main = "Cure probability")
  graphics::segments(pr$lower, y, pr$upper, y, col = cols, lwd = 2)
  graphics::text(pr$fit, y, labs, pos = 3, cex = 0.85)
  graphics::mtext(sprintf("%g%% intervals", 100 * level), side = 3, line = 0.2, cex = 0.8)
  data.frame(curve = labs, row = seq_len(n), estimate = pr$fit, lower = pr$lower, upper = pr$upper,
             stringsAsFactors = FALSE)
}

plot_baseline <- function(x, level, tt) {
  W <- matrix(0, 1L, x$model$p + x$model$q)
  pr <- pred_prob(x, W, matrix(0, 1L, length(x$model$cnames)), "susceptible", tt, 0)
  di <- delta_interval(pr$fit, pr$grad, unname(x$vcov), "cloglog", level, pr$comp)
  di <- monotone_rows(di$lower, di$upper, increasing = FALSE)
  graphics::plot.default(tt, pr$fit[1, ], type = "n", ylim = c(0, 1), xlab = x$time_name,
                 ylab = paste0("baseline survival, P(no event by ", x$time_name, ")"),
                 main = "Baseline survival of a susceptible")
  draw_band(tt, di$lower[1, ], di$upper[1, ], "black", 0.15)
  graphics::lines(tt, pr$fit[1, ], lwd = 2)
  graphics::mtext(sprintf("covariates 0, random effect 0; %g%% pointwise band", 100 * level),
                  side = 3, line = 0.2, cex = 0.8)
  data.frame(time = tt, estimate = pr$fit[1, ], lower = di$lower[1, ], upper = di$upper[1, ])
}
