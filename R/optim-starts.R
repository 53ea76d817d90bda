# Independent tasks (starting points, profiles, bootstrap replicates) on the
# workers of tovald.control(workers =), and the starting points of a fit.

# Number of workers, or the cluster object, from a control list or the
# optimiser's settings.
control_workers <- function(control) {
  w <- control$workers
  if (is.null(w)) 1L else w
}

# lapply over independent tasks (starting points, profiles, bootstrap
# replicates). The tasks run one after the other, each fit on all the
# workers (threads, or the nodes of a cluster object), unless the data of
# a task (`size` subjects) are too few to keep the threads busy: then
# forked processes run as many tasks at once as there are workers, each
# fit on one thread (a forked process cannot start threads of its own).
# The results come back in the order of X whatever the workers.
task_lapply <- function(X, FUN, workers = 1L, size = 0, ...) {
  n <- tasks_side_by_side(length(X), workers, size)
  if (n <= 1L) return(lapply(X, FUN, ...))
  # (the warnings here are mclapply's own, on tasks that failed)
  out <- suppressWarnings(parallel::mclapply(X, function(x, ...) {
    options(tovald.task_threads = 1L)
    FUN(x, ...)
  }, ..., mc.cores = n, mc.preschedule = FALSE))
  # an error of a task (FUN keeps the failures it expects) is raised here
  # with its own message
  for (v in out) if (inherits(v, "try-error"))
    stop(if (inherits(attr(v, "condition"), "condition")) attr(v, "condition") else simpleError(as.character(v)))
  out
}

# How many of `n` tasks of `size` subjects task_lapply() runs at once on
# `workers` (1: one after the other, each on all the workers).
tasks_side_by_side <- function(n, workers, size) {
  k <- if (inherits(workers, "cluster")) 1L else min(as.integer(workers), n)
  if (k <= 1L || size >= TASK_SUBJECTS * as.integer(workers) || .Platform$OS.type == "windows") 1L else k
}

# Subjects per thread below which tasks run side by side (a few of the
# kernel's chunks of clusters).
TASK_SUBJECTS <- 8192

# Starting points that cover the modes of a mixture cure model. A
# covariate's effect on the events can be carried by the cure part or by the
# hazard part of the susceptibles, and the likelihood can have a maximum for
# each way of sharing it:
# - "default": the start of start_values() (a cure-free fit for the hazard
#   coefficients, no covariate effect on the cure probability);
# - "cure-free": the same with almost no one cured (cure probability 0.01);
# - "cure-only": covariates acting on the cure probability only (a logistic
#   fit of the non-events on the covariates and log time, on large data on
#   the subjects of every tenth block), none on the hazard.
first_starts <- function(mod, theta0 = NULL) {
  # the subjects of the starts, taken once
  sd <- if (is.null(theta0) || length(mod$cnames)) start_sample(mod)
  th <- if (is.null(theta0)) start_values(mod, sd) else theta0
  ix <- mod$ix
  out <- list(default = th)
  # without a cure fraction the start of start_values() is the only one
  if (isTRUE(mod$nocure)) return(out)
  cf <- th
  cf[ix$alpha] <- c(stats::qlogis(0.01), rep(0, length(ix$alpha) - 1L))
  out[["cure-free"]] <- cf
  if (length(mod$cnames)) {
    # on large data from the subjects of the blocks of start_values()
    M <- cbind(cure_design(sd), log(sd$time))
    g <- tryCatch(suppressWarnings(stats::glm.fit(M, 1 - sd$delta, weights = subject_weights(sd), offset = sd$off_cure,
                                                  family = stats::binomial())$coefficients),
                  error = function(e) NULL)
    if (!is.null(g) && all(is.finite(g))) {
      co <- th
      co[ix$alpha[-1]] <- pmin(pmax(g[1L + seq_along(mod$cnames)], -4), 4)
      co[c(ix$betax, ix$betaz)] <- 0
      out[["cure-only"]] <- co
    }
  }
  out
}

# Starts from a fitted theta with the signs of the effects swapped: for each
# covariate of the hazard part its cure and hazard coefficients negated
# together, and all of them at once (a covariate not in the cure part, as
# with the cure intercept only, has its hazard coefficient negated).
swapped_starts <- function(mod, theta) {
  ix <- mod$ix
  haz <- c(ix$betax, ix$betaz)
  w <- c(mod$xnames, mod$znames)
  # the cure coefficient of each hazard column (NA where it has none)
  cur <- ix$alpha[-1][match(w, mod$cnames)]
  flip <- function(k) {
    th <- theta
    th[haz[k]] <- -th[haz[k]]
    ck <- cur[k][!is.na(cur[k])]
    th[ck] <- -th[ck]
    th
  }
  out <- lapply(seq_along(haz), flip)
  names(out) <- paste(w, rep("swapped", length(w)))
  if (length(haz) > 1L) out[["all swapped"]] <- flip(seq_along(haz))
  out
}

# Fits from a named list of starts, each from state `s` at that start (in
# parallel over the starts); a failed fit is NULL.
fits_from <- function(starts, s) {
  one <- next_state(s, settings = task_settings(s$settings))
  task_lapply(starts, function(th) quiet_fit(fit_r(next_state(one, theta = th))),
              workers = s$settings$workers, size = s$mod$N)
}

# A fit (a run) with its warnings kept in its result's instead of given;
# NULL when it fails numerically (is_numeric_failure()), any other error
# raised again.
quiet_fit <- function(expr) unless_numeric(with_warnings(expr))

# Index of the best fit (of a list of runs): the largest penalised
# log-likelihood among the converged fits (among all when none converged);
# ties go to the earlier.
best_fit <- function(fits) {
  ll <- vapply(fits, function(f) if (is.null(f) || !is.finite(f$result$loglik)) -Inf else f$result$loglik, 0)
  conv <- vapply(fits, function(f) !is.null(f) && isTRUE(f$result$converged), NA)
  cand <- if (any(conv & is.finite(ll))) which(conv & is.finite(ll)) else which(is.finite(ll))
  if (!length(cand)) return(NA_integer_)
  top <- max(ll[cand])
  cand[ll[cand] >= top - 1e-6][1]
}

# Table of the starts from their fits (runs; name, maximum reached, converged, rank of that
# maximum, screening value); the estimates each start reached (optimiser
# scale, one row per start) in attribute "theta", for the profiles, which
# must know every maximum.
start_table <- function(fits, maximum = seq_along(fits), screen = NA_real_) {
  tab <- data.frame(start = names(fits),
                    logLik = vapply(fits, function(f) if (is.null(f)) NA_real_ else f$result$loglik, 0),
                    converged = vapply(fits, function(f) !is.null(f) && isTRUE(f$result$converged), NA),
                    maximum = as.integer(maximum), screen_logLik = screen,
                    row.names = NULL, stringsAsFactors = FALSE)
  np <- max(vapply(fits, function(f) length(f$state$theta), 0L))
  attr(tab, "theta") <- do.call(rbind, lapply(fits, function(f)
    if (length(f$state$theta) == np) f$state$theta else rep(NA_real_, np)))
  tab
}

# Two tables of starts one after the other, with their estimates.
bind_start_tables <- function(a, b) {
  out <- rbind(a, b)
  attr(out, "theta") <- rbind(attr(a, "theta"), attr(b, "theta"))
  out
}

# ---- screening of the starts
# Data sets of more than SCREEN_SIZE subjects are screened on every k-th
# cluster, about SCREEN_SIZE subjects; screening fits use at most
# SCREEN_NODES nodes of the common table. (SCREEN_N is the size from which
# a fit first runs with fewer nodes, coarse_fit().) The screening data must
# keep the maxima apart: on 1,000 clusters of 2-8 at r = 1, screened on
# about 1,000 subjects, 1% of the fits ended at the mirror image of the
# global maximum (the signs of the cure coefficients swapped), every
# start having merged into it in the screening; on all the subjects none
# of 300 did.
SCREEN_N <- 4000L
SCREEN_SIZE <- 20000L
SCREEN_NODES <- 10L
# Maxima of the screening within this margin of the best are refitted (the
# others the profiles and the bootstrap look at lie within 10 of the best).
SCREEN_MARGIN <- 10

screen_model <- function(mod) {
  keep <- if (mod$N <= SCREEN_SIZE) seq_len(mod$m) else seq(1L, mod$m, by = ceiling(mod$N / SCREEN_SIZE))
  # data on shards: the screening's few subjects fetched from the nodes
  if (!is.null(mod$shards)) return(shard_local(mod, keep))
  if (mod$N <= SCREEN_SIZE) return(mod)
  sub_model(mod, keep)
}

# The state of the screening fits from state `s`: the screening model,
# the common table of at most SCREEN_NODES nodes, screen_settings(), the
# lambda of `s` (not chosen there).
screen_state <- function(s) {
  optim_state(screen_model(s$mod), s$r, quad_rule(min(s$rule$nodes, SCREEN_NODES), FALSE),
              screen_settings(s$settings), lambda = s$lambda)
}

# A cheap fit from start th on the screening state `ss`: no quadrature
# check and no final information; it stops (flagged in its result's
# merged) once it comes within 0.1 of a point of `near`. A run, or NULL.
screen_fit <- function(ss, th, near = NULL) {
  eng <- engine_open(ss$mod, ss$settings$workers)
  on.exit(engine_close(eng), add = TRUE)
  f <- quiet_fit(fit_one(next_state(ss, theta = th, near = near, engine = eng)))
  if (is.null(f)) NULL else closed(f)
}

# Group of every screened fit after the first length(grp): that of the
# point it merged into (near_id maps the points it was given to fits) or
# came within 0.01 of, else a new group.
screen_groups <- function(sc, grp, near_id) {
  for (i in setdiff(seq_along(sc), seq_along(grp))) {
    f <- sc[[i]]
    g <- NA_integer_
    if (!is.null(f) && !is.na(f$result$merged)) {
      g <- grp[near_id[f$result$merged]]
    } else if (!is.null(f)) {
      ends <- which(!is.na(grp) & vapply(sc[seq_along(grp)], function(x) !is.null(x) && is.na(x$result$merged), NA))
      d <- vapply(ends, function(k) max(abs(sc[[k]]$state$theta - f$state$theta)), 0)
      g <- if (length(d) && min(d) < 0.01) grp[ends[which.min(d)]] else max(c(0L, grp), na.rm = TRUE) + 1L
    }
    grp <- c(grp, g)
  }
  grp
}

# Screening fits from a named list of starts (in parallel), each told the
# end points of the fits so far; returns sc and grp extended.
screen_batch <- function(starts, sc, grp, ss) {
  near_id <- which(vapply(sc, function(x) !is.null(x) && is.na(x$result$merged), NA))
  near <- lapply(sc[near_id], function(x) x$state$theta)
  new <- task_lapply(starts, function(th) screen_fit(ss, th, near),
                     workers = ss$settings$workers, size = ss$mod$N)
  sc <- c(sc, new)
  list(sc = sc, grp = screen_groups(sc, grp, near_id))
}

# The starts of first_starts() and swapped_starts() (from the best, once
# more from a better one they find) from state `s` (s$theta, when given,
# the first: a warm start) screened on screen_state(s), at the state's
# lambda (the start LAMBDA_START where lambda is to be chosen); fits that
# reach the same point are grouped. Returns the screening fits and their
# groups.
screen_starts <- function(s) {
  mod <- s$mod
  ss <- screen_state(s)
  st <- first_starts(mod, s$theta)
  if (!is.null(s$theta)) st <- c(list(warm = s$theta, default = start_values(mod)), st[-1])
  sc <- list(screen_fit(ss, st[[1]]))
  names(sc) <- names(st)[1]
  out <- screen_batch(st[-1], sc, screen_groups(sc, integer(0), integer(0)), ss)
  for (round in 1:2) {
    b <- best_fit(out$sc)
    if (is.na(b)) break
    sw <- swapped_starts(mod, out$sc[[b]]$state$theta)
    if (round > 1L) names(sw) <- paste(names(sw), "(again)")
    out <- screen_batch(sw, out$sc, out$grp, ss)
    b2 <- best_fit(out$sc)
    if (b2 == b || out$sc[[b2]]$result$loglik < out$sc[[b]]$result$loglik + 1e-3) break
  }
  if (is.na(best_fit(out$sc))) stop(numeric_failure(fit_failed("every starting point", mod$time)))
  out
}

# The start's name as the trace shows it ("" without one).
start_label <- function(nm) if (is.null(nm) || is.na(nm) || !nzchar(nm)) "" else sprintf("start '%s'", nm)

# The error of a fit that failed from `where`; observation times `time`
# far from 0 against their spread are named as the likelier cause.
fit_failed <- function(where, time = NULL) {
  far <- length(time) && min(time) > 100 * diff(range(time))
  if (far)
    return(sprintf("tovald: the fit failed from %s (the log-likelihood was not finite or the steps broke down): the observation times lie between %g and %g, far from 0 against their spread, while the baseline's cumulative hazard is 0 at time 0; measure the times from the time origin of the study (the start of follow-up, not a calendar date)",
                   where, min(time), max(time)))
  sprintf("tovald: the fit failed from %s (the log-likelihood was not finite or the steps broke down): the data may give the model no maximum, as when a covariate separates the events from the non-events; simplify the model or check the data",
          where)
}

# Rank of the maximum each fit reached, 1 for the kept fit `k` and the fits
# at its value (within 1e-6), then the other converged maxima by value
# (fits within 1e-6 of each other share a rank), the fits that did not
# converge last.
maxima_rank <- function(full, k) {
  fl <- vapply(full, function(f) if (is.null(f) || !is.finite(f$result$loglik)) -Inf else f$result$loglik, 0)
  fc <- vapply(full, function(f) !is.null(f) && isTRUE(f$result$converged), NA)
  top <- abs(fl - fl[k]) <= 1e-6 & fc == fc[k]
  rank <- integer(length(full))
  rank[top] <- 1L
  cur <- 1L
  last <- NA_real_
  for (i in order(!fc, -fl)) {
    if (top[i]) next
    if (is.na(last) || !fc[i] || abs(fl[i] - last) > 1e-6) cur <- cur + 1L
    rank[i] <- cur
    last <- fl[i]
  }
  rank
}

# Multi-start: the starts screened (screen_starts()), then the maxima found
# refitted on the data with the full settings: the best first (lambda
# chosen there when it is to be chosen), then the others whose screening
# value is within a margin of it (at most four maxima in all) at that
# lambda; when one of them is higher it becomes the best and the round is
# repeated once. Returns the kept fit and the table of starts: logLik and
# converged are those of the full fit of the maximum the start reached
# (NA where that maximum was not refitted), `maximum` the rank of that
# maximum among those refitted (1 the kept one), screen_logLik the value at
# which the start's screening fit ended (NA for one stopped on reaching a
# point found before).
screened_starts <- function(s) {
  bar <- progress_start("Fitting from the starting points", 3L, !s$settings$trace)
  scr <- screen_starts(s)
  progress_tick(bar, 1L)
  mx <- screened_maxima(scr$sc, scr$grp)
  # the warm start s$theta (estimates on the data) reached the best maximum
  # of the screening: its full fit goes on from there
  if (!is.null(s$theta) && identical(scr$grp[1], mx$groups[mx$order[1]])) mx$theta[[1]] <- s$theta
  rf <- refit_maxima(s, mx$theta, mx$order, bar)
  progress_done(bar)
  full <- rf$full
  o <- rf$order
  k <- best_fit(full)
  rank <- maxima_rank(full, k)
  g_full <- match(scr$grp, mx$groups[o])
  reached <- lapply(seq_along(scr$sc), function(i) if (!is.na(g_full[i])) full[[g_full[i]]])
  names(reached) <- names(scr$sc)
  tab <- start_table(reached, rank[g_full], mx$loglik)
  list(fit = amend_result(full[[k]], start = names(scr$sc)[mx$rep_of[o[k]]]), table = tab)
}

# The maxima the screening found (groups of screened fits), and those to
# refit: at most four, within SCREEN_MARGIN of the best, best first.
# Returns the screening value of every fit (NA for one stopped on reaching a
# known point), the groups, the best fit of each (rep_of), the groups to
# refit (order, indices into groups) and their screened estimates.
screened_maxima <- function(sc, grp) {
  ll <- vapply(sc, function(f) if (is.null(f) || !is.na(f$result$merged)) NA_real_ else f$result$loglik, 0)
  gs <- sort(unique(grp[!is.na(grp)]))
  top <- vapply(gs, function(g) max(c(-Inf, ll[which(grp == g)]), na.rm = TRUE), 0)
  rep_of <- vapply(gs, function(g) { k <- which(grp == g); k[which.max(replace(ll[k], is.na(ll[k]), -Inf))] }, 0L)
  o <- order(-top)
  near_top <- top >= top[o[1]] - SCREEN_MARGIN
  o <- o[near_top[o]][seq_len(min(4L, sum(near_top)))]
  list(loglik = ll, groups = gs, rep_of = rep_of, order = o,
       theta = stats::setNames(lapply(rep_of[o], function(k) sc[[k]]$state$theta), names(sc)[rep_of[o]]))
}

# Full fits of the maxima from their screened estimates th (best first,
# group indices o) from state `s`, by Newton steps at once: the first at
# the lambda of `s` (chosen there when it is to be chosen; the screening's
# lambda), the others at its lambda; when
# one of them is higher it goes first and the round is repeated once (the
# first round stands if that refit fails). A higher maximum that is not
# first in the end is refitted with the information. Returns the fits and
# the order of their groups. `bar` is the fit's progress bar (ticked to 2
# after the best, to 3 after the others).
refit_maxima <- function(s, th, o, bar = NULL) {
  set <- refit_settings(s$settings)
  one <- no_se_settings(task_settings(set))
  lam <- s$lambda
  for (pass in 1:2) {
    # (the warm start of `s` itself, estimates on the data: Newton steps from
    # there without the coarse pass, warm_settings())
    warm <- !is.null(s$theta) && identical(th[[1]], s$theta)
    s1 <- next_state(s, settings = derive_settings(if (warm) warm_settings(set) else set,
                                                   label = start_label(names(th)[1])), lambda = lam)
    # (the warm start's own fit, where the caller gives it: a search's fit
    # at the best point of its grid of r, search_r())
    best <- if (pass == 1L && warm) own_fit(s)
    if (is.null(best)) best <- quiet_fit(fit_r(next_state(s1, theta = th[[1]])))
    progress_tick(bar, 2L)
    if (is.null(best) && pass > 1L) {
      full <- prev; o <- prev_o; best <- full[[1]]; b <- best_fit(full)
      break
    }
    if (is.null(best)) stop(numeric_failure(fit_failed("the best starting point", s$mod$time)))
    # at the best one's lambda; a fit that comes close to it has reached it
    s2 <- next_state(s1, lambda = best$state$lambda, choose_lambda = FALSE)
    near <- next_state(s2, settings = one, near = list(best$state$theta))
    others <- task_lapply(th[-1], function(t) quiet_fit(fit_r(next_state(near, theta = t))),
                          workers = s$settings$workers, size = s$mod$N)
    others <- lapply(others, function(f) if (!is.null(f) && !is.na(f$result$merged)) best else f)
    full <- c(list(best), others)
    progress_tick(bar, 3L)
    b <- best_fit(full)
    if (b == 1L || pass == 2L) break
    prev <- full; prev_o <- o
    th <- stats::setNames(Map(function(f, t) if (is.null(f)) t else f$state$theta, full, th), names(th))
    th <- c(th[b], th[-b])
    o <- c(o[b], o[-b])
    lam <- best$state$lambda
  }
  if (b > 1L) {
    s2 <- next_state(s2, settings = derive_settings(s2$settings, label = start_label(names(th)[b])))
    f <- quiet_fit(fit_r(next_state(s2, theta = full[[b]]$state$theta)))
    full[b] <- list(if (!is.null(f)) amend_result(f, lambda_steps = best$result$lambda_steps))
  }
  list(full = full, order = o)
}

# Lines on the starting points of a fit (or its summary) for its summary:
# whether the full fits of the maxima the starts reached ended at different
# maxima of the penalised marginal log-likelihood, and how far below the
# best the others are (maxima closer than `tol` count as one); starts whose
# maximum in the screening was too far below the best to be refitted are
# counted. Empty for one start.
starts_note <- function(x, tol = 1e-3) {
  st <- x$starts
  if (is.null(st) || nrow(st) < 2L) return(character(0))
  # with r estimated the starts ran at the best point of the grid
  at <- attr(st, "at_r", exact = TRUE)
  lab <- if (!is.null(at) && !isTRUE(all.equal(at, x$r))) sprintf("Starts (at r = %g, the best point of the grid)", at) else "Starts"
  ok <- st[which(st$converged %in% TRUE & is.finite(st$logLik)), , drop = FALSE]
  if (!nrow(ok))
    return(sprintf("%s: %d starting points, none converged%s", lab, nrow(st),
                   if (isTRUE(x$converged) && !is.null(at)) "; the fit kept is the best converged one of the search over r" else ""))
  best <- max(ok$logLik)
  gap <- best - ok$logLik
  # maxima: converged fits grouped by their distance below the best
  lev <- sort(unique(round(gap[gap > tol], 3)))
  nmax <- 1L + length(lev)
  skipped <- sum(is.na(st$logLik) & !is.na(st$screen_logLik))
  head <- sprintf("%s: %d starting points (screened, the maxima they reached refitted), %d converged, ended at %s%s",
                  lab, nrow(st), nrow(ok),
                  if (nmax == 1L) "the same maximum" else sprintf("%d different maxima", nmax),
                  if (skipped) sprintf("; %d ended in the screening far below the best and were not refitted", skipped) else "")
  if (nmax == 1L) return(head)
  low <- ok[gap > tol, , drop = FALSE]
  c(paste0(head, "; the best from start '", ok$start[which.max(ok$logLik)], "'"),
    sprintf("  '%s' ended %.3g below it", low$start, best - low$logLik))
}
