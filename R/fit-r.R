# The transformation parameter r: one fit at a single value, or fits over a
# grid of values (warm-started from the previous one), the best kept and the
# profile returned.

fit_over_r <- function(mod, r, nodes, adaptive, control) {
  if (length(r) == 1L) {
    fit <- fit_starts(mod, r, nodes, adaptive, control, theta0 = NULL)
    prof <- NULL
  } else {
    r <- sort(unique(r))
    fits <- vector("list", length(r))
    th <- NULL
    for (i in seq_along(r)) {
      if (control$trace) cat(sprintf("-- r = %g\n", r[i]))
      fits[[i]] <- fit_starts(mod, r[i], nodes, adaptive, control, theta0 = th)
      th <- fits[[i]]$theta
    }
    ll <- vapply(fits, function(f) f$loglik, 0)
    best <- which.max(ll)
    fit <- fits[[best]]
    prof <- data.frame(r = r, logLik = ll,
                       converged = vapply(fits, function(f) f$converged, NA))
  }
  list(fit = fit, profile = prof)
}

# Several starts at one r: the given (or default) start, then perturbed
# copies of it; the converged fit with the largest penalised marginal
# log-likelihood is kept.
fit_starts <- function(mod, r, H, adaptive, control, theta0 = NULL) {
  f <- fit_r(mod, r, H, adaptive, control, theta0)
  if (control$nstart < 2L) return(f)
  mod$r <- r
  # further starts: the default start with its regression coefficients
  # perturbed (a fixed stream of random numbers; the user's is restored)
  base <- if (is.null(theta0)) start_values(mod) else theta0
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  set.seed(20261222L)
  reg <- c(mod$ix$alpha[-1], mod$ix$betax, mod$ix$betaz)
  for (k in 2:control$nstart) {
    th <- base
    th[reg] <- th[reg] + stats::rnorm(length(reg), 0, 0.7)
    g <- tryCatch(suppressWarnings(fit_r(mod, r, H, adaptive, control, th)),
                  error = function(e) NULL)
    trace_line(control, "-- start %d: penalised loglik %.6f (best so far %.6f)", k,
               if (is.null(g)) NA else g$loglik, f$loglik)
    if (!is.null(g) && is.finite(g$loglik) && g$loglik > f$loglik + 1e-6 && g$converged) {
      g$iterations <- g$iterations + f$iterations
      g$time <- g$time + f$time
      f <- g
    }
  }
  f
}
