# The quadrature check at the estimates, and the refit with a richer or
# adaptive rule when the rule misses.

# Quadrature check: an estimate of the error of the reported marginal
# log-likelihood, its change from H nodes to a rule of the same kind with
# four times the nodes (at most 400, but always at least twice the nodes;
# adaptive rules at the same modes and ranges). Both kinds of rule converge fast once they converge, so the
# richer rule is far more accurate and the change does not understate the
# error, as the change to only twice the nodes can while the rule is still
# far from converged.
# Number of nodes of the reference rule of the quadrature check.
quad_check_nodes <- function(H) pmax(pmin(4L * H, 400L), 2L * H)

# The warning of a fit (the run fit_r() returned) whose quadrature check
# exceeds its tolerance, with what is left to try: richer rules, unless a
# refit with one already failed (refine_quad() names it in the result's
# `refit_failed`).
quad_warning <- function(fit) {
  rule <- fit$state$rule
  res <- fit$result
  todo <- if (!is.null(res$refit_failed))
    sprintf("a refit with %s did not converge (see the warning on it)", res$refit_failed)
  else if (rule$adaptive) "use more nodes" else "use more nodes or adaptive = TRUE"
  sprintf("tovald: quadrature with %d%s nodes changes the log-likelihood by %.3g at %d nodes; %s",
          rule$nodes, if (rule$adaptive) " adaptive" else "", res$quad_check,
          quad_check_nodes(rule$nodes), todo)
}

# The check at the end of run `f` (the engine of its state open).
quad_check <- function(f) {
  s <- f$state
  Href <- quad_check_nodes(s$rule$nodes)
  ll2 <- eval_fit(s, s$theta, fixed_or_adaptive(f$result$quad, Href))$loglik
  err <- abs(ll2 - f$result$loglik)
  if (!is.finite(err)) Inf else err
}

# The refits of run `f` (fit_r()'s run with the common table, the engine
# of its state open; H the nodes asked for) with richer rules while its
# check misses; returns the run of the last. While the quadrature check of
# `f` exceeds QUAD_TARGET, the fit is repeated from its estimates with
# richer rules: the common table with twice the nodes (when it missed by
# less than 0.1), then adaptive rules with at least 40 nodes, doubled up to
# 200. One that has not converged within REFIT_MAXIT iterations has no
# maximum near the estimates (as when a parameter runs off to a boundary),
# and richer rules would not find one: the refining stops there and the
# fit keeps the estimates of the last rule that converged, marked as not
# converged. The state of `f` carries its lambda.
refine_quad <- function(f, H) {
  set <- refine_settings(f$state$settings)
  rule <- function(h, a) sprintf("%d%s nodes", h, if (a) " adaptive" else "")
  while (f$result$quad_check > QUAD_TARGET && (f$state$rule$nodes < 200L || !f$state$rule$adaptive)) {
    qc <- f$result$quad_check
    h0 <- f$state$rule$nodes
    a0 <- f$state$rule$adaptive
    ada <- a0 || qc >= 0.1 || 2L * h0 > 200L
    H1 <- if (!ada) 2L * h0 else if (!a0) max(2L * H, 40L) else min(2L * h0, 200L)
    if (ada) H1 <- min(H1, 200L)
    trace_line(f$state$settings, "-- %squadrature with %s misses by %.3g: refitting with %s", fit_label(f$state),
               rule(h0, a0), qc, rule(H1, ada))
    f1 <- with_warnings(fit_one(next_state(f$state, rule = quad_rule(H1, ada), settings = set, near = NULL)))
    r1 <- next_result(f1$result, iterations = f1$result$iterations + f$result$iterations,
                      time = f1$result$time + f$result$time)
    if (!r1$converged) {
      return(amend_result(f, converged = FALSE, refit_failed = rule(H1, ada), iterations = r1$iterations,
                          time = r1$time,
                          warnings = c(f$result$warnings, sprintf("tovald: a refit with %s from the estimates did not converge within %d iterations: the likelihood may have no maximum near them (as when a parameter runs off to a boundary); the estimates are those of the rule with %s",
                                                                  rule(H1, ada), set$maxit, rule(h0, a0)))))
    }
    f1 <- optim_run(f1$state, next_result(r1, lambda_steps = rbind(f$result$lambda_steps, r1$lambda_steps)))
    f <- amend_result(f1, quad_check = quad_check(f1))
  }
  f
}
