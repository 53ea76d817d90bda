# Independent tasks (starting points, profiles, bootstrap replicates) on the
# workers of tovald.control(workers =), and the starting points of a fit.

# Number of workers, or the cluster object, from the control list.
control_workers <- function(control) {
  w <- control$workers
  if (is.null(w)) 1L else w
}

# lapply over independent tasks: forked local processes for a number of
# workers (a socket cluster where forking is not available), parLapply for a
# cluster object. Each task runs its fits with one worker. The results come
# back in the order of X whatever the number of workers.
task_lapply <- function(X, FUN, workers = 1L, ...) {
  if (inherits(workers, "cluster")) return(parallel::parLapply(workers, X, FUN, ...))
  n <- min(as.integer(workers), length(X))
  if (n <= 1L) return(lapply(X, FUN, ...))
  if (.Platform$OS.type != "windows")
    return(parallel::mclapply(X, FUN, ..., mc.cores = n, mc.preschedule = FALSE))
  cl <- parallel::makePSOCKcluster(n)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function() suppressPackageStartupMessages(requireNamespace("TOVALD")))
  parallel::parLapply(cl, X, FUN, ...)
}

# Control list for fits run inside a task: one worker, no trace.
task_control <- function(control) {
  control$workers <- 1L
  control$trace <- FALSE
  control
}

# Starting points that cover the modes of a mixture cure model. A
# covariate's effect on the events can be carried by the cure part or by the
# hazard part of the susceptibles, and the likelihood can have a maximum for
# each way of sharing it:
# - "default": the start of start_values() (a cure-free fit for the hazard
#   coefficients, no covariate effect on the cure probability);
# - "cure-free": the same with almost no one cured (cure probability 0.01);
# - "cure-only": covariates acting on the cure probability only (a logistic
#   fit of the non-events on the covariates and log time), none on the hazard.
first_starts <- function(mod, theta0 = NULL) {
  th <- if (is.null(theta0)) start_values(mod) else theta0
  ix <- mod$ix
  out <- list(default = th)
  cf <- th
  cf[ix$alpha] <- c(stats::qlogis(0.01), rep(0, length(ix$alpha) - 1L))
  out[["cure-free"]] <- cf
  if (mod$layout == "full") {
    M <- cbind(1, mod$X, mod$Zs, log(mod$time))
    g <- tryCatch(suppressWarnings(stats::glm.fit(M, 1 - mod$delta, family = stats::binomial())$coefficients),
                  error = function(e) NULL)
    if (!is.null(g) && all(is.finite(g))) {
      co <- th
      co[ix$alpha[-1]] <- pmin(pmax(g[1L + seq_len(mod$p + mod$q)], -4), 4)
      co[c(ix$betax, ix$betaz)] <- 0
      out[["cure-only"]] <- co
    }
  }
  out
}

# Starts from a fitted theta with the signs of the effects swapped: for each
# covariate its cure and hazard coefficients negated together, and all of
# them at once (with the cure intercept only, the hazard coefficients).
swapped_starts <- function(mod, theta) {
  ix <- mod$ix
  haz <- c(ix$betax, ix$betaz)
  cur <- if (mod$layout == "full") ix$alpha[-1] else NULL
  w <- c(mod$xnames, mod$znames)
  flip <- function(k) {
    th <- theta
    th[haz[k]] <- -th[haz[k]]
    if (length(cur)) th[cur[k]] <- -th[cur[k]]
    th
  }
  out <- lapply(seq_along(haz), flip)
  names(out) <- paste(w, "swapped")
  if (length(haz) > 1L) out[["all swapped"]] <- flip(seq_along(haz))
  out
}

# Fits from a named list of starts at one r (in parallel over the starts);
# a failed fit is NULL.
fits_from <- function(starts, mod, r, H, adaptive, control) {
  ctl <- task_control(control)
  task_lapply(starts, function(th) quiet_fit(fit_r(mod, r, H, adaptive, ctl, th)),
              workers = control_workers(control))
}

# A fit with its warnings kept in $warnings instead of given; NULL on error.
quiet_fit <- function(expr) {
  w <- character(0)
  f <- tryCatch(withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  }), error = function(e) NULL)
  if (!is.null(f)) f$warnings <- w
  f
}

# Index of the best fit: the largest penalised log-likelihood among the
# converged fits (among all when none converged); ties go to the earlier.
best_fit <- function(fits) {
  ll <- vapply(fits, function(f) if (is.null(f) || !is.finite(f$loglik)) -Inf else f$loglik, 0)
  conv <- vapply(fits, function(f) !is.null(f) && isTRUE(f$converged), NA)
  cand <- if (any(conv & is.finite(ll))) which(conv & is.finite(ll)) else which(is.finite(ll))
  if (!length(cand)) return(NA_integer_)
  top <- max(ll[cand])
  cand[ll[cand] >= top - 1e-6][1]
}

# Table of the starts (name, maximum reached, converged); the estimates
# each start reached (optimiser scale, one row per start) in attribute
# "theta", for the profiles, which must know every maximum.
start_table <- function(fits) {
  tab <- data.frame(start = names(fits),
                    logLik = vapply(fits, function(f) if (is.null(f)) NA_real_ else f$loglik, 0),
                    converged = vapply(fits, function(f) !is.null(f) && isTRUE(f$converged), NA),
                    row.names = NULL, stringsAsFactors = FALSE)
  np <- max(vapply(fits, function(f) length(f$theta), 0L))
  attr(tab, "theta") <- do.call(rbind, lapply(fits, function(f)
    if (length(f$theta) == np) f$theta else rep(NA_real_, np)))
  tab
}

# Lines on the starting points of a fit (or its summary) for its summary:
# whether the fits from the different starts ended at different maxima of
# the penalised marginal log-likelihood, and how far below the best the
# others are (maxima closer than `tol` count as one). Empty for one start.
starts_note <- function(x, tol = 1e-3) {
  st <- x$starts
  if (is.null(st) || nrow(st) < 2L) return(character(0))
  ok <- st[st$converged & is.finite(st$logLik), , drop = FALSE]
  best <- max(ok$logLik)
  gap <- best - ok$logLik
  # maxima: converged fits grouped by their distance below the best
  lev <- sort(unique(round(gap[gap > tol], 3)))
  nmax <- 1L + length(lev)
  head <- sprintf("Starts: %d starting points, %d converged, ended at %s", nrow(st), nrow(ok),
                  if (nmax == 1L) "the same maximum" else sprintf("%d different maxima", nmax))
  if (nmax == 1L) return(head)
  low <- ok[gap > tol, , drop = FALSE]
  c(paste0(head, "; the best from start '", ok$start[which.max(ok$logLik)], "'"),
    sprintf("  '%s' ended %.3g below it", low$start, best - low$logLik))
}
