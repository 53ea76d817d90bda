# The transformation parameter r: one fit at a single value, or fits over a
# grid of values (warm-started from the previous one), the best kept and the
# profile returned.

fit_over_r <- function(mod, r, nodes, adaptive, control) {
  if (length(r) == 1L) {
    fit <- fit_r(mod, r, nodes, adaptive, control, theta0 = NULL)
    prof <- NULL
  } else {
    r <- sort(unique(r))
    fits <- vector("list", length(r))
    th <- NULL
    for (i in seq_along(r)) {
      if (control$trace) cat(sprintf("-- r = %g\n", r[i]))
      fits[[i]] <- fit_r(mod, r[i], nodes, adaptive, control, theta0 = th)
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
