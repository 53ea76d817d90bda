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

# Whether the quadrature check of run `f` (fit_r()'s) misses its
# tolerances (see QUAD_TARGET) by more than `slack` times: the change of the
# log-likelihood above slack * QUAD_TARGET, unless the data have more than
# SCREEN_N subjects, it is at most slack * QUAD_LOGLIK_TOL and the shift at
# most slack * QUAD_SHIFT_TOL. On smaller data a refit with a richer rule
# costs a fraction of a second, and the absolute target alone is kept
# there (the fits it gives are at least as accurate); on larger data the
# change of the log-likelihood, a sum over the clusters, grows with their
# number while what it means for the estimates and tests does not, and a
# refit costs about as much as the fit. A check not formed (NA) misses.
quad_misses <- function(f, slack = 1) {
  qc <- f$result$quad_check
  shift <- if (is.null(f$result$quad_shift)) Inf else f$result$quad_shift
  scaled <- isTRUE(f$state$mod$N > SCREEN_N) && isTRUE(qc <= slack * QUAD_LOGLIK_TOL && shift <= slack * QUAD_SHIFT_TOL)
  !(isTRUE(qc <= slack * QUAD_TARGET) || scaled)
}

# The warning of a fit (the run fit_r() returned) whose quadrature check
# misses its tolerances tenfold (quad_misses(f, 10)), with what is left to
# try: richer rules, unless a refit with one already failed (refine_quad()
# names it in the result's `refit_failed`).
quad_warning <- function(fit) {
  rule <- fit$state$rule
  res <- fit$result
  todo <- if (!is.null(res$refit_failed))
    sprintf("a refit with %s did not converge (see the warning on it)", res$refit_failed)
  else if (rule$adaptive) "use more nodes" else "use more nodes or adaptive = TRUE"
  sprintf("tovald: quadrature with %d%s nodes changes the log-likelihood by %.3g and the estimates by %s at %d nodes; %s",
          rule$nodes, if (rule$adaptive) " adaptive" else "", res$quad_check, shift_text(res$quad_shift),
          quad_check_nodes(rule$nodes), todo)
}

# "0.0012 standard errors", or why there is no figure (Inf: no positive
# definite information; NA or NULL: no check formed).
shift_text <- function(shift) {
  if (is.null(shift) || is.na(shift)) "an unknown number of standard errors"
  else if (!is.finite(shift)) "an unknown number of standard errors (no positive definite information)"
  else sprintf("%.2g standard errors", shift)
}

# Run `f` at the end of a fit (the engine of its state open) with its
# quadrature check in its result: `quad_check`, the change of the
# log-likelihood, and `quad_shift`, the shift of the estimates in standard
# errors (Inf where the information at the estimates is not positive
# definite).
quad_check <- function(f) {
  s <- f$state
  res <- f$result
  ref <- fixed_or_adaptive(res$quad, quad_check_nodes(s$rule$nodes))
  sc <- sampled_check(s, res, ref)
  if (!is.null(sc)) return(amend_result(f, quad_check = sc$change, quad_shift = sc$shift))
  ev <- eval_fit(s, s$theta, ref, 1L)
  err <- abs(ev$loglik - res$loglik)
  amend_result(f, quad_check = if (is.finite(err)) err else Inf, quad_shift = quad_shift(ev$score, res$last$info, s$fixed))
}

# On more than QUAD_SAMPLE_N subjects, with the common table and the data
# in this process, the check from every tenth block of clusters, at a
# tenth of the cost (about that of two evaluations of the fit): the
# clusters' own changes of the log-likelihood and score from the fit's
# rule (`res$quad`, `res` the fit's result, its last evaluation at the
# estimates) to the richer rule `ref`, summed and counted for all the
# clusters, each figure with twice its sampling error added, so that the
# sample does not understate the check: the change |D| + 2 se(D), and the
# shift sqrt(g' V g) + 2 sqrt(tr(V C)), g the score at the richer rule so
# estimated, C its covariance, V the inverse of the information. Where the
# clusters' changes share their sign, as when a rule misses, the sum is
# known closely; where they are of both signs and small, the error terms
# dominate and the check errs on the safe side. NULL where the check is
# formed on all the data.
QUAD_SAMPLE_N <- 1e6
sampled_check <- function(s, res, ref, above = QUAD_SAMPLE_N) {
  mod <- s$mod
  if (mod$N <= above || isTRUE(res$quad$adaptive) || !is.null(mod$shards) || is.null(res$last$score)) return(NULL)
  keep <- start_clusters(mod)
  if (length(keep) == mod$m) return(NULL)
  sm <- sub_model(mod, keep)
  eng <- engine_like(s$engine, sm)
  on.exit(engine_close(eng), add = TRUE)
  at <- function(q) engine_eval(eng, s$theta, s$r, q, 1L, clusters = TRUE, cluster_ll = TRUE)
  a <- at(res$quad)
  b <- at(ref)
  k <- mod$m / sm$m
  n <- sm$m
  dl <- b$cluster_ll - a$cluster_ll
  dS <- b$clusters - a$clusters
  dS[, mod$held | if (is.null(s$fixed)) FALSE else s$fixed] <- 0
  g <- res$last$score + k * colSums(dS)
  C <- k^2 * n * stats::cov(dS)
  R <- free_chol(res$last$info, s$fixed)
  free <- if (is.null(s$fixed)) rep(TRUE, length(g)) else !s$fixed
  change <- abs(k * sum(dl)) + 2 * k * sqrt(n) * stats::sd(dl)
  noise <- if (is.null(R)) Inf else sqrt(max(0, sum(chol2inv(R) * C[free, free])))
  list(change = if (is.finite(change)) change else Inf, shift = quad_shift(g, res$last$info, s$fixed) + 2 * noise)
}

# sqrt(g' V g) over the free parameters (not `fixed`): the shift of a
# Newton step by score `score` with information `info`, in standard errors
# of the worst linear combination; Inf where it is not defined.
quad_shift <- function(score, info, fixed = NULL) {
  R <- free_chol(info, fixed)
  if (is.null(score) || is.null(R)) return(Inf)
  g <- score[if (is.null(fixed)) TRUE else !fixed]
  if (!all(is.finite(g))) return(Inf)
  sqrt(sum(forwardsolve(t(R), g)^2))
}

# The refits of run `f` (fit_r()'s run with the common table, the engine
# of its state open; H the nodes asked for) with richer rules while its
# check misses; returns the run of the last. While the quadrature check of
# `f` misses (quad_misses()), the fit is repeated from its estimates with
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
  while (quad_misses(f) && (f$state$rule$nodes < 200L || !f$state$rule$adaptive)) {
    qc <- f$result$quad_check
    h0 <- f$state$rule$nodes
    a0 <- f$state$rule$adaptive
    ada <- a0 || qc >= 0.1 || 2L * h0 > 200L
    H1 <- if (!ada) 2L * h0 else if (!a0) max(2L * H, 40L) else min(2L * h0, 200L)
    if (ada) H1 <- min(H1, 200L)
    trace_line(f$state$settings, "-- %squadrature with %s misses by %.3g (estimates by %s): refitting with %s",
               fit_label(f$state), rule(h0, a0), qc, shift_text(f$result$quad_shift), rule(H1, ada))
    f1 <- with_warnings(fit_one(next_state(f$state, rule = quad_rule(H1, ada), settings = set, near = NULL)))
    r1 <- next_result(f1$result, iterations = f1$result$iterations + f$result$iterations,
                      time = f1$result$time + f$result$time)
    if (!r1$converged) {
      return(amend_result(f, converged = FALSE, refit_failed = rule(H1, ada), iterations = r1$iterations,
                          time = r1$time,
                          warnings = c(f$result$warnings, sprintf("tovald: a refit with %s from the estimates did not converge within %d iterations: the likelihood may have no maximum near them (as when a parameter runs off to a boundary); the estimates are those of the rule with %s",
                                                                  rule(H1, ada), set$maxit, rule(h0, a0)))))
    }
    f <- quad_check(optim_run(f1$state, next_result(r1, lambda_steps = rbind(f$result$lambda_steps, r1$lambda_steps))))
  }
  f
}
