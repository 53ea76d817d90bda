# The baseline's flexibility chosen from the data: the number of knots from
# the number of events, the smoothing weight lambda by the Laplace
# approximation of the marginal likelihood of the penalised spline.

# Interior knots for `events` events: the cube root of the number of events,
# rounded, at least 4 and at most 12 (4 knots up to 91 events, 8 at about
# 500, 12 from about 1,700). A baseline too coarse for the data biases the
# random-effect scale and the hazard coefficients upwards (the mismatch of
# the baseline's shape is taken up by them); more knots than the events
# support only cost time, since the smoothing penalty holds their
# coefficients together.
knots_for_events <- function(events) {
  as.integer(min(12, max(4, round(events^(1 / 3)))))
}

# Candidate smoothing weights (a grid in log10 lambda).
LAMBDA_GRID <- 10^seq(-2, 4, by = 1)

# Log marginal likelihood of the smoothing weight by the Laplace
# approximation. The penalty lambda g' omega g is the log-density, up to a
# constant, of a normal prior on the K log spline coefficients with
# precision 2 lambda omega (rank K - order); integrating the parameters out
# around the penalised maximum gives
#   l_pen(theta_hat) + (rank / 2) log(lambda) - (1/2) log det I_pen(theta_hat)
# up to terms free of lambda, I_pen the observed information of the
# penalised log-likelihood. Also the effective degrees of freedom of the
# spline block, trace((I_pen - P)[g, ] V[, g]), P the penalty's Hessian.
laplace_lambda <- function(f, mod, info) {
  rank <- qr(mod$omega)$rank
  ld <- determinant(info, logarithm = TRUE)
  if (ld$sign <= 0) return(c(lml = NA_real_, edf = NA_real_))
  V <- tryCatch(solve(info), error = function(e) NULL)
  g <- mod$ix$gamma
  Iu <- info
  Iu[g, g] <- Iu[g, g] - smooth_penalty_hess(mod$lambda, mod$omega)
  edf <- if (is.null(V)) NA_real_ else sum(diag(Iu %*% V)[g])
  c(lml = f$loglik + rank / 2 * log(mod$lambda) - 0.5 * as.numeric(ld$modulus), edf = edf)
}

# Fits over the grid of lambda (from the largest down, each started from
# the previous), the one with the largest Laplace marginal likelihood kept.
# Returns the chosen lambda and the table of the grid.
choose_lambda <- function(mod, r, H, adaptive, control, grid = LAMBDA_GRID) {
  ctl <- control
  ctl$multistart <- FALSE
  ctl$nstart <- 1L
  ctl$se <- TRUE  # the Laplace approximation needs the information
  grid <- sort(grid, decreasing = TRUE)
  tab <- data.frame(lambda = grid, logLik = NA_real_, laplace = NA_real_, edf = NA_real_)
  th <- NULL
  for (i in seq_along(grid)) {
    mod$lambda <- grid[i]
    f <- quiet_fit(fit_r(mod, r, H, adaptive, ctl, th))
    if (is.null(f) || !all(is.finite(f$theta))) next
    th <- f$theta
    a <- laplace_lambda(f, mod, f$info)
    tab$logLik[i] <- f$loglik
    tab$laplace[i] <- a[["lml"]]
    tab$edf[i] <- a[["edf"]]
  }
  tab <- tab[order(tab$lambda), , drop = FALSE]
  rownames(tab) <- NULL
  if (all(is.na(tab$laplace))) return(list(lambda = 1, table = tab))
  list(lambda = tab$lambda[which.max(tab$laplace)], table = tab)
}

# Lines for the summary of a fit (or its summary): the knots and how the
# smoothing weight was chosen.
smoothing_note <- function(x) {
  sm <- x$smoothing
  if (is.null(sm)) return(character(0))
  i <- match(x$lambda, sm$lambda)
  sprintf("Smoothing: lambda = %g chosen by the Laplace marginal likelihood over %s; effective df of the baseline %.1f",
          x$lambda, paste(format(sm$lambda, scientific = FALSE, drop0trailing = TRUE, trim = TRUE), collapse = ", "),
          sm$edf[i])
}

# The model with lambda chosen from the data (at the middle of a grid of r).
with_chosen_lambda <- function(mod, r, H, adaptive, control) {
  r <- sort(unique(r))
  sel <- choose_lambda(mod, r[ceiling(length(r) / 2)], H, adaptive, control)
  mod$lambda <- sel$lambda
  mod$smoothing <- sel$table
  mod
}
