# Plots of a fit.

#' Plot a tovald fit
#'
#' `which = "baseline"`: the baseline survival of a susceptible subject
#' (covariates 0, random effect 0) with pointwise bands (delta method on the
#' log cumulative hazard). `which = "population"`: the population survival
#' `pi + (1 - pi) S(t)` for the covariate values in `newdata` (by default one
#' row of typical values: medians of numeric covariates, most frequent
#' levels of factors). `which = "profile"`: the profile log-likelihood over
#' the grid of `r` (for fits with a grid).
#'
#' @param x a `tovald` fit.
#' @param which `"baseline"`, `"population"`, `"profile"` or several of them.
#' @param newdata covariate values for `"population"`.
#' @param level level of the pointwise bands.
#' @param ngrid number of time points.
#' @param ... passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' plot(fit, which = "baseline")
#' plot(fit, which = "population", newdata = data.frame(x1 = c(-1, 1), z1 = 0))
#' @export
plot.tovald <- function(x, which = c("baseline", "population"), newdata = NULL, level = 0.95,
                        ngrid = 200, ...) {
  which <- match.arg(which, c("baseline", "population", "profile"), several.ok = TRUE)
  if ("profile" %in% which && is.null(x$profile))
    stop("'which = \"profile\"' needs a fit over a grid of r values", call. = FALSE)
  if (length(which) > 1L) {
    op <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(op))
  }
  tt <- seq(0, x$basis$boundary[2], length.out = ngrid)
  z <- stats::qnorm(1 - (1 - level) / 2)
  for (w in which) {
    if (w == "baseline") {
      b <- block_index(x)$spline
      B <- spline_basis(tt, x$basis)
      e <- exp(x$coefficients[b])
      L0 <- drop(B %*% e)
      G <- B * matrix(e, nrow(B), length(e), byrow = TRUE) / pmax(L0, 1e-300)
      V <- x$vcov[b, b, drop = FALSE]
      se <- sqrt(pmax(rowSums((G %*% V) * G), 0))
      lo <- surv_fun(L0 * exp(z * se), x$r); hi <- surv_fun(L0 * exp(-z * se), x$r)
      graphics::plot(tt, surv_fun(L0, x$r), type = "l", ylim = c(0, 1), lwd = 2,
                     xlab = x$time_name, ylab = "baseline survival (susceptible)",
                     main = "Baseline survival", ...)
      if (all(is.finite(se))) {
        graphics::lines(tt, lo, lty = 2); graphics::lines(tt, hi, lty = 2)
      }
    } else if (w == "population") {
      nd <- if (is.null(newdata)) typical_row(x) else newdata
      P <- predict.tovald(x, nd, type = "population", times = tt)
      graphics::matplot(tt, t(P), type = "l", lty = 1, lwd = 2, ylim = c(0, 1),
                        xlab = x$time_name, ylab = "population survival",
                        main = "Population survival", col = seq_len(nrow(P)), ...)
      pc <- predict.tovald(x, nd, type = "cure")
      graphics::abline(h = pc, col = seq_len(nrow(P)), lty = 3)
      if (nrow(P) > 1L)
        graphics::legend("topright", legend = paste("row", seq_len(nrow(P))), col = seq_len(nrow(P)),
                         lty = 1, bty = "n")
    } else {
      pr <- x$profile
      graphics::plot(pr$r, pr$logLik, type = "b", xlab = "r", ylab = "penalised marginal log-likelihood",
                     main = "Profile over r", ...)
      graphics::abline(v = x$r, lty = 3)
    }
  }
  invisible(x)
}

typical_row <- function(x) {
  vars <- unique(c(all.vars(x$terms_subj), all.vars(stats::delete.response(x$terms_clus))))
  dd <- x$model$frame
  out <- lapply(vars, function(v) {
    val <- dd[[v]]
    if (is.numeric(val)) stats::median(val) else {
      tb <- table(val); f <- names(tb)[which.max(tb)]
      if (is.factor(val)) factor(f, levels = levels(val)) else f
    }
  })
  names(out) <- vars
  as.data.frame(out, stringsAsFactors = FALSE)
}
