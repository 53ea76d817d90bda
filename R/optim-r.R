# The transformation parameter r: one fit at a single value, or r estimated
# from a grid of values: a fit at every grid point from a cold start and one
# warm-started from its neighbour (the better kept), the starts of
# fit_starts() at the best converged grid point (and warm fits outward from
# it when they find a better maximum), then a one-dimensional search
# (optimize()) between the neighbours of that grid point. The chosen r is
# the best converged point of all these; the fits that did not converge are
# kept in the profile, marked, and are never chosen. The profile over r
# (grid points and the points of the search, with their estimates on the
# optimiser's scale in attribute "theta") is returned with the fit. A grid
# of one value (after removing repeats) is a fit at that r.
# From state `s` whose r is the grid (s$theta is not used); the fit kept is
# returned as the state lambda_of_fit() makes of it.

fit_over_r <- function(s) {
  r <- sort(unique(s$r))
  set <- s$settings
  if (length(r) == 1L)
    return(list(fit = lambda_of_fit(s, fit_starts(next_state(s, r = r, theta = NULL))), profile = NULL))
  # a fit at r = v from th (cold when NULL); fits run one after the other
  # use the workers, fits run side by side one each
  at <- function(v, th, settings = set) quiet_fit(fit_r(next_state(s, r = v, theta = th, settings = settings)))
  better <- function(a, b) {
    if (is.null(a)) return(b)
    if (is.null(b)) return(a)
    if (isTRUE(b$converged) && (!isTRUE(a$converged) || b$loglik > a$loglik + 1e-6)) b else a
  }
  # cold fits in parallel, then the warm chain upwards
  fits <- task_lapply(r, function(v) at(v, NULL, task_settings(set)), workers = set$workers,
                      size = s$mod$N)
  for (i in seq_along(r)[-1]) {
    if (!is.null(fits[[i - 1L]])) fits[[i]] <- better(fits[[i]], at(r[i], fits[[i - 1L]]$theta))
  }
  # the best converged grid point (the best of all when none converged)
  ll <- function() {
    v <- vapply(fits, function(f) if (is.null(f)) -Inf else f$loglik, 0)
    conv <- vapply(fits, function(f) isTRUE(f$converged), NA)
    if (any(conv & is.finite(v))) ifelse(conv, v, -Inf) else v
  }
  b <- which.max(ll())
  if (!is.finite(ll()[b])) stop("tovald: the fit failed at every value of r", call. = FALSE)
  trace_line(set, "-- r grid: best at r = %g (penalised loglik %.6f)", r[b], fits[[b]]$loglik)
  # every start at the best grid point; warm fits outward when it improves
  ms <- fit_starts(next_state(s, r = r[b], theta = fits[[b]]$theta))
  if (ms$loglik > fits[[b]]$loglik + 1e-3) {
    fits[[b]] <- ms
    for (i in rev(seq_len(b - 1L))) fits[[i]] <- better(fits[[i]], at(r[i], fits[[i + 1L]]$theta))
    for (i in seq_along(r)[-seq_len(b)]) fits[[i]] <- better(fits[[i]], at(r[i], fits[[i - 1L]]$theta))
    b <- which.max(ll())
  }
  starts <- ms$starts
  # one-dimensional search between the neighbours of the best grid point
  seen <- new.env()
  seen$fits <- list()
  lo <- r[max(b - 1L, 1L)]
  hi <- r[min(b + 1L, length(r))]
  obj <- function(v) {
    f <- at(v, fits[[b]]$theta)
    if (is.null(f)) return(1e300)
    seen$fits <- c(seen$fits, list(f))
    if (isTRUE(f$converged)) -f$loglik else 1e300
  }
  stats::optimize(obj, c(lo, hi), tol = 0.01)
  kept <- best_over_r(c(fits, seen$fits), r)
  fit <- kept$fit
  fit$starts <- starts
  for (w in fit$warnings) warning(w, call. = FALSE)
  fit$warnings <- NULL
  list(fit = lambda_of_fit(s, fit), profile = kept$profile)
}

# Of the fits over r, the one kept (the best converged, the best of all
# when none converged) and the profile: one row per r tried, in increasing
# order (the better fit where an r was fitted twice), whether it converged
# and is a point of the grid, their estimates in attribute "theta".
best_over_r <- function(all, grid) {
  all <- all[!vapply(all, is.null, NA)]
  rr <- vapply(all, `[[`, 0, "r")
  lls <- vapply(all, `[[`, 0, "loglik")
  conv <- vapply(all, function(f) isTRUE(f$converged), NA)
  best <- which.max(ifelse(conv, lls, -Inf))
  if (!length(best) || !is.finite(lls[best])) best <- which.max(lls)
  ord <- order(rr, -lls)
  prof <- data.frame(r = rr[ord], logLik = lls[ord], converged = conv[ord],
                     grid = rr[ord] %in% grid)
  keep <- !duplicated(prof$r)
  th <- do.call(rbind, lapply(all[ord], `[[`, "theta"))
  prof <- prof[keep, , drop = FALSE]
  rownames(prof) <- NULL
  attr(prof, "theta") <- th[keep, , drop = FALSE]
  list(fit = all[[best]], profile = prof)
}

# What the profile over r stored with a fit says about r: the range of the
# r tried whose converged profile is within the cutoff of the maximum (the
# grid's resolution; confint(fit, "r") gives the bounds), or that r is not
# identified when that range is the whole grid.
r_note <- function(profile, loglik, r, level = 0.95) {
  if (is.null(profile)) return(NULL)
  ok <- profile$converged %in% TRUE
  inside <- ok & profile$penalised_logLik > loglik - stats::qchisq(level, 1) / 2
  grid <- range(profile$r)
  lab <- sprintf("%g%%", 100 * level)
  out <- if (all(inside))
    sprintf("r is not identified by these data: the profile stays within the %s cutoff over the whole grid, r from %g to %g",
            lab, grid[1], grid[2])
  else sprintf("r: the profile is within the %s cutoff for r from %g to %g among the values tried (confint(fit, \"r\") for the bounds)",
               lab, min(profile$r[inside]), max(profile$r[inside]))
  up <- !ok & profile$penalised_logLik > loglik + 1e-6
  if (any(up))
    out <- c(out, sprintf("r: the fits at r = %s did not converge (converged = FALSE below) and were not chosen, though their penalised log-likelihood is higher",
                          paste(format(profile$r[up]), collapse = ", ")))
  out
}

# Several starts at one r from state `s` (s$theta, when given, a warm
# start). With s$settings$multistart, starts that cover the modes of the
# model, screened cheaply (screened_starts()); otherwise the one start.
# Then nstart - 1 starts with the regression coefficients of the best
# perturbed, at its lambda. The converged fit with the largest penalised
# marginal log-likelihood is kept; the table of all starts is in $starts.
fit_starts <- function(s) {
  t0 <- proc.time()[["elapsed"]]
  set <- s$settings
  if (isTRUE(set$multistart)) {
    ms <- screened_starts(s)
    f <- ms$fit
    tab <- ms$table
  } else {
    f <- fit_r(s)
    tab <- NULL
  }
  if (set$nstart > 1L) {
    pf <- perturbed_fits(next_state(s, lambda = f$lambda, choose_lambda = FALSE), f$theta)
    fits <- c(list(best = f), pf)
    b <- best_fit(fits)
    if (is.null(tab)) tab <- start_table(list(default = f))
    tab <- bind_start_tables(tab, start_table(pf, maximum = NA_integer_))
    if (b > 1L) {
      steps <- f$lambda_steps
      f <- fits[[b]]
      f$lambda_steps <- steps
      f$start <- names(fits)[b]
    }
  }
  f$time <- proc.time()[["elapsed"]] - t0
  f$starts <- tab
  if (is.null(f$start)) f$start <- if (is.null(tab)) "default" else tab$start[which(tab$maximum == 1L)[1]]
  # the warnings of the fit kept (those of the others are not about it)
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f
}

# nstart - 1 starts from state `s`: `base` with its regression
# coefficients perturbed (a fixed stream of random numbers; the session's
# is restored).
perturbed_fits <- function(s, base) {
  nstart <- s$settings$nstart
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  set.seed(20261222L)
  ix <- s$mod$ix
  reg <- c(ix$alpha[-1], ix$betax, ix$betaz)
  st <- lapply(2:nstart, function(k) {
    th <- base
    th[reg] <- th[reg] + stats::rnorm(length(reg), 0, 0.7)
    th
  })
  names(st) <- paste("perturbed", 2:nstart)
  fits_from(st, s)
}
