# Profile-likelihood intervals: the profile of a parameter searched to the
# chi-squared cutoff on both sides, over r when r was estimated.

# Profile-likelihood intervals: for each parameter the values where the
# root of twice the drop of the profile log-likelihood reaches the normal
# quantile (search_bound()). Each bound is a task of its own, the tasks in
# parallel where the threads would be idle (task_lapply()), with a progress
# bar between chunks of them. A bound that is an edge of the parameter's
# range, or that the search could not reach, comes with a note, given as
# one message; a profile that rose above the fit's maximum gives a warning
# that names why (rise_warning()). When r was estimated (and not
# `condition.r`), the profile of the other parameters is maximised over r
# too (profile_bound_over_r()). `cutoffs`, a list by parameter of the
# cutoffs of the root on the lower and upper side, replaces the normal
# quantile (the bootstrap-calibrated profile, boot_profile_cutoffs()).
profile_ci <- function(object, parm, level, condition.r = FALSE, cutoffs = NULL) {
  if (!isTRUE(object$converged))
    warning("tovald: the fit did not converge: its profile intervals are measured from a point that need not be the maximum; refit it (see the fit's warnings) before using them",
            call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  control <- fit_control(object)
  workers <- live_workers(control$workers)
  # profile fits start near their maximum: Newton steps from the first
  ctl <- refit_settings(no_se_settings(task_settings(optim_settings(control, workers = workers))))
  est <- names(object$coefficients)
  over_r <- !is.null(object$profile) && !condition.r
  pm <- standardised_model(object)
  tasks <- expand.grid(dir = c(-1, 1), parm = parm, stringsAsFactors = FALSE)
  # aliased and held parameters (not estimated) get NA; a profile that fails says why
  one <- function(i) tryCatch({
    nm <- tasks$parm[i]; dir <- tasks$dir[i]
    k <- match(nm, est)
    zk <- if (is.null(cutoffs)) z else cutoffs[[nm]][[(dir + 3) / 2]]
    if (nm == "r") profile_r_bound(object, pm, zk, dir, ctl)
    else if (is.na(k)) structure(NA_real_)
    else if (nm %in% names(object$fixed)) structure(NA_real_, note = "held at its value (fixed =), not estimated")
    else if (over_r) profile_bound_over_r(object, pm, k, zk, dir, ctl)
    else profile_bound(object, pm, k, zk, dir, ctl)
  }, error = function(e) structure(NA_real_, note = paste("the profile failed:", conditionMessage(e))))
  out <- run_tasks(seq_len(nrow(tasks)), one, workers, object$model$N,
                   sprintf("Profiles of %s", n_of(length(parm), "parameter")))
  notes <- unlist(lapply(seq_along(out), function(i)
    if (length(attr(out[[i]], "note"))) paste0("'", tasks$parm[i], "': ", attr(out[[i]], "note"))))
  rise_warning(object, pm, out)
  if (length(notes)) message(paste0("tovald: profile ", unique(notes), collapse = "\n"))
  matrix(vapply(out, as.numeric, 0), ncol = 2L, byrow = TRUE)
}

# lapply of FUN over X on the workers (task_lapply()) in chunks of twice
# the tasks that run at once (one task when they run one after the other),
# with a progress bar named `label` between the chunks.
run_tasks <- function(X, FUN, workers, size, label) {
  n <- length(X)
  at_once <- tasks_side_by_side(n, workers, size)
  chunk <- if (at_once == 1L) 1L else 2L * at_once
  groups <- split(seq_len(n), ceiling(seq_len(n) / chunk))
  out <- vector("list", n)
  bar <- progress_start(label, n)
  for (g in groups) {
    out[g] <- task_lapply(X[g], FUN, workers, size = size)
    progress_tick(bar, max(g))
  }
  progress_done(bar)
  out
}

# The warning of a profile that rose above the fit's maximum (the bounds
# `out` of profile_ci(), attribute "higher" the rise and "higher_theta" the
# parameters where it was largest), with its cause: where the spline
# coefficients alone, put at their values there, give most of the rise
# (the other parameters at the estimates), the likelihood is flat along the
# baseline's tail and the fit stopped short in that direction only; else
# the fit is not at the maximum.
rise_warning <- function(object, pm, out) {
  rise <- vapply(out, function(b) max(c(attr(b, "higher"), -Inf)), 0)
  if (!length(rise) || max(rise) <= 1e-3) return(invisible())
  b <- out[[which.max(rise)]]
  th <- attr(b, "higher_theta")
  spl <- name_blocks(names(object$coefficients))$spline
  gain <- NA_real_
  if (length(th) == length(object$coefficients) && length(spl)) {
    mix <- unname(object$coefficients)
    mix[spl] <- th[spl]
    gain <- tryCatch(loglik_at(object, pm, mix) - object$loglik, error = function(e) NA_real_)
  }
  if (is.finite(gain) && gain >= 0.5 * max(rise)) {
    moved <- spl[order(-abs(th[spl] - object$coefficients[spl]))][seq_len(min(3L, length(spl)))]
    warning(sprintf("tovald: a profile fit reached a penalised log-likelihood %.3g above the fit's by moving the baseline's spline coefficients (most: %s), which the data barely determine (a nearly flat direction of the likelihood, typically the tail beyond the last events): the fit stopped short along it, not at another maximum (more starts would not help); the intervals of the other parameters are measured from the fit's maximum",
                    max(rise), paste(names(object$coefficients)[moved], collapse = ", ")), call. = FALSE)
  } else
    warning(sprintf("tovald: a profile fit reached a penalised log-likelihood %.3g above the fit's, with the regression coefficients moved: the fit is not at the maximum; refit it from more starts (tovald.control(nstart = 10)) or from the profile's point",
                    max(rise)), call. = FALSE)
  invisible()
}

# The penalised marginal log-likelihood of a fit's model at user-scale
# parameters theta, under the fit's quadrature rule.
loglik_at <- function(object, pm, theta) {
  eng <- engine_open(pm$mod, 1L)
  on.exit(engine_close(eng), add = TRUE)
  s <- optim_state(pm$mod, object$r, engine = eng)
  ts <- drop(pm$Ti %*% theta)
  eval_fit(s, ts, place_quad(eng, ts, pm$mod, object$r, object$quad$H, object$quad$adaptive), 0L)$loglik
}

# The profile log-likelihood of (user-scale) parameter k at `value`: the
# penalised marginal log-likelihood maximised over the other parameters from
# `start` (user scale), on the engine `eng` (one opened here when NULL).
# When parameter k is a multiple of one standardised parameter (a
# regression coefficient, log sigma) the optimiser's fit holds that one
# fixed; otherwise (an intercept or spline coefficient that takes up the
# centring of the covariates) Newton steps on the standardised scale do
# (constrained_max()). Returns the maximised log-likelihood and the
# parameters.
profile_point <- function(object, pm, k, value, start, control, eng = NULL) {
  if (is.null(eng)) {
    eng <- engine_open(pm$mod, control_workers(control))
    on.exit(engine_close(eng), add = TRUE)
  }
  th <- start
  th[k] <- value
  row <- pm$Tm[k, ]
  if (sum(row != 0) == 1L) {
    # the start's other parameters held on the optimiser's scale (on the
    # user's, a coefficient moved with the spline coefficients held would
    # shift the baseline by its covariate's centre)
    ts <- drop(pm$Ti %*% start)
    ts[k] <- value / row[k]
    fixed <- seq_along(th) == k
    s <- optim_state(pm$mod, object$r, fit_rule(object), control, theta = ts, fixed = fixed, engine = eng)
    f <- quiet_fit(fit_one(s))
    if (is.null(f) || !is.finite(f$result$loglik)) return(list(loglik = NA_real_, theta = th))
    return(list(loglik = f$result$loglik, theta = drop(pm$Tm %*% f$state$theta)))
  }
  constrained_max(object, pm, th, k, eng)
}

# Maximum of the penalised marginal log-likelihood (of the standardised
# model) with user-scale parameter k held at its value in theta: over the
# standardised parameters other than k, the k-th solved from the
# constraint (theta_k = T[k, ] theta~, T[k, k] != 0), so that the search
# runs on the well-conditioned scale whatever the covariates' location.
# Newton steps (newton_constrained()); where they do not converge,
# quasi-Newton steps from where they ended (bfgs_constrained()). On the
# engine `eng`.
constrained_max <- function(object, pm, theta, k, eng) {
  s <- optim_state(pm$mod, object$r, engine = eng)
  # the parameters held by the model (tovald(fixed =)) stay at their values
  free <- setdiff(seq_along(theta), c(k, which(pm$mod$held)))
  row <- pm$Tm[k, ]
  ts0 <- drop(pm$Ti %*% theta)
  full <- function(u) { ts <- ts0; ts[free] <- u; ts[k] <- (theta[k] - sum(row[free] * u)) / row[k]; ts }
  # d ts / d u
  B <- diag(length(theta))[, free, drop = FALSE]
  B[k, ] <- -row[free] / row[k]
  quad_at <- function(u) place_quad(eng, full(u), pm$mod, object$r, object$quad$H, object$quad$adaptive)
  nt <- newton_constrained(s, full, B, ts0[free], quad_at)
  res <- if (nt$converged) nt else bfgs_constrained(s, full, B, nt$u, quad_at, object$quad$adaptive)
  th <- drop(pm$Tm %*% full(res$u))
  th[k] <- theta[k]
  list(loglik = res$loglik, theta = th)
}

# Newton steps in u of the log-likelihood at full(u), score and information
# mapped by B = d full / d u and solved on the scale of the information's
# diagonal, halved until the log-likelihood rises; the nodes placed again
# at every point (quad_at(u)). Converged when a step changes the
# log-likelihood by less than 1e-10 with the largest score below 1e-6.
newton_constrained <- function(s, full, B, u, quad_at) {
  at <- function(u) {
    e <- eval_fit(s, full(u), quad_at(u), 2L)
    e$g <- drop(crossprod(B, e$score))
    e
  }
  cur <- at(u)
  if (!is.finite(cur$loglik)) return(list(u = u, loglik = NA_real_, converged = FALSE))
  for (it in 1:50) {
    H <- crossprod(B, cur$info %*% B)
    sc <- sqrt(pmax(abs(diag(H)), .Machine$double.xmin))
    d <- solve_pd(H / outer(sc, sc), cur$g / sc) / sc
    if (is.null(d) || any(!is.finite(d))) break
    fac <- min(1, 5 / max(abs(d)))
    new <- NULL
    for (h in 1:30) {
      e <- at(u + fac * d)
      if (is.finite(e$loglik) && e$loglik >= cur$loglik - 1e-12 * abs(cur$loglik)) { new <- e; break }
      fac <- fac / 2
    }
    if (is.null(new)) break
    change <- new$loglik - cur$loglik
    u <- u + fac * d
    cur <- new
    if (abs(change) < 1e-10 && max(abs(cur$g)) < 1e-6)
      return(list(u = u, loglik = cur$loglik, converged = TRUE))
  }
  list(u = u, loglik = cur$loglik, converged = FALSE)
}

# Quasi-Newton steps in u (value and score from one evaluation, cached for
# the gradient call at the same point), the nodes placed at the start and,
# with adaptive nodes, once more at the first solution.
bfgs_constrained <- function(s, full, B, u, quad_at, adaptive) {
  for (round in 1:2) {
    quad <- quad_at(u)
    cache <- new.env(parent = emptyenv())
    ev <- function(u) {
      if (!identical(cache$u, u)) { cache$u <- u; cache$e <- eval_fit(s, full(u), quad, 1L) }
      cache$e
    }
    fn <- function(u) { v <- -ev(u)$loglik; if (is.finite(v)) v else 1e300 }
    gr <- function(u) {
      g <- -drop(crossprod(B, ev(u)$score))
      g[!is.finite(g)] <- 0
      g
    }
    o <- stats::optim(u, fn, gr, method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
    u <- o$par
    if (!adaptive) break
  }
  list(u = u, loglik = if (o$value < 1e300) -o$value else NA_real_)
}

# One profile bound of parameter k (side `dir`, -1 lower, 1 upper), with
# the attributes of search_bound(), `z` the cutoff of the root of twice the
# drop on that side. `ll0` is the maximum the drop is measured from: the
# fit's own, or a higher one when `object` is the fit at another r. The
# search follows its previous point (warm starts); at the bound it found,
# the profile is fitted from the estimates too, and where that reaches a
# higher maximum (the likelihood of a mixture cure model can have one for
# each way the cure and the hazard part share a covariate's effect) the
# search is made again with every point fitted from both
# (best_profile_point()). (Fitting every point from both doubles the cost
# and changes no bound where the two reach the same maximum.)
profile_bound <- function(object, pm, k, z, dir, control, ll0 = object$loglik) {
  th0 <- unname(object$coefficients)
  eng <- engine_open(pm$mod, control_workers(control))
  on.exit(engine_close(eng), add = TRUE)
  warm <- function(v, start) profile_point(object, pm, k, v, start, control, eng)
  both <- function(v, start) best_profile_point(object, pm, k, v, list(start, th0), control, eng)
  # a maximum within reach of the cutoff lies inside the confidence set:
  # the bound is searched beyond the farthest such maximum
  modes <- other_maxima(object, z^2 / 2)
  far <- if (length(modes)) modes[[which.max(vapply(modes, function(m) dir * m[k], 0))]]
  from <- if (!is.null(far) && dir * (far[k] - th0[k]) > 0) list(v = far[k], theta = far)
  search <- function(ev) search_bound(ev, th0[k], fit_se(object)[k], z, dir, ll0, th0, from = from,
                                      ll_start = object$loglik)
  b <- search(warm)
  # the check from the estimates with a looser tolerance (its maximum is
  # then known to about 1e-4, enough to tell another maximum from this one);
  # not where the bound is within a tenth of the Wald half-width of the
  # Wald bound: the profile is then the quadratic of a single maximum
  se <- fit_se(object)[k]
  wald_near <- is.finite(se) && se > 0 && abs(b - (th0[k] + dir * z * se)) < 0.1 * z * se
  if (is.finite(b) && b != th0[k] && !wald_near) {
    p <- profile_point(object, pm, k, as.numeric(b), th0, coarse_settings(control), eng)
    ll <- attr(b, "loglik")
    if (is.finite(p$loglik) && is.finite(ll) && p$loglik > ll + 1e-3) b <- search(both)
  }
  b
}

# The profile bound of parameter k maximised over r as well: the outermost
# of its bounds at the values of r whose own profile lies inside the
# cutoff (the r tried by the fit, the estimate among them), each measured
# against the overall maximum. The values of r between those tried are not
# searched, so the bound is that of the grid's resolution. Where the form
# of the baseline at time 0 was chosen at each point of the grid, only the
# points of the fit's form count.
profile_bound_over_r <- function(object, pm, k, z, dir, control) {
  pr <- object$profile
  th <- attr(pr, "theta")
  cut <- object$loglik - z^2 / 2
  use <- which(pr$converged %in% TRUE & pr$penalised_logLik > cut & pr$r != object$r)
  if (is.null(th)) use <- integer(0)
  # (the points of the fit's form at time 0 only: the others have another model)
  use <- use[apply(is.finite(th[use, , drop = FALSE]), 1, all)]
  at <- lapply(use, function(i) {
    o <- object
    o$r <- pr$r[i]
    o$coefficients[] <- user_theta(object, th[i, ])
    o$loglik <- pr$penalised_logLik[i]
    o$starts <- NULL
    profile_bound(o, pm, k, z, dir, control, ll0 = object$loglik)
  })
  all <- c(list(profile_bound(object, pm, k, z, dir, control)), at)
  v <- vapply(all, as.numeric, 0)
  out <- all[[if (dir > 0) which.max(v) else which.min(v)]]
  attr(out, "note") <- unique(unlist(lapply(all, attr, "note")))
  h <- vapply(all, function(b) max(c(attr(b, "higher"), -Inf)), 0)
  attr(out, "higher") <- max(h)
  attr(out, "higher_theta") <- attr(all[[which.max(h)]], "higher_theta")
  out
}

# The other maxima the starts of the fit reached (user scale) whose
# penalised log-likelihood is less than `cutoff` below the best (and more
# than 1e-3, or they are the same maximum).
other_maxima <- function(object, cutoff) {
  st <- object$starts
  th <- attr(st, "theta")
  if (is.null(st) || is.null(th) || ncol(th) != length(object$coefficients)) return(list())
  gap <- object$loglik - st$logLik
  # several starts can have reached the same maximum: each once
  ok <- which(st$converged %in% TRUE & is.finite(gap) & gap > 1e-3 & gap < cutoff &
                apply(is.finite(th), 1, all) & !duplicated(th))
  lapply(ok, function(i) user_theta(object, th[i, ]))
}

# The profile at `value` maximised from each of `starts` (the previous
# point of the search and the estimates), the best kept. The likelihood of
# a mixture cure model can have a maximum for each way the cure and the
# hazard part share a covariate's effect; a search that only follows its
# previous point can stay on the lower one and make the interval too short.
best_profile_point <- function(object, pm, k, value, starts, control, eng = NULL) {
  starts <- starts[!duplicated(lapply(starts, function(s) replace(s, k, value)))]
  pts <- lapply(starts, function(s) profile_point(object, pm, k, value, s, control, eng))
  ll <- vapply(pts, function(p) if (is.finite(p$loglik)) p$loglik else -Inf, 0)
  pts[[which.max(ll)]]
}

# The profile bound of r on side `dir`: fits at fixed r from the
# estimates (r in [0, r_max]).
profile_r_bound <- function(object, pm, z, dir, control) {
  eng <- engine_open(pm$mod, control_workers(control))
  on.exit(engine_close(eng), add = TRUE)
  ev <- function(v, start) {
    s <- optim_state(pm$mod, v, fit_rule(object), control, theta = drop(pm$Ti %*% start), engine = eng)
    f <- quiet_fit(fit_one(s))
    if (is.null(f) || !is.finite(f$result$loglik)) list(loglik = NA_real_, theta = start) else
      list(loglik = f$result$loglik, theta = drop(pm$Tm %*% f$state$theta))
  }
  se <- if (is.null(object$r_se)) NA_real_ else object$r_se
  # r at an end of its grid: the interval is cut there (one-sided), as at 0
  edge <- r_grid_edge(object)
  if (identical(edge, if (dir > 0) "upper" else "lower"))
    return(structure(object$r, higher = -Inf, higher_at = NA_real_,
                     note = sprintf("r is at the %s end of its grid, %g: the interval is cut there (one-sided); the profile may go on rising beyond the grid: fit again with a wider grid",
                                    edge, object$r)))
  lim <- c(if (identical(edge, "lower")) object$r else 0, if (identical(edge, "upper")) object$r else r_max)
  b <- search_bound(ev, object$r, se, z, dir, object$loglik, unname(object$coefficients), lower = lim[1], upper = lim[2])
  # a profile over r that rises above the fit lies outside the grid (the
  # fit is the best point of the grid and the search within it)
  if (attr(b, "higher") > 1e-3) {
    attr(b, "note") <- c(attr(b, "note"), sprintf("the profile rises %.3g above the fit at r = %.3g, outside the values tried: the maximum over r lies beyond the grid; fit again with a wider grid",
                                                  attr(b, "higher"), attr(b, "higher_at")))
    attr(b, "higher") <- -Inf
  }
  b
}

# Where the root of twice the drop of the profile, d(v) = sqrt(2 (ll0 -
# ll(v))), reaches z, searching from the estimate `est` in direction `dir`
# (`ev(v, start)` gives the profile at v maximised from `start`, a list of
# loglik and theta). First outwards until a point beyond the cutoff is
# found: steps from z se (the Wald half-width), at most four times the one
# before, by secant on d (nearly linear in the parameter), each profile fit
# from the one before; a step whose fit fails is halved. Then the crossing
# between the last point inside and the first beyond by the Illinois
# variant of false position, which converges whatever the shape of the
# profile. The parameter lies in [lower, upper]: where the profile stays
# within the cutoff up to an edge, that edge is the bound (one-sided
# interval); where it stays within far beyond the Wald width (FAR_WIDTHS of
# them) or its fits fail, the bound is infinite. Such bounds carry a note
# (attribute "note"); attribute "higher" is how far the profile rose above
# ll0, when it did (the fit was not at the maximum). A cutoff z <= 0 (a
# calibrated one that puts the whole set on the other side) gives the
# estimate.
search_bound <- function(ev, est, se, z, dir, ll0, th0, lower = -Inf, upper = Inf, from = NULL,
                         ll_start = ll0) {
  if (!is.finite(se) || se <= 0) se <- 0.1 * max(1, abs(est))
  trk <- rise_tracker(ll0)
  if (z <= 0) return(trk$out(est, sprintf("the cutoff of the root on this side is %.3g: the bound is the estimate", z)))
  droot <- function(ll) sqrt(2 * max(ll0 - ll, 0))
  inn <- list(v = est, d = droot(ll_start), theta = th0)
  if (!is.null(from)) {
    # from another maximum inside the confidence set (value from$v,
    # parameters from$theta): the search goes on beyond it
    pf <- ev(from$v, from$theta)
    if (is.finite(pf$loglik) && droot(pf$loglik) < z) inn <- list(v = from$v, d = droot(pf$loglik), theta = pf$theta)
  }
  h <- z * se
  # a jump of the profile can be the warm path's: a fit from a point
  # farther in that fell to a lower maximum of the other parameters. The
  # search then goes on outwards from just inside the jump, with shorter
  # steps, up to three times (a jump that stays is the profile's own).
  for (attempt in 0:3) {
    start_v <- inn$v
    br <- bracket_bound(ev, inn, h, z, dir, est, se, lower, upper, droot, trk)
    if (!is.null(br$bound)) return(br$bound)
    cl <- close_bound(ev, br$inn, br$o, z, droot, trk)
    if (!is.null(cl$bound)) return(cl$bound)
    inn <- cl$inn; o <- cl$o
    if (cl$why != "jump" || attempt == 3L) break
    h <- abs(o$v - start_v) / 8
    if (!(h > 0)) break
  }
  # no crossing found: the outer point, a wide bound, with the reason
  note <- if (abs(o$d - z) > 0.05) switch(cl$why,
    jump = sprintf("the profile jumps across the cutoff at %.4g (the root of twice the drop goes from %.3g to %.3g there): the fits on either side reached different maxima of the other parameters, and the bound is put at the jump",
                   o$v, inn$d, o$d),
    fail = sprintf("the profile fits fail between %.4g and %.4g, where the profile crosses the cutoff: the bound is the outer of the two",
                   inn$v, o$v),
    steps = sprintf("the search did not close in on the cutoff in 40 steps: the bound %.4g has a root of twice the drop of %.3g against %.3g",
                    o$v, o$d, z))
  trk$out(o$v, note, ll = o$ll)
}

# How far the profile has risen above ll0 on the points a search tried
# (`rise(p, v)` records point p at value v), and the bound of a search
# with those records as attributes (`out()`).
rise_tracker <- function(ll0) {
  higher <- -Inf; higher_at <- NA_real_; higher_theta <- NULL
  list(rise = function(p, v)
         if (p$loglik - ll0 > higher) { higher <<- p$loglik - ll0; higher_at <<- v; higher_theta <<- p$theta },
       out = function(v, note = NULL, ll = NA_real_)
         structure(v, note = note, higher = higher, higher_at = higher_at, higher_theta = higher_theta, loglik = ll))
}

# The outward steps of search_bound() from the point `inn` (inside the
# cutoff) with first step h: the last point inside and the first beyond
# (`inn`, `o`), or the search's `bound` where it ends at the edge, far out
# or on failing fits.
bracket_bound <- function(ev, inn, h, z, dir, est, se, lower, upper, droot, trk) {
  edge <- if (dir > 0) upper else lower
  fails <- 0L
  repeat {
    v <- if (dir > 0) min(inn$v + h, upper) else max(inn$v - h, lower)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      fails <- fails + 1L
      if (fails > 6L || v == inn$v)
        return(list(bound = trk$out(dir * Inf, sprintf("the profile fits fail beyond %.4g: the interval is open on this side", inn$v))))
      h <- h / 2
      next
    }
    trk$rise(pp, v)
    d <- droot(pp$loglik)
    if (d >= z) break
    if (v == edge)
      return(list(bound = trk$out(v, sprintf("the profile stays within the cutoff %s %g, the edge of its range: the interval is one-sided",
                                             if (dir > 0) "up to" else "down to", v))))
    if (abs(v - est) > FAR_WIDTHS * z * se)
      return(list(bound = trk$out(dir * Inf, sprintf("the profile stays within the cutoff up to %.4g, %g Wald half-widths from the estimate: the interval is open on this side",
                                                     v, FAR_WIDTHS))))
    prev <- inn
    inn <- list(v = v, d = d, theta = pp$theta)
    slope <- (inn$d - prev$d) / abs(inn$v - prev$v)
    step <- if (is.finite(slope) && slope > 0) 1.1 * (z - d) / slope else 2 * h
    h <- min(max(step, h / 4), 4 * h)
  }
  list(inn = inn, o = list(v = v, d = d, theta = pp$theta, ll = pp$loglik))
}

# The crossing of d = z between `inn` (inside) and `o` (beyond) by the
# Illinois variant of false position: the search's `bound`, or the last
# bracket with why it did not close ("jump", "fail" or "steps").
close_bound <- function(ev, inn, o, z, droot, trk) {
  fi <- inn$d - z
  fo <- o$d - z
  last <- 0L
  why <- "steps"
  for (it in 1:40) {
    if (abs(o$d - z) < 2e-3) return(list(bound = trk$out(o$v, ll = o$ll)))
    if (abs(o$v - inn$v) < 1e-8 * max(1, abs(o$v))) { why <- "jump"; break }
    v <- inn$v + (o$v - inn$v) * fi / (fi - fo)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      # a failed fit inside the bracket: its middle instead
      v <- (inn$v + o$v) / 2
      pp <- ev(v, inn$theta)
      if (!is.finite(pp$loglik)) { why <- "fail"; break }
    }
    trk$rise(pp, v)
    fv <- droot(pp$loglik) - z
    if (abs(fv) < 2e-3) return(list(bound = trk$out(v, ll = pp$loglik)))
    # Illinois: the end kept twice running has its value halved
    if (fv < 0) {
      inn <- list(v = v, d = fv + z, theta = pp$theta)
      fi <- fv
      if (last == 1L) fo <- fo / 2
      last <- 1L
    } else {
      o <- list(v = v, d = fv + z, theta = pp$theta, ll = pp$loglik)
      fo <- fv
      if (last == -1L) fi <- fi / 2
      last <- -1L
    }
  }
  list(inn = inn, o = o, why = why)
}

# A profile that stays within the cutoff this many Wald half-widths from
# the estimate has an open bound on that side.
FAR_WIDTHS <- 1e4
