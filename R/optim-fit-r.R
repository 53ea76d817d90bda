# The fit at one r: start values, the coarse pass and the full run of the optimiser.

# On a large data set (more than SCREEN_N subjects) the fit with the
# common table of H > COARSE_NODES nodes first runs to a loose tolerance
# with COARSE_NODES nodes (lambda steps included), where an evaluation
# costs half as much; the fit with H nodes goes on from there. NULL where
# it does not apply or fails. The coarse pass of fit_r() from state `s`
# (its engine open).
COARSE_NODES <- 10L
coarse_fit <- function(s) {
  if (!is.null(s$fixed) || isTRUE(s$rule$adaptive) || s$rule$nodes <= COARSE_NODES || s$mod$N <= SCREEN_N)
    return(NULL)
  # (a fit from estimates near its maximum, warm_settings(), has none: the
  # coarse rule's maximum is no nearer)
  if (isTRUE(s$settings$warm) && !is.null(s$theta)) return(NULL)
  # (check = FALSE: its end is only a start, without the clusters' scores)
  f <- unless_numeric(suppressWarnings(fit_one(next_state(s, rule = quad_rule(COARSE_NODES, FALSE),
                                                           settings = derive_settings(coarse_settings(s$settings),
                                                                                      check = FALSE)))))
  if (is.null(f) || any(!is.finite(f$state$theta))) NULL else f
}

# A fit at one r from state `s` with the quadrature check (without it,
# and without the information, for the settings of a search, see
# search_settings()); with
# s$rule$adaptive NULL the fit is refined by richer rules (refine_quad()).
# With s$near (a list of points) the fit ends, returned flagged in the
# result's merged and without the check, once it comes within 0.1 of one
# of them. With s$fixed some parameters are held at their values in
# s$theta; the score and information returned cover all parameters. The
# engine's workers are started here and stopped on exit. Returns the run
# (optim_run()): the state at the estimates (its engine closed and
# cleared) and the fit's result.
fit_r <- function(s) {
  eng <- engine_open(s$mod, s$settings$workers)
  on.exit(engine_close(eng), add = TRUE)
  s <- next_state(s, engine = eng)
  # from given estimates with lambda to be chosen (the refit of the best
  # maximum of the starts), on large data the fit starts from the one to
  # every tenth block from those estimates, and the search for lambda from
  # the lambda chosen there
  if (!is.null(s$theta) && isTRUE(s$choose_lambda) && is.null(s$fixed) && !isTRUE(s$rule$adaptive)) {
    sub <- subsample_start(next_state(s, rule = quad_rule(min(s$rule$nodes, COARSE_NODES), FALSE)), s$theta)
    if (!is.null(sub$lambda)) s <- next_state(s, lambda = sub$lambda, theta = sub$theta)
  }
  pre <- coarse_fit(s)
  if (!is.null(pre) && !is.na(pre$result$merged)) return(closed(pre))
  run <- s
  if (!is.null(pre))
    run <- next_state(s, theta = pre$state$theta, lambda = pre$state$lambda, settings = refit_settings(s$settings))
  f <- with_warnings(fit_one(next_state(run, rule = quad_rule(run$rule$nodes, isTRUE(s$rule$adaptive)))))
  if (!is.na(f$result$merged)) return(closed(f))
  res <- f$result
  if (!is.null(pre))
    res <- next_result(res, iterations = res$iterations + pre$result$iterations, time = res$time + pre$result$time)
  f <- optim_run(f$state, next_result(res, lambda_steps = rbind(pre$result$lambda_steps, res$lambda_steps)))
  if (!isTRUE(s$settings$check)) return(searched(f))
  f <- quad_check(f)
  if (is.null(s$rule$adaptive)) f <- refine_quad(f, s$rule$nodes)
  fs <- f$state
  res <- f$result
  # the information formed at the last point of the fit, unless it was
  # carried from an earlier one; the per-cluster scores (not for data on
  # the workers of tovald_shards(), which keep them)
  last <- res$last
  local <- is.null(s$mod$shards)
  if (last$age > 0L || (local && is.null(last$clusters)))
    last <- eval_fit(fs, fs$theta, res$quad, if (isTRUE(s$settings$se)) 2L else 1L, clusters = local)
  # the warnings of the last fit only (the earlier ones were refitted)
  for (w in res$warnings) warning(w, call. = FALSE)
  closed(optim_run(fs, next_result(res, last = NULL, warnings = NULL, score = last$score, score_clusters = last$clusters,
                                   score_cross = if (!local) engine_eval(fs$engine, fs$theta, fs$r, res$quad, 1L, cross = TRUE)$cross,
                                   info = last$info)))
}

# The fit of a search (run `f`, engine open): its warnings given, no
# quadrature check (NA), score or information; of its last evaluation only
# the information it carried (`last$info`, formed at most a few steps
# before the estimates, for the form's AIC in the search over r) and its
# age (0: formed at the estimates, with the score there, for the tangent
# of the path of r, path_tangent()).
searched <- function(f) {
  for (w in f$result$warnings) warning(w, call. = FALSE)
  last <- f$result$last
  closed(amend_result(f, warnings = NULL, quad_check = NA_real_, quad_shift = NA_real_,
                      last = if (!is.null(last$info))
                        list(info = last$info, age = last$age, score = if (identical(last$age, 0L)) last$score)))
}
