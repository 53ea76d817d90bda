# The quadrature check at the estimates, and the refit with a richer or
# adaptive rule when the rule misses.

# Quadrature check: an estimate of the error of the reported marginal
# log-likelihood, its change from H nodes to a rule of the same kind with
# four times the nodes (at most 400; adaptive rules at the same modes and
# ranges). Both kinds of rule converge fast once they converge, so the
# richer rule is far more accurate and the change does not understate the
# error, as the change to only twice the nodes can while the rule is still
# far from converged.
# Number of nodes of the reference rule of the quadrature check.
quad_check_nodes <- function(H) min(4L * H, 400L)

# The warning of a fit whose quadrature check exceeds its tolerance, with
# what is left to try: richer rules, unless a refit with one already failed
# (refine_quad() names it in `refit_failed`).
quad_warning <- function(fit) {
  todo <- if (!is.null(fit$refit_failed))
    sprintf("a refit with %s did not converge (see the warning on it)", fit$refit_failed)
  else if (fit$adaptive) "use more nodes" else "use more nodes or adaptive = TRUE"
  sprintf("tovald: quadrature with %d%s nodes changes the log-likelihood by %.3g at %d nodes; %s",
          fit$H, if (fit$adaptive) " adaptive" else "", fit$quad_check, quad_check_nodes(fit$H), todo)
}

quad_check <- function(eng, fit, mod) {
  Href <- quad_check_nodes(fit$H)
  ll2 <- eval_fit(eng, fit$theta, mod, fit$r, fixed_or_adaptive(fit$quad, Href))$loglik
  err <- abs(ll2 - fit$loglik)
  if (!is.finite(err)) Inf else err
}

refine_quad <- function(eng, f, mod, r, H, control, fixed) {
  ctl <- control
  ctl$em.maxit <- 0L
  ctl$maxit <- min(control$maxit, REFIT_MAXIT)
  rule <- function(h, a) sprintf("%d%s nodes", h, if (a) " adaptive" else "")
  while (f$quad_check > QUAD_TARGET && (f$H < 200L || !f$adaptive)) {
    qc <- f$quad_check
    ada <- f$adaptive || qc >= 0.1 || 2L * f$H > 200L
    H1 <- if (!ada) 2L * f$H else if (!f$adaptive) max(2L * H, 40L) else min(2L * f$H, 200L)
    if (ada) H1 <- min(H1, 200L)
    trace_line(control, "-- quadrature with %s misses by %.3g: refitting with %s", rule(f$H, f$adaptive),
               qc, rule(H1, ada))
    f1 <- with_warnings(fit_one(mod, r, H1, ada, ctl, f$theta, fixed, eng))
    f1$iterations <- f1$iterations + f$iterations
    f1$time <- f1$time + f$time
    if (!f1$converged) {
      f$converged <- FALSE
      f$refit_failed <- rule(H1, ada)
      f$iterations <- f1$iterations
      f$time <- f1$time
      f$warnings <- c(f$warnings, sprintf("tovald: a refit with %s from the estimates did not converge within %d iterations: the likelihood may have no maximum near them (as when a parameter runs off to a boundary); the estimates are those of the rule with %s",
                                          rule(H1, ada), ctl$maxit, rule(f$H, f$adaptive)))
      return(f)
    }
    f1$lambda_steps <- rbind(f$lambda_steps, f1$lambda_steps)
    mod$lambda <- f1$lambda
    f1$quad_check <- quad_check(eng, f1, mod)
    f <- f1
  }
  f
}
