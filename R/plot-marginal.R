# The fit against the data: the nonparametric estimate of the event-time
# distribution and the fitted marginal probability of the event by time.

plot_marginal <- function(x, by, by_name, level, tt, interval, B, col) {
  mod <- x$model
  grp <- marginal_groups(x, by, by_name)
  lev <- levels(grp)
  cols <- curve_cols(length(lev), if (is.null(col) && length(lev) == 1L) "#0072B2" else col)
  fitted <- fitted_marginal(x, grp, tt, level)
  est <- lapply(lev, function(g) {
    i <- which(grp == g)
    current_status_npmle(mod$time[i], mod$delta[i], mod$cid[i], level, interval, B, weights = mod$weight[i])
  })
  single <- length(lev) == 1L
  graphics::plot.default(NA, xlim = range(tt), ylim = c(0, 1), xlab = x$time_name,
                 ylab = paste0("P(event by ", x$time_name, ")"),
                 main = if (single) "Fit against the data" else
                   sprintf("Fit against the data, by %s", attr(grp, "name")))
  # the intervals of the nonparametric estimate are drawn for one group only:
  # those of several groups overlap into an unreadable picture (they are in
  # the returned data)
  if (single) {
    e <- est[[1]]
    s_lo <- step_xy(e$time, e$lower, max(tt)); s_hi <- step_xy(e$time, e$upper, max(tt))
    draw_band(s_lo$x, s_lo$y, s_hi$y, "grey50", 0.25)
  }
  for (k in seq_along(lev)) draw_band(tt, fitted[[k]]$lower, fitted[[k]]$upper, cols[k], 0.25)
  for (k in seq_along(lev)) {
    s <- step_xy(est[[k]]$time, est[[k]]$estimate, max(tt))
    graphics::lines(s$x, s$y, col = if (single) "grey15" else cols[k], lwd = 1)
    graphics::lines(tt, fitted[[k]]$estimate, col = cols[k], lwd = 2.5)
  }
  graphics::rug(mod$time, ticksize = 0.015, col = "grey50")
  bg <- grDevices::adjustcolor("white", 0.75)
  if (single) {
    what <- if (interval == "binomial") "binomial" else sprintf("cluster bootstrap, B = %d", B)
    graphics::legend("topleft", bg = bg, box.col = NA, cex = 0.8,
                     legend = c("nonparametric estimate (isotonic)",
                                sprintf("%g%% pointwise, %s", 100 * level, what),
                                "fitted, averaged over subjects",
                                sprintf("%g%% delta-method band", 100 * level)),
                     col = c("grey15", grDevices::adjustcolor("grey50", 0.25), cols[1],
                             grDevices::adjustcolor(cols[1], 0.25)),
                     lwd = c(1, NA, 2.5, NA), pch = c(NA, 15, NA, 15), pt.cex = 2)
  } else {
    graphics::legend("topleft", bty = "n", cex = 0.85, legend = lev, col = cols, lwd = 2.5)
    graphics::legend("bottomright", bg = bg, box.col = NA, cex = 0.8, lwd = c(1, 2.5),
                     legend = c("nonparametric estimate (isotonic)",
                                "fitted, averaged over subjects",
                                sprintf("%g%% delta-method bands", 100 * level)),
                     col = c("grey15", "grey15", grDevices::adjustcolor("grey15", 0.25)),
                     pch = c(NA, NA, 15), pt.cex = 2)
  }
  rbind_marginal(lev, est, fitted, tt)
}

# The grouping of the fitted subjects (in the order of the model's arrays).
marginal_groups <- function(x, by, nm) {
  mod <- x$model
  if (is.null(by)) return(structure(factor(rep("all", mod$N)), name = NULL))
  v <- by
  if (is.character(by) && length(by) == 1L) {
    if (!by %in% names(mod$frame))
      stop(sprintf("'by': no variable '%s' in the fitted data", by), call. = FALSE)
    v <- mod$frame[[by]]
  }
  if (length(v) != mod$N)
    stop("'by' must name a variable of the fitted data or give one value per subject of the fit",
         call. = FALSE)
  v <- v[mod$ord]
  if (is.numeric(v) && length(unique(v)) > 5L) {
    br <- unique(stats::quantile(v, c(0, 1 / 3, 2 / 3, 1), names = FALSE))
    v <- cut(v, br, include.lowest = TRUE, dig.lab = 3)
    levels(v) <- paste(nm, "in", levels(v))
  } else {
    v <- factor(v)
    levels(v) <- paste(nm, "=", levels(v))
  }
  v <- droplevels(v)
  structure(v, name = nm)
}

# Fitted probability of the event by each time (increasing), averaged over
# the subjects of each group and over the random effect, with delta-method
# bands made monotone.
fitted_marginal <- function(x, grp, tt, level) {
  mod <- x$model
  A <- matrix(0, nlevels(grp), length(grp))
  # each subject with its frequency weight
  A[cbind(as.integer(grp), seq_along(grp))] <- subject_weights(mod)
  A <- A / rowSums(A)
  pr <- pred_prob(x, cbind(mod$X, mod$Zs), cure_matrix(mod), "event", tt, NA_real_, A = A,
                  offset = list(cure = mod$off_cure, hazard = mod$off_hazard))
  Fm <- pmin(pmax(pr$fit, 0), 1)
  di <- delta_interval(Fm, pr$grad, unname(x$vcov), "logit", level, pr$comp)
  di <- monotone_rows(di$lower, di$upper, increasing = TRUE)
  lapply(seq_len(nrow(A)), function(k)
    list(estimate = Fm[k, ], lower = di$lower[k, ], upper = di$upper[k, ]))
}

rbind_marginal <- function(lev, est, fitted, tt) {
  parts <- lapply(seq_along(lev), function(k) {
    e <- est[[k]]; f <- fitted[[k]]
    rbind(data.frame(group = lev[k], curve = "npmle", time = e$time, estimate = e$estimate,
                     lower = e$lower, upper = e$upper, n = e$block_n, stringsAsFactors = FALSE),
          data.frame(group = lev[k], curve = "fitted", time = tt, estimate = f$estimate,
                     lower = f$lower, upper = f$upper, n = NA_real_, stringsAsFactors = FALSE))
  })
  do.call(rbind, parts)
}
