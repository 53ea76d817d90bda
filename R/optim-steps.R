# The steps of the optimiser on the penalised marginal log-likelihood:
# evaluation, line search, EM-gradient, quasi-Newton and Newton steps.

trace_line <- function(settings, fmt, ...) if (settings$trace) cat(sprintf(fmt, ...), "\n", sep = "")

# Penalised marginal log-likelihood at theta (level 0), with its score
# (level 1), and with the observed information and the complete-data
# information (level 2), on the engine, model, r and smoothing weight of
# state `s`; `clusters` adds the per-cluster unpenalised scores. Block
# results are summed in block order.
eval_fit <- function(s, theta, quad, level = 0L, clusters = FALSE) {
  mod <- s$mod
  res <- engine_eval(s$engine, theta, s$r, quad, level, clusters)
  ll <- res$ll
  out <- list(theta = theta, loglik = if (is.finite(ll)) ll - penalty_value(theta, mod, s$lambda) else -Inf,
              level = level)
  if (level < 1L) return(out)
  out$score <- res$score - penalty_grad(theta, mod, s$lambda)
  if (clusters) out$clusters <- res$clusters
  if (level < 2L) return(out)
  ph <- penalty_hess(theta, mod, s$lambda)
  out$info <- ph - res$hess
  out$info_complete <- ph - res$hess_complete
  out
}

# Solves info d = score on the free parameters; a ridge is added while the
# matrix is not positive definite. NULL when nothing works.
solve_pd <- function(I, g) {
  I <- (I + t(I)) / 2
  tau <- 0
  sc <- max(abs(diag(I)), 1e-8)
  for (k in 1:12) {
    R <- tryCatch(chol(I + diag(tau, nrow(I))), error = function(e) NULL)
    if (!is.null(R)) return(backsolve(R, forwardsolve(t(R), g)))
    tau <- if (tau == 0) 1e-6 * sc else tau * 10
  }
  NULL
}

# Backtracking line search from cur along d (free parameters), every trial
# point with the log-likelihood and score only (the information is formed
# where the caller needs it). Returns the new point at level 1, or NULL
# when no step increases the log-likelihood.
line_search <- function(s, cur, d, free, quad) {
  slope <- sum(cur$score[free] * d)
  mx <- max(abs(d))
  fac <- if (mx > 5) 5 / mx else 1
  # A log-likelihood summed over millions of subjects is known to about
  # 1e-12 of itself; near the maximum the increase a step brings falls below
  # that, and a step that changes the log-likelihood within it is taken when
  # it lowers the score.
  slack <- 1e-12 * abs(cur$loglik)
  g0 <- max(abs(cur$score[free]))
  for (h in 1:30) {
    th <- cur$theta
    th[free] <- th[free] + fac * d
    new <- eval_fit(s, th, quad, 1L)
    ok <- is.finite(new$loglik) && all(is.finite(new$score)) && new$loglik >= cur$loglik - slack &&
      (new$loglik >= cur$loglik + 1e-4 * fac * slope || max(abs(new$score[free])) < g0)
    if (ok) {
      new$step <- fac
      return(new)
    }
    fac <- fac / 2
  }
  NULL
}

# Quasi-Newton (BFGS) steps on the free parameters: value and score come
# from one evaluation, cached for the gradient call at the same point.
quasi_newton <- function(s, cur, free, quad, maxit) {
  cache <- new.env(parent = emptyenv())
  cache$n <- 0L
  val <- function(x) {
    th <- cur$theta; th[free] <- x
    if (!identical(cache$x, x)) {
      cache$x <- x
      cache$e <- eval_fit(s, th, quad, 1L)
      cache$n <- cache$n + 1L
    }
    cache$e
  }
  fn <- function(x) { e <- val(x); if (is.finite(e$loglik)) -e$loglik else 1e300 }
  gr <- function(x) { g <- -val(x)$score[free]; g[!is.finite(g)] <- 0; g }
  o <- stats::optim(cur$theta[free], fn, gr, method = "BFGS",
                    control = list(maxit = maxit, reltol = 1e-12))
  th <- cur$theta; th[free] <- o$par
  new <- eval_fit(s, th, quad, 2L)
  list(new = if (is.finite(new$loglik) && new$loglik >= cur$loglik) new else cur, n = cache$n)
}

# One fit at one r from state `s` (its engine open): from s$theta, or the
# default start when it is NULL; returns the state at the fit's end with
# the fit's result (see optim_state()). The first em.maxit steps use the
# complete-data information (EM-gradient steps, safe far from the
# optimum), the later ones the observed information (Newton steps); a
# step that cannot increase the log-likelihood hands over to quasi-Newton
# steps. Every step's point is evaluated with its score; the information
# (the costly part of an evaluation) is formed again only where the last
# one no longer serves: after a shortened step, when the score did not
# fall to a quarter, after four steps, for the first Newton step and
# before convergence is declared (or when a step from the old information
# fails). The convergence test uses the exact score at every point.
# Adaptive nodes are re-placed after every step. With s$choose_lambda,
# lambda is updated between steps (lambda_step()) and the fit has
# converged only once lambda has settled; the lambda steps are returned
# in $lambda_steps. With s$near (a list of points) the fit stops, flagged
# in $merged, once a step lands within 0.1 of one of them (in every
# parameter).
fit_one <- function(s) {
  t_start <- proc.time()[["elapsed"]]
  mod <- s$mod
  H <- s$rule$nodes
  adaptive <- isTRUE(s$rule$adaptive)
  set <- s$settings
  fixed <- s$fixed
  lam_free <- isTRUE(s$choose_lambda) && is.null(fixed)
  st <- start_point(s)
  theta <- st$theta
  em_max <- st$em.maxit
  if (!is.null(st$lambda) && lam_free) s$lambda <- st$lambda
  free <- if (is.null(fixed)) rep(TRUE, length(theta)) else !fixed
  quad <- place_quad(s$engine, theta, mod, s$r, H, adaptive)
  # a point with the information formed there (age 0); the per-cluster
  # scores (an m x npar matrix from the workers) only where the fit is
  # about to end, for the fit object
  fresh <- function(th, clusters = FALSE)
    c(eval_fit(s, th, quad, 2L, clusters = clusters), list(age = 0L))
  cur <- fresh(theta)
  if (!is.finite(cur$loglik) || any(!is.finite(cur$score)))
    stop("tovald: the log-likelihood is not finite at the start values (the data may give the model no maximum); simplify the model or check the data",
         call. = FALSE)
  n <- c(EM = 0L, quasi_Newton = 0L, Newton = 0L)
  hist <- cur$loglik
  converged <- FALSE
  merged <- NA_integer_
  stalled <- 0L
  steps <- NULL
  bracket <- log(LAMBDA_RANGE)
  while (sum(n) < set$maxit) {
    em <- n[["EM"]] < em_max
    if (!em && n[["Newton"]] == 0L && cur$age > 0L) cur <- fresh(cur$theta)
    st <- take_step(s, cur, free, quad, em, fresh, min(100L, set$maxit - sum(n)))
    cur <- st$from; new <- st$new; quad <- st$quad; kind <- st$kind
    n[[st$count]] <- n[[st$count]] + st$steps
    change <- new$loglik - cur$loglik
    g0 <- max(abs(cur$score[free]))
    cur <- new
    hist <- c(hist, cur$loglik)
    gmax <- max(abs(cur$score[free]))
    trace_line(set, "iter %3d  %-6s penalised loglik %.6f  change %.3g  max|score| %.3g  step %.3g%s",
               sum(n), kind, cur$loglik, change, gmax, if (is.null(cur$step)) NA else cur$step,
               if (lam_free) sprintf("  lambda %.4g", s$lambda) else "")
    if (!is.finite(gmax) || !is.finite(change)) break
    done <- abs(change) < set$tol && gmax < set$gtol
    if (!done && !is.null(s$near)) {
      dist <- vapply(s$near, function(p) max(abs(p - cur$theta)), 0)
      if (any(dist < 0.1)) { merged <- which.min(dist); break }
    }
    stale <- cur$age > 0L
    # (a fit of a search, see search_settings(), ends without forming the
    # information afresh, unless lambda is still to settle)
    if (done && !isTRUE(set$check) && !lam_free) stale <- FALSE
    if (stale && (done || em || kind == "QN" || is.null(cur$step) || cur$step < 1 ||
                  gmax > 0.25 * g0 || cur$age >= 4L))
      cur <- fresh(cur$theta, clusters = done)
    if (lam_free && cur$age == 0L && n[["EM"]] >= em_max &&
        (done || (abs(change) < 1e-2 && gmax < 0.1))) {
      # lambda moves where the information is fresh and the fit has
      # nearly settled at the current lambda; the fit has converged once a
      # step at the converged point leaves it in place
      lm <- lambda_move(s, cur, quad, bracket)
      s$lambda <- lm$lambda; cur <- lm$cur; bracket <- lm$bracket
      steps <- rbind(steps, cbind(lm$row, nodes = H))
      if (!lm$settled) done <- FALSE
    } else if (lam_free && done) done <- FALSE
    if (done) { converged <- TRUE; break }
    stalled <- if (kind == "QN" && abs(change) < set$tol) stalled + 1L else 0L
    if (stalled >= 2L) break
  }
  gmax <- max(abs(cur$score[free]))
  if (!is.finite(gmax)) converged <- FALSE
  # stopped on reaching a known point: no verdict of its own
  if (is.na(merged) && !converged) warning(not_converged(sum(n), set$maxit, gmax), call. = FALSE)
  out <- next_state(s, theta = cur$theta, rule = quad_rule(H, adaptive))
  run_result(out, list(loglik = cur$loglik, quad = quad, converged = converged, iterations = n, history = hist,
                       score_max = gmax, lambda_steps = steps, merged = merged, last = cur,
                       time = proc.time()[["elapsed"]] - t_start))
}

# One step of fit_one() from the point `cur`: an EM-gradient (`em`) or
# Newton direction with a line search, tried again with the information
# formed afresh (`fresh`) when the carried one gives no ascent, and a run of
# at most `budget` quasi-Newton steps when neither does; on an adaptive rule
# the nodes then follow the new point. A new point without an information
# of its own carries that of `cur`, one step older. Returns the point the
# step started from (`from`, refreshed where it was), the new point, the
# rule, the kind of step (`kind`: "EM", "Newton" or "QN") and the count it
# adds to (`count`, `steps`).
take_step <- function(s, cur, free, quad, em, fresh, budget) {
  dir <- function(x) solve_pd(if (em) x$info_complete[free, free] else x$info[free, free], x$score[free])
  d <- dir(cur)
  new <- if (!is.null(d)) line_search(s, cur, d, free, quad)
  if (is.null(new) && cur$age > 0L) {
    cur <- fresh(cur$theta)
    d <- dir(cur)
    new <- if (!is.null(d)) line_search(s, cur, d, free, quad)
  }
  kind <- if (em) "EM" else "Newton"
  count <- kind; steps <- 1L
  if (is.null(new)) {
    qn <- quasi_newton(s, cur, free, quad, budget)
    new <- qn$new
    kind <- "QN"; count <- "quasi_Newton"; steps <- max(qn$n, 1L)
  }
  if (isTRUE(s$rule$adaptive)) {
    quad <- place_quad(s$engine, new$theta, s$mod, s$r, s$rule$nodes, TRUE, warm = TRUE)
    new <- c(eval_fit(s, new$theta, quad, 1L), list(step = new$step))
  }
  if (new$level < 2L) {
    new$info <- cur$info; new$info_complete <- cur$info_complete
    new$age <- cur$age + 1L
  } else new$age <- 0L
  list(from = cur, new = new, quad = quad, kind = kind, count = count, steps = steps)
}

# The start of fit_one() from state `s`: s$theta, or the default start,
# which on large data becomes the fit to a part of the data (from which the
# fit takes Newton steps at once, em.maxit = 0, and the search for lambda
# from the part's: lambda estimates the smoothness of the baseline, which
# does not change with the number of subjects). Returns theta, em.maxit and
# that lambda (NULL where there is none).
start_point <- function(s) {
  out <- list(theta = s$theta, em.maxit = s$settings$em.maxit)
  if (!is.null(s$theta)) return(out)
  out$theta <- start_values(s$mod)
  if (!is.null(s$fixed) || isTRUE(s$rule$adaptive)) return(out)
  sub <- subsample_start(s, out$theta)
  if (!identical(sub$theta, out$theta)) out$em.maxit <- 0L
  list(theta = sub$theta, em.maxit = out$em.maxit, lambda = sub$lambda)
}

# The warning of a fit that stopped after `iterations` (of at most `maxit`)
# without converging, max |score| `gmax` at its end.
not_converged <- function(iterations, maxit, gmax) {
  if (iterations >= maxit)
    sprintf("tovald: 'maxit' (%d iterations) reached before convergence (max |score| = %.3g); increase tovald.control(maxit =)",
            maxit, gmax)
  else sprintf("tovald: the fit did not converge (max |score| = %.3g)", gmax)
}

# On a large data set (more than SCREEN_N subjects) the fit with the
# common table of H > COARSE_NODES nodes first runs to a loose tolerance
# with COARSE_NODES nodes (lambda steps included), where an evaluation
# costs half as much; the fit with H nodes goes on from there. NULL where
# it does not apply or fails.
COARSE_NODES <- 10L

# While the quadrature check of fit `f` exceeds QUAD_TARGET, the fit is
# repeated from its estimates with richer rules: the common table with
# twice the nodes (when it missed by less than 0.1), then adaptive rules
# with at least 40 nodes, doubled up to 200. A refit starts next to a
# maximum of its objective and takes a few steps (at most about 20 in our
# studies). One that has not converged within REFIT_MAXIT iterations has no
# maximum near the estimates (as when a parameter runs off to a boundary),
# and richer rules would not find one: the refining stops there and the
# fit keeps the estimates of the last rule that converged, marked as not
# converged. `mod` carries the lambda of `f`.
REFIT_MAXIT <- 50L
