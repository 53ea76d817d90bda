# Profile-likelihood intervals: the profile of a parameter searched to the
# chi-squared cutoff on both sides, over r when r was estimated.

# Profile-likelihood intervals: for each parameter the values where the
# root of twice the drop of the profile log-likelihood reaches the normal
# quantile (search_bound()). In parallel over the parameters. A bound that
# is an edge of the parameter's range, or that the search could not reach,
# comes with a note, given as one message. When r was estimated (and not
# `condition.r`), the profile of the other parameters is maximised over r
# too (profile_bounds_over_r()). `cutoffs`, a list by parameter of the
# cutoffs of the root on the lower and upper side, replaces the normal
# quantile (the bootstrap-calibrated profile, boot_profile_cutoffs()).
profile_ci <- function(object, parm, level, condition.r = FALSE, cutoffs = NULL) {
  if (!isTRUE(object$converged))
    warning("tovald: the fit did not converge: its profile intervals are measured from a point that need not be the maximum; refit it (see the fit's warnings) before using them",
            call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  control <- fit_control(object)
  ctl <- task_settings(optim_settings(control, workers = live_workers(control$workers)))
  est <- names(object$coefficients)
  over_r <- !is.null(object$profile) && !condition.r
  # aliased and held parameters (not estimated) get NA; a profile that fails says why
  out <- task_lapply(parm, function(nm) tryCatch({
    k <- match(nm, est)
    zk <- if (is.null(cutoffs)) c(z, z) else cutoffs[[nm]]
    if (nm == "r") profile_r_bounds(object, zk, ctl)
    else if (is.na(k)) c(NA_real_, NA_real_)
    else if (nm %in% names(object$fixed))
      structure(c(NA_real_, NA_real_), notes = "held at its value (fixed =), not estimated")
    else if (over_r) profile_bounds_over_r(object, k, zk, ctl) else profile_bounds(object, k, zk, ctl)
  }, error = function(e) structure(c(NA_real_, NA_real_), notes = paste("the profile failed:", conditionMessage(e)))),
  workers = control_workers(ctl), size = object$model$N)
  notes <- unlist(Map(function(nm, b) if (length(attr(b, "notes"))) paste0("'", nm, "': ", attr(b, "notes")),
                      parm, out))
  higher <- max(vapply(out, function(b) max(c(attr(b, "higher"), -Inf)), 0))
  if (higher > 1e-3)
    warning(sprintf("tovald: a profile fit reached a penalised log-likelihood %.3g above the fit's: the fit is not at the maximum; refit it from better starts",
                    higher), call. = FALSE)
  if (length(notes)) message(paste0("tovald: profile ", notes, collapse = "\n"))
  t(vapply(out, function(b) as.numeric(b), c(0, 0)))
}

# The profile log-likelihood of (user-scale) parameter k at `value`: the
# penalised marginal log-likelihood maximised over the other parameters from
# `start` (user scale). When parameter k is a multiple of one standardised
# parameter (a regression coefficient, log sigma) the engine's fit holds
# that one fixed; otherwise (an intercept or spline coefficient that takes
# up the centring of the covariates) a quasi-Newton search on the user's
# scale does. Returns the maximised log-likelihood and the parameters.
profile_point <- function(object, pm, k, value, start, control) {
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
    s <- optim_state(pm$mod, object$r, fit_rule(object), control, theta = ts, fixed = fixed)
    f <- quiet_fit(fit_r(s))
    if (is.null(f)) return(list(loglik = NA_real_, theta = th))
    return(list(loglik = f$loglik, theta = drop(pm$Tm %*% f$theta)))
  }
  constrained_max(object, pm, th, k, control_workers(control))
}

# Maximum of the penalised marginal log-likelihood (of the standardised
# model) with user-scale parameter k held at its value in theta: over the
# standardised parameters other than k, the k-th solved from the
# constraint (theta_k = T[k, ] theta~, T[k, k] != 0), so that the search
# runs on the well-conditioned scale whatever the covariates' location;
# quasi-Newton with the analytic score, the quadrature nodes placed at the
# start and once more at the first solution.
constrained_max <- function(object, pm, theta, k, workers = 1L) {
  mod <- pm$mod
  eng <- engine_open(mod, workers)
  on.exit(engine_close(eng), add = TRUE)
  s <- optim_state(mod, object$r, engine = eng)
  # the parameters held by the model (tovald(fixed =)) stay at their values
  free <- setdiff(seq_along(theta), c(k, which(mod$held)))
  row <- pm$Tm[k, ]
  ts0 <- drop(pm$Ti %*% theta)
  full <- function(u) { ts <- ts0; ts[free] <- u; ts[k] <- (theta[k] - sum(row[free] * u)) / row[k]; ts }
  u <- ts0[free]
  for (round in 1:2) {
    quad <- place_quad(eng, full(u), mod, object$r, object$quad$H, object$quad$adaptive)
    ev <- function(u) eval_fit(s, full(u), quad, 1L)
    fn <- function(u) { v <- -ev(u)$loglik; if (is.finite(v)) v else 1e300 }
    gr <- function(u) {
      sc <- ev(u)$score
      g <- -(sc[free] - sc[k] * row[free] / row[k])
      g[!is.finite(g)] <- 0
      g
    }
    o <- stats::optim(u, fn, gr, method = "BFGS", control = list(maxit = 500, reltol = 1e-12))
    u <- o$par
    if (!object$quad$adaptive) break
  }
  th <- drop(pm$Tm %*% full(u))
  th[k] <- theta[k]
  list(loglik = if (o$value < 1e300) -o$value else NA_real_, theta = th)
}

# The lower and upper profile bounds of parameter k (with attributes
# "notes" and "higher", see search_bound()), `z` the cutoffs of the root of
# twice the drop below and above the estimate. `ll_start` is the penalised
# log-likelihood of the fit `object` itself when the cutoff is taken from
# a higher maximum `ll0` (a fit at another r).
profile_bounds <- function(object, k, z, control, ll0 = object$loglik) {
  th0 <- unname(object$coefficients)
  pm <- standardised_model(object)
  control <- no_se_settings(control)
  ev <- function(v, start) best_profile_point(object, pm, k, v, list(start, th0), control)
  bounds <- lapply(c(-1, 1), function(dir) {
    zd <- z[[(dir + 3) / 2]]
    # a maximum within reach of the cutoff lies inside the confidence set:
    # the bound is searched beyond the farthest such maximum
    modes <- other_maxima(object, zd^2 / 2)
    far <- if (length(modes)) modes[[which.max(vapply(modes, function(m) dir * m[k], 0))]]
    from <- if (!is.null(far) && dir * (far[k] - th0[k]) > 0) list(v = far[k], theta = far)
    search_bound(ev, th0[k], fit_se(object)[k], zd, dir, ll0, th0, from = from, ll_start = object$loglik)
  })
  join_bounds(bounds)
}

# The two bounds of search_bound() as one vector with their notes.
join_bounds <- function(bounds) {
  structure(vapply(bounds, as.numeric, 0), notes = unlist(lapply(bounds, attr, "note")),
            higher = max(vapply(bounds, function(b) max(c(attr(b, "higher"), -Inf)), 0)))
}

# The profile bounds of parameter k maximised over r as well: the union
# of its confidence sets at the values of r whose own profile lies inside
# the cutoff (the r tried by the fit, the estimate among them), each set
# measured against the overall maximum. The values of r between those
# tried are not searched, so the bounds are those of the grid's resolution.
profile_bounds_over_r <- function(object, k, z, control) {
  pr <- object$profile
  th <- attr(pr, "theta")
  cut <- object$loglik - max(z)^2 / 2
  use <- which(pr$converged %in% TRUE & pr$penalised_logLik > cut & pr$r != object$r)
  if (is.null(th)) use <- integer(0)
  at <- lapply(use, function(i) {
    o <- object
    o$r <- pr$r[i]
    o$coefficients[] <- user_theta(object, th[i, ])
    o$loglik <- pr$penalised_logLik[i]
    o$starts <- NULL
    profile_bounds(o, k, z, control, ll0 = object$loglik)
  })
  all <- c(list(profile_bounds(object, k, z, control)), at)
  lo <- vapply(all, `[[`, 0, 1)
  hi <- vapply(all, `[[`, 0, 2)
  structure(c(min(lo), max(hi)), notes = unique(unlist(lapply(all, attr, "notes"))),
            higher = max(vapply(all, attr, 0, "higher")))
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
best_profile_point <- function(object, pm, k, value, starts, control) {
  starts <- starts[!duplicated(lapply(starts, function(s) replace(s, k, value)))]
  pts <- lapply(starts, function(s) profile_point(object, pm, k, value, s, control))
  ll <- vapply(pts, function(p) if (is.finite(p$loglik)) p$loglik else -Inf, 0)
  pts[[which.max(ll)]]
}

# The profile bounds of r: fits at fixed r from the estimates (r in
# [0, r_max]).
profile_r_bounds <- function(object, z, control) {
  pm <- standardised_model(object)
  ctl <- no_se_settings(control)
  ev <- function(v, start) {
    s <- optim_state(pm$mod, v, fit_rule(object), ctl, theta = drop(pm$Ti %*% start))
    f <- quiet_fit(fit_r(s))
    if (is.null(f)) list(loglik = NA_real_, theta = start) else
      list(loglik = f$loglik, theta = drop(pm$Tm %*% f$theta))
  }
  se <- if (is.null(object$r_se)) NA_real_ else object$r_se
  th0 <- unname(object$coefficients)
  # r at an end of its grid: the interval is cut there (one-sided), as at 0
  edge <- r_grid_edge(object)
  lim <- c(if (identical(edge, "lower")) object$r else 0, if (identical(edge, "upper")) object$r else r_max)
  b <- lapply(c(-1, 1), function(dir) {
    if (identical(edge, if (dir > 0) "upper" else "lower"))
      return(structure(object$r, higher = -Inf, higher_at = NA_real_,
                       note = sprintf("r is at the %s end of its grid, %g: the interval is cut there (one-sided); the profile may go on rising beyond the grid: fit again with a wider grid",
                                      edge, object$r)))
    search_bound(ev, object$r, se, z[[(dir + 3) / 2]], dir, object$loglik, th0, lower = lim[1], upper = lim[2])
  })
  # a profile over r that rises above the fit lies outside the grid (the
  # fit is the best point of the grid and the search within it)
  for (i in 1:2) if (attr(b[[i]], "higher") > 1e-3) {
    attr(b[[i]], "note") <- c(attr(b[[i]], "note"), sprintf("the profile rises %.3g above the fit at r = %.3g, outside the values tried: the maximum over r lies beyond the grid; fit again with a wider grid",
                                                            attr(b[[i]], "higher"), attr(b[[i]], "higher_at")))
    attr(b[[i]], "higher") <- -Inf
  }
  join_bounds(b)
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
  droot <- function(ll) sqrt(2 * max(ll0 - ll, 0))
  edge <- if (dir > 0) upper else lower
  higher <- -Inf
  higher_at <- NA_real_
  out <- function(v, note = NULL) structure(v, note = note, higher = higher, higher_at = higher_at)
  if (z <= 0) return(out(est, sprintf("the cutoff of the root on this side is %.3g: the bound is the estimate", z)))
  rise <- function(ll, v) if (ll - ll0 > higher) { higher <<- ll - ll0; higher_at <<- v }
  inn <- list(v = est, d = droot(ll_start), theta = th0)
  if (!is.null(from)) {
    # from another maximum inside the confidence set (value from$v,
    # parameters from$theta): the search goes on beyond it
    pf <- ev(from$v, from$theta)
    if (is.finite(pf$loglik) && droot(pf$loglik) < z) inn <- list(v = from$v, d = droot(pf$loglik), theta = pf$theta)
  }
  prev <- NULL
  h <- z * se
  fails <- 0L
  repeat {
    v <- if (dir > 0) min(inn$v + h, upper) else max(inn$v - h, lower)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      fails <- fails + 1L
      if (fails > 6L || v == inn$v)
        return(out(dir * Inf, sprintf("the profile fits fail beyond %.4g: the interval is open on this side", inn$v)))
      h <- h / 2
      next
    }
    rise(pp$loglik, v)
    d <- droot(pp$loglik)
    if (d >= z) break
    if (v == edge)
        return(out(v, sprintf("the profile stays within the cutoff %s %g, the edge of its range: the interval is one-sided",
                            if (dir > 0) "up to" else "down to", v)))
    if (abs(v - est) > FAR_WIDTHS * z * se)
      return(out(dir * Inf, sprintf("the profile stays within the cutoff up to %.4g, %g Wald half-widths from the estimate: the interval is open on this side",
                                    v, FAR_WIDTHS)))
    prev <- inn
    inn <- list(v = v, d = d, theta = pp$theta)
    slope <- (inn$d - prev$d) / abs(inn$v - prev$v)
    step <- if (is.finite(slope) && slope > 0) 1.1 * (z - d) / slope else 2 * h
    h <- min(max(step, h / 4), 4 * h)
  }
  # the crossing of d = z between inn (inside, fi < 0) and o (beyond)
  o <- list(v = v, d = d, theta = pp$theta)
  fi <- inn$d - z
  fo <- o$d - z
  last <- 0L
  for (it in 1:40) {
    if (abs(fo) < 2e-3) return(out(o$v))
    if (abs(o$v - inn$v) < 1e-8 * max(1, abs(o$v))) break
    v <- inn$v + (o$v - inn$v) * fi / (fi - fo)
    pp <- ev(v, inn$theta)
    if (!is.finite(pp$loglik)) {
      # a failed fit inside the bracket: its middle instead
      v <- (inn$v + o$v) / 2
      pp <- ev(v, inn$theta)
      if (!is.finite(pp$loglik)) break
    }
    rise(pp$loglik, v)
    fv <- droot(pp$loglik) - z
    if (abs(fv) < 2e-3) return(out(v))
    # Illinois: the end kept twice running has its value halved
    if (fv < 0) {
      inn <- list(v = v, d = fv + z, theta = pp$theta)
      fi <- fv
      if (last == 1L) fo <- fo / 2
      last <- 1L
    } else {
      o <- list(v = v, d = fv + z, theta = pp$theta)
      fo <- fv
      if (last == -1L) fi <- fi / 2
      last <- -1L
    }
  }
  # bracket closed (or its fits failing): the outer point, a wide bound
  out(o$v, if (abs(o$d - z) > 0.05) sprintf("the bound %.4g is where the search's bracket closed (root of twice the drop %.3g against %.3g)",
                                            o$v, o$d, z))
}

# A profile that stays within the cutoff this many Wald half-widths from
# the estimate has an open bound on that side.
FAR_WIDTHS <- 1e4
