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

# Several starts at one r. With control$multistart, starts that cover the
# modes of the model (first_starts(), then swapped_starts() from the best of
# those, once more from a better one they find), in parallel; then
# control$nstart - 1 starts with the regression coefficients of the best
# perturbed. The converged fit with the largest penalised marginal
# log-likelihood is kept; the table of all starts is in $starts.
fit_starts <- function(mod, r, H, adaptive, control, theta0 = NULL) {
  mod$r <- r
  if (isTRUE(control$multistart)) {
    st <- first_starts(mod, theta0)
    if (!is.null(theta0)) st <- c(list(warm = theta0, default = start_values(mod)), st[-1])
    fits <- fits_from(st, mod, r, H, adaptive, control)
    for (round in 1:2) {
      b <- best_fit(fits)
      if (is.na(b)) break
      sw <- swapped_starts(mod, fits[[b]]$theta)
      if (round > 1L) names(sw) <- paste(names(sw), "(again)")
      fits <- c(fits, fits_from(sw, mod, r, H, adaptive, control))
      if (best_fit(fits) == b || fits[[best_fit(fits)]]$loglik < fits[[b]]$loglik + 1e-3) break
    }
  } else {
    fits <- list(default = fit_r(mod, r, H, adaptive, control, theta0))
  }
  b <- best_fit(fits)
  if (is.na(b)) stop("tovald: the fit failed from every starting point", call. = FALSE)
  if (control$nstart > 1L) {
    fits <- c(fits, perturbed_fits(mod, r, H, adaptive, control, fits[[b]]$theta))
    b <- best_fit(fits)
  }
  f <- fits[[b]]
  ok <- !vapply(fits, is.null, NA)
  f$iterations <- Reduce(`+`, lapply(fits[ok], `[[`, "iterations"))
  f$time <- sum(vapply(fits[ok], `[[`, 0, "time"))
  f$starts <- if (length(fits) > 1L) start_table(fits)
  f$start <- names(fits)[b]
  # the warnings of the fit kept (those of the others are not about it)
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f
}

# control$nstart - 1 starts: `base` with its regression coefficients
# perturbed (a fixed stream of random numbers; the session's is restored).
perturbed_fits <- function(mod, r, H, adaptive, control, base) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  set.seed(20261222L)
  reg <- c(mod$ix$alpha[-1], mod$ix$betax, mod$ix$betaz)
  st <- lapply(2:control$nstart, function(k) {
    th <- base
    th[reg] <- th[reg] + stats::rnorm(length(reg), 0, 0.7)
    th
  })
  names(st) <- paste("perturbed", 2:control$nstart)
  fits_from(st, mod, r, H, adaptive, control)
}
