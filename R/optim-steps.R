# The optimisation driver: start values, EM-gradient, quasi-Newton and
# Newton steps on the penalised marginal log-likelihood, the quadrature
# check and the switch to adaptive quadrature.

# Start: a cure-free complementary log-log binomial fit on the covariates and
# log time (a Weibull proportional-hazards model without cure) gives the
# hazard coefficients and a baseline; the cure intercept comes from the share
# of subjects without event among those observed latest.
# On large data the fits use the subjects of every tenth block only.
start_values <- function(mod) {
  i <- start_subjects(mod)
  tt <- mod$time[i]
  d <- mod$delta[i]
  M <- cbind(1, mod$X[i, , drop = FALSE], mod$Zs[i, , drop = FALSE], log(tt))
  g <- tryCatch(suppressWarnings(stats::glm.fit(M, d, family = stats::binomial("cloglog"))$coefficients),
                error = function(e) NULL)
  pq <- mod$p + mod$q
  if (is.null(g) || any(!is.finite(g)) || g[length(g)] <= 0) g <- c(log(-log(1 - max(mean(d), 0.05))), rep(0, pq), 1)
  b <- pmin(pmax(g[1L + seq_len(pq)], -3), 3)
  late <- tt >= stats::quantile(tt, 0.75)
  pi0 <- min(max(0.8 * mean(1 - d[late]), 0.05), 0.9)
  # baseline of the susceptibles: scale the cure-free one up for the cure share
  target <- exp(g[1]) * tt^g[length(g)] / (1 - pi0)
  cf <- tryCatch(stats::lm.fit(mod$B[i, , drop = FALSE], target)$coefficients,
                 error = function(e) rep(mean(target), mod$K))
  cf[!is.finite(cf)] <- 0
  cf <- pmax(cf, 0.02 * max(mean(target), 1e-3))
  th <- numeric(mod$ix$npar)
  th[mod$ix$alpha[1]] <- stats::qlogis(pi0)
  th[c(mod$ix$betax, mod$ix$betaz)] <- b
  th[mod$ix$logsigma] <- log(0.5)
  th[mod$ix$gamma] <- log(cf)
  th
}

trace_line <- function(control, fmt, ...) if (control$trace) cat(sprintf(fmt, ...), "\n", sep = "")

# Penalised marginal log-likelihood at theta (level 0), with its score
# (level 1), and with the observed information and the complete-data
# information (level 2); `clusters` adds the per-cluster unpenalised scores.
# Block results are summed in block order.
eval_fit <- function(eng, theta, mod, r, quad, level = 0L, clusters = FALSE) {
  res <- engine_eval(eng, theta, r, quad, level, clusters)
  ll <- res$ll
  out <- list(theta = theta, loglik = if (is.finite(ll)) ll - penalty_value(theta, mod) else -Inf,
              level = level)
  if (level < 1L) return(out)
  out$score <- res$score - penalty_grad(theta, mod)
  if (clusters) out$clusters <- res$clusters
  if (level < 2L) return(out)
  ph <- penalty_hess(theta, mod)
  out$info <- ph - res$hess
  out$info_complete <- ph - res$hess_complete
  out
}

# Quadrature rule at theta: the common table, or tables at every cluster's
# posterior mode (warm: from the modes the engine found last).
place_quad <- function(eng, theta, mod, r, H, adaptive, warm = FALSE) {
  if (!adaptive) return(fixed_quad(H))
  md <- engine_modes(eng, theta, r, warm)
  adaptive_quad(H, md$mu, md$s, md$lo, md$hi)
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
line_search <- function(eng, cur, d, free, mod, r, quad) {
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
    new <- eval_fit(eng, th, mod, r, quad, 1L)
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
quasi_newton <- function(eng, cur, free, mod, r, quad, maxit) {
  cache <- new.env(parent = emptyenv())
  cache$n <- 0L
  val <- function(x) {
    th <- cur$theta; th[free] <- x
    if (!identical(cache$x, x)) {
      cache$x <- x
      cache$e <- eval_fit(eng, th, mod, r, quad, 1L)
      cache$n <- cache$n + 1L
    }
    cache$e
  }
  fn <- function(x) { e <- val(x); if (is.finite(e$loglik)) -e$loglik else 1e300 }
  gr <- function(x) { g <- -val(x)$score[free]; g[!is.finite(g)] <- 0; g }
  o <- stats::optim(cur$theta[free], fn, gr, method = "BFGS",
                    control = list(maxit = maxit, reltol = 1e-12))
  th <- cur$theta; th[free] <- o$par
  new <- eval_fit(eng, th, mod, r, quad, 2L)
  list(new = if (is.finite(new$loglik) && new$loglik >= cur$loglik) new else cur, n = cache$n)
}

# One fit at one r from one start. The first em.maxit steps use the
# complete-data information (EM-gradient steps, safe far from the
# optimum), the later ones the observed information (Newton steps); a
# step that cannot increase the log-likelihood hands over to quasi-Newton
# steps. Every step's point is evaluated with its score; the information
# (the costly part of an evaluation) is formed again only where the last
# one no longer serves: after a shortened step, when the score did not
# fall to a quarter, after four steps, for the first Newton step and
# before convergence is declared (or when a step from the old information
# fails). The convergence test uses the exact score at every point.
# Adaptive nodes are re-placed after every step. With mod$choose_lambda,
# lambda is updated between steps (lambda_step()) and the fit has
# converged only once lambda has settled; the lambda steps are returned
# in $smoothing. `near` (a list of points) stops the fit, flagged in
# $merged, once a step lands within 0.1 of one of them (in every
# parameter).
fit_one <- function(mod, r, H, adaptive, control, theta0 = NULL, fixed = NULL, eng, near = NULL) {
  t_start <- proc.time()[["elapsed"]]
  theta <- if (is.null(theta0)) start_values(mod) else theta0
  em_max <- control$em.maxit
  if (is.null(theta0) && is.null(fixed) && !adaptive) {
    sub <- subsample_start(mod, r, H, control, eng, theta)
    # from the fit to a part of the data, Newton steps at once, and the
    # search for lambda from the part's (lambda estimates the smoothness of
    # the baseline, which does not change with the number of subjects)
    if (!identical(sub$theta, theta)) em_max <- 0L
    theta <- sub$theta
    if (!is.null(sub$lambda) && isTRUE(mod$choose_lambda) && is.null(fixed)) mod$lambda <- sub$lambda
  }
  free <- if (is.null(fixed)) rep(TRUE, length(theta)) else !fixed
  lam_free <- isTRUE(mod$choose_lambda) && is.null(fixed)
  quad <- place_quad(eng, theta, mod, r, H, adaptive)
  # a point with the information formed there (age 0); the per-cluster
  # scores (an m x npar matrix from the workers) only where the fit is
  # about to end, for the fit object
  fresh <- function(th, clusters = FALSE)
    c(eval_fit(eng, th, mod, r, quad, 2L, clusters = clusters), list(age = 0L))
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
  # a lambda step at cur (fresh information); the model and cur follow it
  bracket <- log(LAMBDA_RANGE)
  lambda_move <- function() {
    probe <- function(dv) eval_fit(eng, cur$theta + dv, mod, r, quad, 2L)$info
    ls <- lambda_step(cur, mod, probe, bracket)
    if (!ls$settled) {
      old <- mod$lambda
      mod$lambda <- ls$lambda
      cur <- repenalise(cur, mod, old)
    }
    list(mod = mod, cur = cur, row = ls$row, settled = ls$settled, bracket = ls$bracket)
  }
  while (sum(n) < control$maxit) {
    em <- n[["EM"]] < em_max
    if (!em && n[["Newton"]] == 0L && cur$age > 0L) cur <- fresh(cur$theta)
    dir <- function(x) solve_pd(if (em) x$info_complete[free, free] else x$info[free, free], x$score[free])
    d <- dir(cur)
    new <- if (!is.null(d)) line_search(eng, cur, d, free, mod, r, quad)
    if (is.null(new) && cur$age > 0L) {
      # the old information gives no ascent: form it here and try again
      cur <- fresh(cur$theta)
      d <- dir(cur)
      new <- if (!is.null(d)) line_search(eng, cur, d, free, mod, r, quad)
    }
    kind <- if (em) "EM" else "Newton"
    if (is.null(new)) {
      qn <- quasi_newton(eng, cur, free, mod, r, quad, min(100L, control$maxit - sum(n)))
      new <- qn$new
      n[["quasi_Newton"]] <- n[["quasi_Newton"]] + max(qn$n, 1L)
      kind <- "QN"
    } else n[[kind]] <- n[[kind]] + 1L
    if (adaptive) {
      quad <- place_quad(eng, new$theta, mod, r, H, TRUE, warm = TRUE)
      new <- c(eval_fit(eng, new$theta, mod, r, quad, 1L), list(step = new$step))
    }
    if (new$level < 2L) {
      # the information of the last point carried along
      new$info <- cur$info; new$info_complete <- cur$info_complete
      new$age <- cur$age + 1L
    } else new$age <- 0L
    change <- new$loglik - cur$loglik
    g0 <- max(abs(cur$score[free]))
    cur <- new
    hist <- c(hist, cur$loglik)
    gmax <- max(abs(cur$score[free]))
    trace_line(control, "iter %3d  %-6s penalised loglik %.6f  change %.3g  max|score| %.3g  step %.3g%s",
               sum(n), kind, cur$loglik, change, gmax, if (is.null(cur$step)) NA else cur$step,
               if (lam_free) sprintf("  lambda %.4g", mod$lambda) else "")
    if (!is.finite(gmax) || !is.finite(change)) break
    done <- abs(change) < control$tol && gmax < control$gtol
    if (!done && !is.null(near)) {
      dist <- vapply(near, function(p) max(abs(p - cur$theta)), 0)
      if (any(dist < 0.1)) { merged <- which.min(dist); break }
    }
    stale <- cur$age > 0L
    if (stale && (done || em || kind == "QN" || is.null(cur$step) || cur$step < 1 ||
                  gmax > 0.25 * g0 || cur$age >= 4L))
      cur <- fresh(cur$theta, clusters = done)
    if (lam_free && cur$age == 0L && n[["EM"]] >= em_max &&
        (done || (abs(change) < 1e-2 && gmax < 0.1))) {
      # lambda moves where the information is fresh and the fit has
      # nearly settled at the current lambda; the fit has converged once a
      # step at the converged point leaves it in place
      lm <- lambda_move()
      mod <- lm$mod; cur <- lm$cur; bracket <- lm$bracket
      steps <- rbind(steps, cbind(lm$row, nodes = H))
      if (!lm$settled) done <- FALSE
    } else if (lam_free && done) done <- FALSE
    if (done) { converged <- TRUE; break }
    stalled <- if (kind == "QN" && abs(change) < control$tol) stalled + 1L else 0L
    if (stalled >= 2L) break
  }
  gmax <- max(abs(cur$score[free]))
  if (!is.finite(gmax)) converged <- FALSE
  if (!is.na(merged)) {
    # stopped on reaching a known point: no verdict of its own
  } else if (!converged && sum(n) >= control$maxit)
    warning(sprintf("tovald: 'maxit' (%d iterations) reached before convergence (max |score| = %.3g); increase tovald.control(maxit =)",
                    control$maxit, gmax), call. = FALSE)
  else if (!converged)
    warning(sprintf("tovald: the fit did not converge (max |score| = %.3g)", gmax), call. = FALSE)
  list(theta = cur$theta, loglik = cur$loglik, quad = quad, H = H, adaptive = adaptive,
       converged = converged, iterations = n, history = hist, r = r, score_max = gmax,
       lambda = mod$lambda, lambda_steps = steps, merged = merged, last = cur,
       time = proc.time()[["elapsed"]] - t_start)
}

# Start for a large data set: the fit to the clusters of every tenth block
# (chosen by the data alone, so it does not depend on the workers), on the
# same workers, from the default start `theta`, with lambda chosen there
# when it is to be chosen. Returns the estimates and that lambda (NULL where
# there is none).
subsample_start <- function(mod, r, H, control, eng, theta) {
  keep <- start_clusters(mod)
  if (length(keep) == mod$m) return(list(theta = theta))
  sm <- sub_model(mod, keep)
  e2 <- engine_like(eng, sm)
  on.exit(engine_close(e2))
  ctl <- control
  ctl$tol <- max(control$tol, 1e-3 * attr(keep, "blocks") / 10)
  ctl$gtol <- Inf
  ctl$trace <- FALSE
  f <- tryCatch(suppressWarnings(fit_one(sm, r, H, FALSE, ctl, theta, NULL, e2)),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) return(list(theta = theta))
  list(theta = f$theta, lambda = if (isTRUE(mod$choose_lambda)) f$lambda)
}

# The value of expr (a list) with the warnings it gives kept in $warnings
# instead of given; errors pass.
with_warnings <- function(expr) {
  w <- character(0)
  v <- withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
  if (!is.null(v)) v$warnings <- w
  v
}

# On a large data set (more than SCREEN_N subjects) the fit with the
# common table of H > COARSE_NODES nodes first runs to a loose tolerance
# with COARSE_NODES nodes (lambda steps included), where an evaluation
# costs half as much; the fit with H nodes goes on from there. NULL where
# it does not apply or fails.
COARSE_NODES <- 10L

coarse_fit <- function(mod, r, H, adaptive, control, theta0, fixed, eng, near = NULL) {
  if (!is.null(fixed) || isTRUE(adaptive) || H <= COARSE_NODES || mod$N <= SCREEN_N) return(NULL)
  ctl <- control
  ctl$tol <- max(control$tol, 1e-4)
  ctl$gtol <- max(control$gtol, 1e-2)
  ctl$trace <- FALSE
  f <- tryCatch(suppressWarnings(fit_one(mod, r, COARSE_NODES, FALSE, ctl, theta0, NULL, eng, near)),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) NULL else f
}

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

fixed_or_adaptive <- function(quad, H) {
  if (quad$adaptive) adaptive_quad(H, quad$mu, quad$s, quad$lo, quad$hi) else fixed_quad(H)
}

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

# A fit at one r with the quadrature check; with `adaptive` NULL the fit
# is refined by richer rules (refine_quad()). `near` (a list of points)
# ends the fit, returned flagged in $merged and without the check, once it
# comes within 0.1 of one of them.
# `fixed` (NULL or a logical vector over the parameters) holds parameters at
# their values in theta0; the score and information returned cover all
# parameters. The engine's workers are started here and stopped on exit.
fit_r <- function(mod, r, H, adaptive, control, theta0 = NULL, fixed = NULL, near = NULL) {
  if (!is.null(fixed) && (is.null(theta0) || length(fixed) != mod$ix$npar))
    stop("internal: 'fixed' needs theta0 and one flag per parameter", call. = FALSE)
  eng <- engine_open(mod, if (is.null(control$workers)) 1L else control$workers)
  on.exit(engine_close(eng), add = TRUE)
  # from given estimates with lambda to be chosen (the refit of the best
  # maximum of the starts), on large data the search for lambda starts from
  # the one chosen on every tenth block from those estimates
  if (!is.null(theta0) && isTRUE(mod$choose_lambda) && is.null(fixed) && !isTRUE(adaptive)) {
    sub <- subsample_start(mod, r, min(H, COARSE_NODES), control, eng, theta0)
    if (!is.null(sub$lambda)) mod$lambda <- sub$lambda
  }
  pre <- coarse_fit(mod, r, H, adaptive, control, theta0, fixed, eng, near)
  if (!is.null(pre) && !is.na(pre$merged)) return(pre)
  if (!is.null(pre)) {
    theta0 <- pre$theta
    mod$lambda <- pre$lambda
    control$em.maxit <- 0L
  }
  f <- with_warnings(fit_one(mod, r, H, isTRUE(adaptive), control, theta0, fixed, eng, near))
  if (!is.na(f$merged)) return(f)
  if (!is.null(pre)) {
    f$iterations <- f$iterations + pre$iterations
    f$time <- f$time + pre$time
  }
  f$lambda_steps <- rbind(pre$lambda_steps, f$lambda_steps)
  mod$lambda <- f$lambda
  f$quad_check <- quad_check(eng, f, mod)
  if (is.null(adaptive)) f <- refine_quad(eng, f, mod, r, H, control, fixed)
  mod$lambda <- f$lambda
  # the information formed at the last point of the fit, unless it was
  # carried from an earlier one
  last <- f$last
  if (last$age > 0L || is.null(last$clusters))
    last <- eval_fit(eng, f$theta, mod, r, f$quad, if (isTRUE(control$se)) 2L else 1L, clusters = TRUE)
  f$last <- NULL
  # the warnings of the last fit only (the earlier ones were refitted)
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f$score <- last$score
  f$score_clusters <- last$clusters
  f$info <- last$info
  f
}
