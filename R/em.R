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
  res <- engine_run(eng, "eval", theta_parts(theta, mod, r), quad, level, clusters)
  ll <- 0
  for (x in res) ll <- ll + sum(x$ll)
  out <- list(theta = theta, loglik = if (is.finite(ll)) ll - penalty_value(theta, mod) else -Inf,
              level = level)
  if (level < 1L) return(out)
  sc <- numeric(mod$ix$npar)
  for (x in res) sc <- sc + x$score
  out$score <- sc - penalty_grad(theta, mod)
  if (clusters) out$clusters <- do.call(rbind, lapply(res, `[[`, "clusters"))
  if (level < 2L) return(out)
  h <- hc <- 0
  for (x in res) { h <- h + x$hess; hc <- hc + x$hess_complete }
  ph <- penalty_hess(theta, mod)
  out$info <- ph - h
  out$info_complete <- ph - hc
  out
}

# Quadrature rule at theta: the common table, or tables at every cluster's
# posterior mode (warm: from the modes the workers last found).
place_quad <- function(eng, theta, mod, r, H, adaptive, warm = FALSE) {
  if (!adaptive) return(fixed_quad(H))
  res <- engine_run(eng, "modes", theta_parts(theta, mod, r), list(adaptive = TRUE, warm = warm))
  pick <- function(nm) unlist(lapply(res, `[[`, nm))
  adaptive_quad(H, pick("mu"), pick("s"), pick("lo"), pick("hi"))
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

# Backtracking line search from cur along d (free parameters): the full
# step is evaluated with the information (a Newton step is usually taken
# whole), shorter ones with the log-likelihood only. Returns the new point
# at level 2, or NULL when no step increases the log-likelihood.
line_search <- function(eng, cur, d, free, mod, r, quad) {
  slope <- sum(cur$score[free] * d)
  mx <- max(abs(d))
  fac <- if (mx > 5) 5 / mx else 1
  for (h in 1:30) {
    th <- cur$theta
    th[free] <- th[free] + fac * d
    new <- eval_fit(eng, th, mod, r, quad, if (h == 1L) 2L else 0L)
    if (is.finite(new$loglik) && new$loglik >= cur$loglik + 1e-4 * fac * slope &&
        new$loglik >= cur$loglik - 1e-12 * abs(cur$loglik)) {
      if (new$level < 2L) new <- eval_fit(eng, th, mod, r, quad, 2L)
      new$step <- fac
      if (all(is.finite(new$score)) && all(is.finite(new$info))) return(new)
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
# steps. Adaptive nodes are re-placed after every step.
fit_one <- function(mod, r, H, adaptive, control, theta0 = NULL, fixed = NULL, eng) {
  t_start <- proc.time()[["elapsed"]]
  theta <- if (is.null(theta0)) start_values(mod) else theta0
  em_max <- control$em.maxit
  if (is.null(theta0) && is.null(fixed) && !adaptive) {
    th1 <- subsample_start(mod, r, H, control, eng, theta)
    # from the fit to a part of the data, Newton steps at once
    if (!identical(th1, theta)) em_max <- 0L
    theta <- th1
  }
  free <- if (is.null(fixed)) rep(TRUE, length(theta)) else !fixed
  quad <- place_quad(eng, theta, mod, r, H, adaptive)
  cur <- eval_fit(eng, theta, mod, r, quad, 2L)
  if (!is.finite(cur$loglik) || any(!is.finite(cur$score)))
    stop("tovald: the log-likelihood is not finite at the start values; give other start values",
         call. = FALSE)
  n <- c(EM = 0L, quasi_Newton = 0L, Newton = 0L)
  hist <- cur$loglik
  converged <- FALSE
  stalled <- 0L
  while (sum(n) < control$maxit) {
    em <- n[["EM"]] < em_max
    d <- solve_pd(if (em) cur$info_complete[free, free] else cur$info[free, free], cur$score[free])
    new <- if (!is.null(d)) line_search(eng, cur, d, free, mod, r, quad)
    kind <- if (em) "EM" else "Newton"
    if (is.null(new)) {
      qn <- quasi_newton(eng, cur, free, mod, r, quad, min(100L, control$maxit - sum(n)))
      new <- qn$new
      n[["quasi_Newton"]] <- n[["quasi_Newton"]] + max(qn$n, 1L)
      kind <- "QN"
    } else n[[kind]] <- n[[kind]] + 1L
    if (adaptive) {
      quad <- place_quad(eng, new$theta, mod, r, H, TRUE, warm = TRUE)
      new <- eval_fit(eng, new$theta, mod, r, quad, 2L)
    }
    change <- new$loglik - cur$loglik
    cur <- new
    hist <- c(hist, cur$loglik)
    gmax <- max(abs(cur$score[free]))
    trace_line(control, "iter %3d  %-6s penalised loglik %.6f  change %.3g  max|score| %.3g  step %.3g",
               sum(n), kind, cur$loglik, change, gmax, if (is.null(cur$step)) NA else cur$step)
    if (abs(change) < control$tol && gmax < control$gtol) { converged <- TRUE; break }
    stalled <- if (kind == "QN" && abs(change) < control$tol) stalled + 1L else 0L
    if (stalled >= 2L) break
  }
  gmax <- max(abs(cur$score[free]))
  if (!converged && sum(n) >= control$maxit)
    warning(sprintf("tovald: 'maxit' (%d iterations) reached before convergence (max |score| = %.3g); increase tovald.control(maxit =)",
                    control$maxit, gmax), call. = FALSE)
  else if (!converged)
    warning(sprintf("tovald: the fit did not converge (max |score| = %.3g)", gmax), call. = FALSE)
  list(theta = cur$theta, loglik = cur$loglik, quad = quad, H = H, adaptive = adaptive,
       converged = converged, iterations = n, history = hist, r = r, score_max = gmax,
       last = cur, time = proc.time()[["elapsed"]] - t_start)
}

# Start for a large data set: the fit to every tenth block of clusters
# (chosen by the data alone, so it does not depend on the workers), run on
# the workers that hold those blocks, from the default start `theta`.
subsample_start <- function(mod, r, H, control, eng, theta) {
  nb <- length(mod$blocks)
  if (nb < 20L) return(theta)
  eng$only <- seq(1L, nb, by = 10L)
  on.exit(eng$only <- NULL)
  ctl <- control
  ctl$tol <- max(control$tol, 1e-3 * length(eng$only) / 10)
  ctl$gtol <- Inf
  ctl$trace <- FALSE
  f <- tryCatch(suppressWarnings(fit_one(mod, r, H, FALSE, ctl, theta, NULL, eng)),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) theta else f$theta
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

quad_check <- function(eng, fit, mod) {
  Href <- quad_check_nodes(fit$H)
  ll2 <- eval_fit(eng, fit$theta, mod, fit$r, fixed_or_adaptive(fit$quad, Href))$loglik
  err <- abs(ll2 - fit$loglik)
  if (!is.finite(err)) Inf else err
}

fixed_or_adaptive <- function(quad, H) {
  if (quad$adaptive) adaptive_quad(H, quad$mu, quad$s, quad$lo, quad$hi) else fixed_quad(H)
}

# A fit at one r with the quadrature check. With `adaptive` NULL, while the
# check exceeds QUAD_TARGET the fit is repeated from its estimates with richer
# rules: the common table with twice the nodes (when it missed by less than
# 0.1), then adaptive rules with at least 40 nodes, doubled up to 200.
# `fixed` (NULL or a logical vector over the parameters) holds parameters at
# their values in theta0; the score and information returned cover all
# parameters. The engine's workers are started here and stopped on exit.
fit_r <- function(mod, r, H, adaptive, control, theta0 = NULL, fixed = NULL) {
  if (!is.null(fixed) && (is.null(theta0) || length(fixed) != mod$ix$npar))
    stop("internal: 'fixed' needs theta0 and one flag per parameter", call. = FALSE)
  eng <- engine_open(mod, if (is.null(control$workers)) 1L else control$workers)
  on.exit(engine_close(eng), add = TRUE)
  f <- fit_one(mod, r, H, isTRUE(adaptive), control, theta0, fixed, eng)
  qc <- quad_check(eng, f, mod)
  if (is.null(adaptive)) {
    ctl <- control
    ctl$em.maxit <- 0L
    while (qc > QUAD_TARGET && (f$H < 200L || !f$adaptive)) {
      ada <- f$adaptive || qc >= 0.1 || 2L * f$H > 200L
      H1 <- if (!ada) 2L * f$H else if (!f$adaptive) max(2L * H, 40L) else min(2L * f$H, 200L)
      if (ada) H1 <- min(H1, 200L)
      trace_line(control, "-- quadrature with %d%s nodes misses by %.3g: refitting with %d%s nodes",
                 f$H, if (f$adaptive) " adaptive" else "", qc, H1, if (ada) " adaptive" else "")
      f0 <- f
      f <- fit_one(mod, r, H1, ada, ctl, f$theta, fixed, eng)
      f$iterations <- f$iterations + f0$iterations
      f$time <- f$time + f0$time
      qc <- quad_check(eng, f, mod)
    }
  }
  last <- eval_fit(eng, f$theta, mod, r, f$quad, if (isTRUE(control$se)) 2L else 1L, clusters = TRUE)
  f$last <- NULL
  f$quad_check <- qc
  f$score <- last$score
  f$score_clusters <- last$clusters
  f$info <- last$info
  f$quad <- quad_nodes(f$quad, mod$m)
  f
}
