# The quadrature check at the estimates, and the refit with a richer or
# adaptive rule when the rule misses.

# Quadrature check: the marginal log-likelihood and its score at the
# estimates under a rule of the same kind with four times the nodes (at
# most 400, but always at least twice the nodes; adaptive rules at the
# same modes and ranges). Both kinds of rule converge fast once they
# converge, so the richer rule is far more accurate and its change does not
# understate the error, as the change to only twice the nodes can while the
# rule is still far from converged. Two figures come of it: the change of
# the log-likelihood, and the shift of the estimates to the richer rule's
# maximum, one Newton step V g from the estimates (g the score at the
# richer rule, V the inverse of the information at the estimates), in
# standard errors: sqrt(g' V g), the largest shift of any linear
# combination of the estimates in its own standard errors (it bounds every
# coefficient's on any scale). The change of the log-likelihood is a sum
# over the clusters and grows with their number; the shift does not.
# Number of nodes of the reference rule of the quadrature check.
quad_check_nodes <- function(H) pmax(pmin(4L * H, 400L), 2L * H)

# Whether the quadrature check of state `f` (a state a run returned)
# misses its tolerances (see QUAD_TARGET) by more than `slack` times: the
# change of the log-likelihood above slack * QUAD_TARGET, unless the data
# have more than SCREEN_N subjects, it is at most slack * QUAD_LOGLIK_TOL
# and the shift at most slack * QUAD_SHIFT_TOL. On smaller data a refit
# with a richer rule costs a fraction of a second, and the absolute target
# alone is kept there (the fits it gives are at least as accurate); on
# larger data the change of the log-likelihood, a sum over the clusters,
# grows with their number while what it means for the estimates and tests
# does not, and a refit costs about as much as the fit. A check not formed
# (NA) misses.
quad_misses <- function(f, slack = 1) {
  qc <- f$quad_check
  shift <- if (is.null(f$quad_shift)) Inf else f$quad_shift
  scaled <- isTRUE(f$mod$N > SCREEN_N) && isTRUE(qc <= slack * QUAD_LOGLIK_TOL && shift <= slack * QUAD_SHIFT_TOL)
  !(isTRUE(qc <= slack * QUAD_TARGET) || scaled)
}

# The warning of a fit (the state fit_r() returned) whose quadrature check
# misses its tolerances tenfold (quad_misses(f, 10)), with
# what is left to try: richer rules, unless a refit with one already failed
# (refine_quad() names it in `refit_failed`).
quad_warning <- function(fit) {
  todo <- if (!is.null(fit$refit_failed))
    sprintf("a refit with %s did not converge (see the warning on it)", fit$refit_failed)
  else if (fit$rule$adaptive) "use more nodes" else "use more nodes or adaptive = TRUE"
  sprintf("tovald: quadrature with %d%s nodes changes the log-likelihood by %.3g and the estimates by %s at %d nodes; %s",
          fit$rule$nodes, if (fit$rule$adaptive) " adaptive" else "", fit$quad_check, shift_text(fit$quad_shift),
          quad_check_nodes(fit$rule$nodes), todo)
}

# "0.0012 standard errors", or why there is no figure (Inf: no positive
# definite information; NA or NULL: no check formed).
shift_text <- function(shift) {
  if (is.null(shift) || is.na(shift)) "an unknown number of standard errors"
  else if (!is.finite(shift)) "an unknown number of standard errors (no positive definite information)"
  else sprintf("%.2g standard errors", shift)
}

# State `f` at the end of a run (its engine open) with its quadrature
# check: `quad_check`, the change of the log-likelihood, and `quad_shift`,
# the shift of the estimates in standard errors (Inf where the information
# at the estimates is not positive definite).
quad_check <- function(f) {
  Href <- quad_check_nodes(f$rule$nodes)
  ev <- eval_fit(f, f$theta, fixed_or_adaptive(f$quad, Href), 1L)
  err <- abs(ev$loglik - f$loglik)
  f$quad_check <- if (is.finite(err)) err else Inf
  f$quad_shift <- quad_shift(ev$score, f$last$info, f$fixed)
  f
}

# sqrt(g' V g) over the free parameters (not `fixed`): the shift of a
# Newton step by score `score` with information `info`, in standard errors
# of the worst linear combination; Inf where it is not defined.
quad_shift <- function(score, info, fixed = NULL) {
  if (is.null(score) || is.null(info)) return(Inf)
  free <- if (is.null(fixed)) rep(TRUE, length(score)) else !fixed
  g <- score[free]
  I <- info[free, free, drop = FALSE]
  if (!all(is.finite(g)) || !all(is.finite(I))) return(Inf)
  R <- tryCatch(chol((I + t(I)) / 2), error = function(e) NULL)
  if (is.null(R)) return(Inf)
  sqrt(sum(forwardsolve(t(R), g)^2))
}

# The refits of state `f` (returned by fit_r()'s run with the common table,
# engine open; H the nodes asked for) with richer rules while its check
# misses; returns the state of the last. While the quadrature check of `f`
# misses (quad_misses()), the fit is repeated from its estimates with richer
# rules: the common table with twice the nodes (when it missed by less than
# 0.1), then adaptive rules with at least 40 nodes, doubled up to 200. One
# that has not converged within REFIT_MAXIT iterations has no maximum near
# the estimates (as when a parameter runs off to a boundary), and richer
# rules would not find one: the refining stops there and the fit keeps the
# estimates of the last rule that converged, marked as not converged. `mod`
# carries the lambda of `f`.
refine_quad <- function(f, H) {
  set <- refine_settings(f$settings)
  rule <- function(h, a) sprintf("%d%s nodes", h, if (a) " adaptive" else "")
  while (quad_misses(f) && (f$rule$nodes < 200L || !f$rule$adaptive)) {
    qc <- f$quad_check
    h0 <- f$rule$nodes
    a0 <- f$rule$adaptive
    ada <- a0 || qc >= 0.1 || 2L * h0 > 200L
    H1 <- if (!ada) 2L * h0 else if (!a0) max(2L * H, 40L) else min(2L * h0, 200L)
    if (ada) H1 <- min(H1, 200L)
    trace_line(f$settings, "-- %squadrature with %s misses by %.3g (estimates by %s): refitting with %s", fit_label(f),
               rule(h0, a0), qc, shift_text(f$quad_shift), rule(H1, ada))
    f1 <- with_warnings(fit_one(next_state(f, rule = quad_rule(H1, ada), settings = set, near = NULL)))
    f1$iterations <- f1$iterations + f$iterations
    f1$time <- f1$time + f$time
    if (!f1$converged) {
      f$converged <- FALSE
      f$refit_failed <- rule(H1, ada)
      f$iterations <- f1$iterations
      f$time <- f1$time
      f$warnings <- c(f$warnings, sprintf("tovald: a refit with %s from the estimates did not converge within %d iterations: the likelihood may have no maximum near them (as when a parameter runs off to a boundary); the estimates are those of the rule with %s",
                                          rule(H1, ada), set$maxit, rule(h0, a0)))
      return(f)
    }
    f1$lambda_steps <- rbind(f$lambda_steps, f1$lambda_steps)
    f <- quad_check(f1)
  }
  f
}
