# The transformation parameter r: one fit at a single value, or r estimated
# from a grid of values. The search reuses what it knows: the fits of the
# grid are chains of warm starts outward from its middle (where the fit
# that chose lambda, whose estimates are in s$theta, starts them), a grid
# point whose warm fit does not converge is fitted again from the default
# start; every start of fit_starts() runs at the best converged grid point
# (and warm fits outward from it when they find a better maximum), then a
# one-dimensional search (successive parabolas, r_parabola()) between the
# neighbours of that grid point, from its estimates. With `free` (the
# model with the hazard free at time 0, where the data choose the form)
# the form is chosen at each grid point (form_at_r()), and the starts and
# the search run in the form of the best grid point. These fits use the settings of a search
# (search_settings(): the quadrature rule of the state, with the coarse
# pass of fit_r() on large data, but neither quadrature check nor
# information): only the fit kept, the best converged point of all, is
# fitted again with the full settings (the quadrature check, richer rules
# where it misses, the information). The fits that did not converge are
# kept in the profile, marked, and are never chosen. The profile over r
# (grid points and the points of the search, with their estimates on the
# optimiser's scale in attribute "theta") is returned with the fit. A grid
# of one value (after removing repeats) is a fit at that r.
# From state `s` whose r is the grid; the fit kept is returned as the
# run lambda_of_fit() makes of it, with the AIC of both forms
# (grid_form_aic()) where the form was chosen.

fit_over_r <- function(s, free = NULL) {
  r <- sort(unique(s$r))
  if (length(r) == 1L)
    return(list(fit = lambda_of_fit(s, fit_starts(next_state(s, r = r, theta = NULL))), profile = NULL))
  res <- search_r(s, r, free)
  fin <- refit_best_r(s, res$all, r)
  # the refit chose a richer rule than the search's: the search again with
  # that rule, so that the profile compares fits of one rule
  rule <- fin$fit$state$rule
  failed <- sum(!(fin$profile$converged %in% TRUE))
  if (!identical(rule$nodes, s$rule$nodes) || !identical(isTRUE(rule$adaptive), isTRUE(s$rule$adaptive))) {
    s2 <- next_state(s, rule = quad_rule(rule$nodes, isTRUE(rule$adaptive)))
    res <- search_r(s2, r, free)
    fin <- refit_best_r(s2, res$all, r)
    # (the fits that did not converge with the first rule, in attribute
    # "failed_first" of the profile)
    attr(fin$profile, "failed_first") <- failed
  }
  fit <- fin$fit
  starts <- res$starts
  if (!is.null(starts)) attr(starts, "at_r") <- res$starts_r
  for (w in fit$result$warnings) warning(w, call. = FALSE)
  fit <- amend_result(fit, starts = starts, warnings = NULL)
  list(fit = lambda_of_fit(s, fit), profile = fin$profile, hazard0_aic = grid_form_aic(res$aic, r, fin$profile, fit))
}

# The AIC of both forms at time 0 where the form was chosen over the grid
# `r` (`aic`, by grid point, of form_at_r(); NULL otherwise): the fit
# kept's own for its form, the other form's at the grid point nearest the
# chosen r among those of the form kept (attribute "r", that point);
# `fit` the run kept.
grid_form_aic <- function(aic, r, profile, fit) {
  if (is.null(aic)) return(NULL)
  g <- profile[profile$grid, , drop = FALSE]
  form <- fit_form(fit)
  ok <- which(g$hazard0 == form)
  if (!length(ok)) ok <- seq_len(nrow(g))
  i <- ok[which.min(abs(g$r[ok] - fit$state$r))]
  out <- aic[[match(g$r[i], r)]]
  if (is.null(out)) out <- c(zero = NA_real_, free = NA_real_)
  out[[form]] <- if (isTRUE(fit$result$converged)) unless_numeric(suppressWarnings(form_aic(fit)), NA_real_) else NA_real_
  structure(out, r = g$r[i])
}

# The form at time 0 of the baseline of the model of a fit (a run):
# "free" or "zero".
fit_form <- function(f) if (isTRUE(f$state$mod$basis_spec$intercept)) "free" else "zero"

# The fit kept from the fits of a search over r (`all`, grid `r`): the best
# converged point refitted with the full settings of state `s`; where that
# refit does not converge (as when its quadrature check calls for a richer
# rule with which the fit runs off), it is marked in the profile and the
# next best converged point is refitted instead (three in all). Returns
# the fit and the profile.
refit_best_r <- function(s, all, r) {
  all <- Filter(Negate(is.null), all)
  best <- NULL
  for (k in 1:3) {
    kept <- best_over_r(all, r)
    fit <- final_fit_r(s, kept$fit)
    all[[kept$index]] <- fit
    if (is.null(best) || (isTRUE(fit$result$converged) && !isTRUE(best$result$converged))) best <- fit
    if (isTRUE(fit$result$converged) || !any(vapply(all, function(f) isTRUE(f$result$converged), NA))) break
  }
  list(fit = best, profile = best_over_r(all, r)$profile)
}

# The fits of the search over the grid `r` from state `s` (see above), with
# the settings of a search; with `free` (the model with the baseline
# hazard free at time 0, when the data choose the form: s$mod has a hazard
# of 0 there) the form at each grid point by AIC (form_at_r()). Returns
# them all (`all`), the table of starts at the best grid point and that
# point (`starts`, `starts_r`).
search_r <- function(s, r, free = NULL) {
  # (the fits of the search end where a Newton step leaves a gain below
  # the tolerance, see newton_decrement())
  set <- derive_settings(s$settings, decrement = TRUE)
  look <- search_settings(set)
  # a fit of the search at r = v from th (the default start when NULL) on
  # model `mod` (Newton steps at once from given estimates)
  at <- function(v, th, settings = look, mod = s$mod)
    quiet_fit(fit_r(next_state(s, mod = mod, r = v, theta = th, settings = if (is.null(th)) settings else warm_settings(settings))))
  better <- function(a, b) {
    if (is.null(a)) return(b)
    if (is.null(b)) return(a)
    if (isTRUE(b$result$converged) && (!isTRUE(a$result$converged) || b$result$loglik > a$result$loglik + 1e-6)) b else a
  }
  # a fit at r = v from the estimates of the converged fits `from` at other
  # r (see path_guess()); from the default start when that fit does not
  # converge or there are none
  conv <- function(l) Filter(function(f) !is.null(f) && isTRUE(f$result$converged) && all(is.finite(f$state$theta)), l)
  # (the grid's fits to the tolerance of the coarse pass, see
  # coarse_settings(): they pick the best grid point, whose fit is then
  # run to the full tolerance by fit_starts())
  loose <- derive_settings(look, tol = max(look$tol, 1e-4), gtol = max(look$gtol, 1e-2))
  # the tangent at a fit, formed once for the chains on both sides of it
  tangents <- new.env()
  tangent_key <- function(f) paste(format(f$state$r, digits = 15), fit_form(f))
  along_tangent <- function(f, v) {
    fs <- f$state
    key <- tangent_key(f)
    if (is.null(tangents[[key]]) || !identical(tangents[[key]]$theta, fs$theta))
      tangents[[key]] <- list(theta = fs$theta, d = path_tangent(next_state(s, mod = fs$mod), f))
    d <- tangents[[key]]$d
    if (is.null(d)) return(fs$theta)
    step <- d * (v - fs$r)
    if (max(abs(step)) > 2) fs$theta else fs$theta + step
  }
  warm <- function(v, from, mod) {
    from <- conv(from)
    th <- if (length(from) == 1L) along_tangent(from[[1]], v) else path_guess(from, v)
    f <- if (!is.null(th)) at(v, th, loose, mod)
    if (isTRUE(f$result$converged)) f else better(f, at(v, NULL, loose, mod))
  }
  n <- length(r)
  # a bar over the grid's points, then the starts and the search
  bar <- progress_start("Fitting over the grid of r", n + 2L, !set$trace)
  on.exit(progress_done(bar), add = TRUE)
  done <- 0L
  tick <- function() { done <<- done + 1L; progress_tick(bar, done) }
  mid <- ceiling(n / 2)
  zero <- vector("list", n)
  # (on large data the fit that chose lambda there, with_chosen_lambda(),
  # where it has)
  own <- own_fit(s, r[mid])
  zero[[mid]] <- if (!is.null(own)) own else at(r[mid], s$theta)
  if (!isTRUE(zero[[mid]]$result$converged) && !is.null(s$theta)) zero[[mid]] <- better(zero[[mid]], at(r[mid], NULL))
  tick()
  # the grid points `idx` in turn on model `mod`, each from the one before
  # it in that order and (after the first) the one or two before that
  chain <- function(fits, idx, step, mod = s$mod) {
    for (k in seq_along(idx)) {
      i <- idx[k]
      fits[i] <- list(better(fits[[i]], warm(r[i], fits[i - step * seq_len(min(k, 3L))], mod)))
      tick()
    }
    fits
  }
  outward <- function(from) list(if (from < n) (from + 1L):n, if (from > 1L) (from - 1L):1L)
  sides <- outward(mid)
  if (length(sides[[1]])) zero <- chain(zero, sides[[1]], 1L)
  if (length(sides[[2]])) zero <- chain(zero, sides[[2]], -1L)
  # the form at each grid point (with `free`, grid_forms())
  forms <- if (!is.null(free)) grid_forms(s, r, zero, free, set, loose)
  fits <- if (is.null(forms)) zero else lapply(forms, `[[`, "fit")
  # the best converged grid point (the best of all when none converged)
  ll <- function() {
    v <- vapply(fits, function(f) if (is.null(f)) -Inf else f$result$loglik, 0)
    conv <- vapply(fits, function(f) isTRUE(f$result$converged), NA)
    if (any(conv & is.finite(v))) ifelse(conv, v, -Inf) else v
  }
  b <- which.max(ll())
  if (!length(b) || !is.finite(ll()[b])) stop("tovald: the fit failed at every value of r", call. = FALSE)
  trace_line(set, "-- r grid: best at r = %g (penalised loglik %.6f)", r[b], fits[[b]]$result$loglik)
  # every start at the best grid point, in its form; warm fits outward in
  # that form where it improves (at the points of that form)
  bmod <- fits[[b]]$state$mod
  bform <- fit_form(fits[[b]])
  same <- function(i) is.null(free) || (!is.null(fits[[i]]) && fit_form(fits[[i]]) == bform)
  # (on large data the grid's fit there stands for the warm start's full
  # fit: the starts look for another maximum, and the search's fits are
  # compared, not reported)
  ss <- next_state(s, mod = bmod, r = r[b], theta = fits[[b]]$state$theta, settings = derive_settings(look, multistart = set$multistart, nstart = set$nstart))
  ms <- fit_starts(if (s$mod$N > SCREEN_N) with_own_fit(ss, fits[[b]]) else ss)
  if (isTRUE(ms$result$converged) && ms$result$loglik > fits[[b]]$result$loglik + 1e-3) {
    fits[[b]] <- ms
    for (side in outward(b)) {
      side <- side[cumprod(vapply(side, same, NA)) == 1L]
      if (length(side)) fits <- chain(fits, side, if (side[1] > b) 1L else -1L, bmod)
    }
    b <- which.max(ll())
  }
  tick()
  starts <- ms$result$starts
  starts_r <- ms$state$r
  # one-dimensional search between the neighbours of the best grid point,
  # in its form, each fit from the two nearest converged ones of that form:
  # parabolas through the best three points (r_parabola()), or optimize()
  # where fewer than three converged points of that form are known
  bmod <- fits[[b]]$state$mod
  bform <- fit_form(fits[[b]])
  near <- Filter(function(f) fit_form(f) == bform, conv(fits[max(b - 2L, 1L):min(b + 2L, n)]))
  seen <- new.env()
  seen$fits <- list()
  lo <- r[max(b - 1L, 1L)]
  hi <- r[min(b + 1L, n)]
  # (from the nearest of them moved along the tangent at the best grid
  # point, where that was formed for the chain, to the same estimates)
  tb <- tangents[[tangent_key(fits[[b]])]]
  if (!is.null(tb) && !identical(tb$theta, fits[[b]]$state$theta)) tb <- NULL
  start <- function(v) {
    known <- c(near, conv(seen$fits))
    if (is.null(tb$d)) return(path_guess(known, v))
    f <- known[[which.min(abs(vapply(known, function(k) k$state$r, 0) - v))]]$state
    step <- tb$d * (v - f$r)
    if (max(abs(step)) > 2) path_guess(known, v) else f$theta + step
  }
  obj <- function(v) {
    done <- Filter(function(f) f$state$r == v, seen$fits)
    f <- if (length(done)) done[[1]] else at(v, start(v), mod = bmod)
    if (is.null(f)) return(1e300)
    if (!length(done)) seen$fits <- c(seen$fits, list(f))
    if (isTRUE(f$result$converged)) -f$result$loglik else 1e300
  }
  if (length(near) >= 3L)
    r_parabola(obj, vapply(near, function(f) f$state$r, 0), vapply(near, function(f) f$result$loglik, 0), lo, hi,
               R_SEARCH_TOL)
  else stats::optimize(obj, c(lo, hi), tol = R_SEARCH_TOL)
  list(all = c(fits, seen$fits), starts = starts, starts_r = starts_r,
       aic = if (!is.null(forms)) lapply(forms, `[[`, "aic"))
}

# The form at time 0 at each point of the grid `r` of a search from state
# `s` (form_at_r()): `zero` the fits there with a hazard of 0 at time 0,
# `free` the model with the hazard free, `set` and `look` the settings of
# the search and of its grid's fits. Outward from the middle, the free
# form's fit at each point starts from the zero form's estimates there,
# moved as the free form's path continued from the points before it
# differs from the zero form's continued the same way, QUICK_STEPS Newton
# steps; at the middle from the zero form's estimates alone, run on to
# convergence (the chain starts there). A point whose quick fit did not
# converge is fitted again from a neighbour's that did, the one nearer its
# maximum kept. Returns the list of form_at_r() by grid point.
grid_forms <- function(s, r, zero, free, set, look) {
  n <- length(r)
  mid <- ceiling(n / 2)
  to_free <- free_start_map(s$mod, free)
  forms <- vector("list", n)
  pick <- function(i, prev, seed = FALSE) {
    z <- zero[[i]]
    zf <- if (!is.null(z) && all(is.finite(z$state$theta))) to_free(z$state$theta)
    # (the points before it, nearest first, where both forms converged)
    both <- Filter(function(j) isTRUE(forms[[j]]$free$result$converged) && isTRUE(zero[[j]]$result$converged), prev)
    if (!length(both)) both <- prev[1]
    pf <- if (length(both)) lapply(both, function(j) forms[[j]]$free)
    zp <- if (length(both)) lapply(both, function(j) zero[[j]])
    ok <- length(both) && !any(vapply(c(pf, zp), is.null, NA)) &&
      all(is.finite(unlist(lapply(zp, function(f) f$state$theta))))
    th <- if (ok && !is.null(zf)) path_guess(pf, r[i]) + zf - to_free(path_guess(zp, r[i]))
          else if (!is.null(zf)) zf else if (length(pf) && !is.null(pf[[1]])) pf[[1]]$state$theta
          else to_free(if (is.null(s$theta)) start_values(s$mod) else s$theta)
    # (from the zero form's estimates alone, quick_form_fit()'s own start)
    if (!is.null(zf) && identical(th, zf)) th <- NULL
    form_at_r(z, next_state(s, r = r[i]), free, th, set, look, seed)
  }
  forms[[mid]] <- pick(mid, NULL, seed = TRUE)
  for (side in list(if (mid < n) (mid + 1L):n, if (mid > 1L) (mid - 1L):1L)) {
    path <- c(mid, side)
    for (k in seq_along(side)) forms[[side[k]]] <- pick(side[k], rev(path[max(1L, k - 2L):k]))
  }
  free_ok <- function(i) isTRUE(forms[[i]]$free$result$converged)
  for (i in which(!vapply(seq_len(n), free_ok, NA))) {
    j <- Filter(function(j) j >= 1L && j <= n && free_ok(j), c(i - 1L, i + 1L))
    if (!length(j)) next
    again <- pick(i, j[1])
    if (!is.null(again$free) && (is.null(forms[[i]]$free) || again$free$result$loglik > forms[[i]]$free$result$loglik))
      forms[[i]] <- again
  }
  forms
}

# The tolerance of the one-dimensional search over r.
R_SEARCH_TOL <- 0.01

# The maximum of the profile over r in [lo, hi] by successive parabolas:
# through the best known point and its neighbours (the two nearest on one
# side at an end of the points known), the vertex is fitted next (`obj(v)`,
# minus the penalised log-likelihood, 1e300 where the fit fails), until the
# vertex lies within tol / 2 of a point already fitted (the first vertex
# is fitted unless it lies within tol / 10 of a grid point); where the vertex
# falls beyond lo or hi with the best point there, one fit at 2 tol inside
# decides whether the maximum is at the end. Profiles over r are smooth
# near their maximum, so that one or two fits take the place of the six of
# optimize() to the same tolerance. `rr`, `ll`: the points known (grid
# points of the form searched). At most five fits.
r_parabola <- function(obj, rr, ll, lo, hi, tol) {
  for (k in 1:5) {
    o <- order(rr); rr <- rr[o]; ll <- ll[o]
    ok <- is.finite(ll)
    x <- rr[ok]; y <- ll[ok]
    if (length(x) < 3L) return(invisible(NULL))
    i <- which.max(y)
    j <- if (i == 1L) 1:3 else if (i == length(x)) length(x) - 2:0 else i + (-1:1)
    v <- parabola_vertex(x[j], y[j])
    if (!is.finite(v)) v <- if (i == 1L) -Inf else Inf
    best <- x[i]
    if (v <= lo || v >= hi) {
      end <- if (v <= lo) lo else hi
      # the vertex beyond the bracket: the best point at that end, or the
      # maximum between the best point and that end
      v <- if (abs(best - end) < tol) end + (if (end == lo) 2 else -2) * tol else (best + end) / 2
      if (v < lo || v > hi || min(abs(rr - v)) < tol) return(invisible(NULL))
    } else if (min(abs(rr - v)) < (if (k == 1L) tol / 10 else tol / 2)) return(invisible(NULL))
    f <- obj(v)
    rr <- c(rr, v)
    ll <- c(ll, if (f >= 1e300) -Inf else -f)
  }
  invisible(NULL)
}

# The vertex of the parabola through three points (x, y) when it opens
# downwards, NA otherwise.
parabola_vertex <- function(x, y) {
  d1 <- (y[2] - y[1]) / (x[2] - x[1])
  d2 <- (y[3] - y[2]) / (x[3] - x[2])
  curv <- (d2 - d1) / (x[3] - x[1])
  if (!is.finite(curv) || curv >= 0) return(NA_real_)
  (x[1] + x[2]) / 2 - d1 / (2 * curv)
}

# Start of a fit at r = v from the fits `known` (runs, converged, at other r):
# the estimates at the nearest r, moved along the line through those at the
# two nearest when v lies no farther beyond the nearest than the two lie
# apart (a step of a continuation method), or along the parabola through
# the three nearest where there are three and its weights stay within 4
# (one step beyond three evenly spaced points: 3, -3, 1); NULL when none
# is known.
path_guess <- function(known, v) {
  if (!length(known)) return(NULL)
  rr <- vapply(known, function(f) f$state$r, 0)
  o <- order(abs(rr - v))
  a <- known[[o[1]]]$state
  if (length(o) < 2L || rr[o[2]] == rr[o[1]]) return(a$theta)
  if (length(o) >= 3L && !anyDuplicated(rr[o[1:3]])) {
    x <- rr[o[1:3]]
    w <- vapply(1:3, function(j) prod((v - x[-j]) / (x[j] - x[-j])), 0)
    if (all(is.finite(w)) && max(abs(w)) <= 4) {
      th <- lapply(o[1:3], function(j) known[[j]]$state$theta)
      if (all(lengths(th) == length(a$theta))) return(w[1] * th[[1]] + w[2] * th[[2]] + w[3] * th[[3]])
    }
  }
  b <- known[[o[2]]]$state
  t <- (v - a$r) / (a$r - b$r)
  if (abs(t) > 1) return(a$theta)
  a$theta + t * (a$theta - b$theta)
}

# The tangent of the path of the maxima over r at one converged fit (run) `f` of
# the search (state `s` for the model and the workers), d theta / d r =
# I^-1 d score / d r (I the information of the penalised log-likelihood at
# the estimates, the derivative in r by a forward difference of the
# score); NULL where that fails. A fit at another r starts from the
# estimates moved along it (by no more than 2 in any parameter).
path_tangent <- function(s, f) {
  h <- 1e-2
  eng <- engine_open(s$mod, s$settings$workers)
  on.exit(engine_close(eng), add = TRUE)
  fs <- f$state
  ev <- function(r, level) unless_numeric(eval_fit(next_state(s, r = r, lambda = fs$lambda, engine = eng), fs$theta, f$result$quad, level))
  # (the fit's own last evaluation where it was at the estimates)
  last <- f$result$last
  e0 <- if (identical(last$age, 0L) && !is.null(last$score) && !is.null(last$info)) last else ev(fs$r, 2L)
  e1 <- ev(fs$r + h, 1L)
  if (is.null(e0) || is.null(e1) || any(!is.finite(c(e0$score, e1$score, e0$info)))) return(NULL)
  d <- unless_numeric(solve(e0$info, (e1$score - e0$score) / h))
  if (is.null(d) || any(!is.finite(d))) NULL else d
}

# The fit kept by the search over r (run `f`, from the settings of a
# search) fitted again from its estimates with the settings of state `s`:
# the quadrature check (richer rules where it misses) and the information.
# Where that refit fails, the search's fit with its quadrature check,
# marked as not converged.
final_fit_r <- function(s, f) {
  fs <- f$state
  g <- quiet_fit(fit_r(next_state(s, mod = fs$mod, r = fs$r, theta = fs$theta, settings = warm_settings(s$settings))))
  if (is.null(g) || !all(is.finite(g$state$theta))) {
    # the refit failed: the search's fit, not converged, with its check
    eng <- engine_open(fs$mod, s$settings$workers)
    on.exit(engine_close(eng), add = TRUE)
    return(amend_result(closed(quad_check(optim_run(next_state(fs, engine = eng), f$result))), converged = FALSE))
  }
  amend_result(g, iterations = g$result$iterations + f$result$iterations, lambda_steps = f$result$lambda_steps)
}

# Of the fits over r (a list of runs without NULLs), the one kept (the best
# converged, the best of all when none converged), its index, and the
# profile: one row per r tried, in increasing order (the better fit where
# an r was fitted twice, a converged one before one that did not converge), whether it converged,
# is a point of the grid and the form of its baseline at time 0
# (`hazard0`), their estimates in attribute "theta" (NA where the form is
# not that of the fit kept).
best_over_r <- function(all, grid) {
  all <- all[!vapply(all, is.null, NA)]
  rr <- vapply(all, function(f) f$state$r, 0)
  lls <- vapply(all, function(f) f$result$loglik, 0)
  conv <- vapply(all, function(f) isTRUE(f$result$converged), NA)
  best <- which.max(ifelse(conv, lls, -Inf))
  if (!length(best) || !is.finite(lls[best])) best <- which.max(lls)
  ord <- order(rr, !conv, -lls)
  form <- vapply(all, fit_form, "")
  prof <- data.frame(r = rr[ord], logLik = lls[ord], converged = conv[ord],
                     grid = rr[ord] %in% grid, hazard0 = form[ord])
  keep <- !duplicated(prof$r)
  # (the estimates of the form of the fit kept; NA in the rows of the other)
  np <- length(all[[best]]$state$theta)
  th <- do.call(rbind, lapply(all[ord], function(f) if (fit_form(f) == form[best]) f$state$theta else rep(NA_real_, np)))
  prof <- prof[keep, , drop = FALSE]
  rownames(prof) <- NULL
  attr(prof, "theta") <- th[keep, , drop = FALSE]
  list(fit = all[[best]], index = best, profile = prof)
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
  c(out, r_failed_note(profile, loglik))
}

# The points of a profile over r whose fits did not converge: never the
# chosen r, named with a note when their penalised log-likelihood is above
# the fit's `loglik`; and the count of those that did not converge with the
# first rule where the search was repeated with a richer one (attribute
# "failed_first"). Empty when every fit converged.
r_failed_note <- function(profile, loglik) {
  first <- attr(profile, "failed_first", exact = TRUE)
  again <- if (isTRUE(first > 0))
    sprintf("r: with the first quadrature rule the fits at %d values of r did not converge; the search over r was repeated with the richer rule the quadrature check chose",
            first)
  bad <- !(profile$converged %in% TRUE)
  if (!any(bad)) return(again)
  up <- bad & profile$penalised_logLik > loglik + 1e-6
  c(again, sprintf("r: the fits at r = %s did not converge (converged = FALSE in the profile) and were not chosen%s",
          paste(format(signif(profile$r[bad], 4)), collapse = ", "),
          if (any(up)) sprintf("; at r = %s the penalised log-likelihood is higher than the fit's", paste(format(signif(profile$r[up], 4)), collapse = ", ")) else ""))
}

# Several starts at one r from state `s` (s$theta, when given, a warm
# start). With s$settings$multistart, starts that cover the modes of the
# model, screened cheaply (screened_starts()); otherwise the one start.
# Then nstart - 1 starts with the regression coefficients of the best
# perturbed, at its lambda. The converged fit with the largest penalised
# marginal log-likelihood is kept; the table of all starts is in its
# result's starts.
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
    pf <- perturbed_fits(next_state(s, lambda = f$state$lambda, choose_lambda = FALSE), f$state$theta)
    fits <- c(list(best = f), pf)
    b <- best_fit(fits)
    if (is.null(tab)) tab <- start_table(list(default = f))
    tab <- bind_start_tables(tab, start_table(pf, maximum = NA_integer_))
    if (b > 1L) f <- amend_result(fits[[b]], lambda_steps = f$result$lambda_steps, start = names(fits)[b])
  }
  start <- f$result$start
  if (is.null(start)) start <- if (is.null(tab)) "default" else tab$start[which(tab$maximum == 1L)[1]]
  # the warnings of the fit kept (those of the others are not about it)
  for (w in f$result$warnings) warning(w, call. = FALSE)
  amend_result(f, time = proc.time()[["elapsed"]] - t0, starts = tab, start = start, warnings = NULL)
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

# The line of print() on the form at time 0 over a grid of r (profile
# column hazard0, where the data chose it): the grid points of each form.
# Empty when the form was given.
r_form_note <- function(profile, chosen) {
  if (!isTRUE(chosen) || is.null(profile$hazard0)) return(character(0))
  g <- profile[profile$grid, , drop = FALSE]
  at <- function(f) if (any(g$hazard0 == f)) sprintf("%s at r = %s", f, paste(signif(g$r[g$hazard0 == f], 4), collapse = ", "))
  sprintf("Hazard at time 0 chosen by AIC at each point of the grid of r: %s",
          paste(c(at("zero"), at("free")), collapse = "; "))
}
