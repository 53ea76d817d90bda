# The fitting driver: start values, EM phase, quasi-Newton phase, adaptive
# quadrature, standard errors and the quadrature check.

# Start: a cure-free complementary log-log binomial fit on the covariates and
# log time (a Weibull proportional-hazards model without cure) gives the
# hazard coefficients and a baseline; the cure intercept comes from the share
# of subjects without event among those observed latest.
start_values <- function(mod) {
  tt <- mod$time
  d <- mod$delta
  M <- cbind(1, mod$X, mod$Zs, log(tt))
  g <- tryCatch(suppressWarnings(stats::glm.fit(M, d, family = stats::binomial("cloglog"))$coefficients),
                error = function(e) NULL)
  pq <- mod$p + mod$q
  if (is.null(g) || any(!is.finite(g)) || g[length(g)] <= 0) g <- c(log(-log(1 - max(mean(d), 0.05))), rep(0, pq), 1)
  b <- pmin(pmax(g[1L + seq_len(pq)], -3), 3)
  late <- tt >= stats::quantile(tt, 0.75)
  pi0 <- min(max(0.8 * mean(1 - d[late]), 0.05), 0.9)
  # baseline of the susceptibles: scale the cure-free one up for the cure share
  target <- exp(g[1]) * tt^g[length(g)] / (1 - pi0)
  cf <- tryCatch(stats::lm.fit(mod$B, target)$coefficients, error = function(e) rep(mean(target), mod$K))
  cf[!is.finite(cf)] <- 0
  cf <- pmax(cf, 0.02 * max(mean(target), 1e-3))
  th <- numeric(mod$ix$npar)
  th[mod$ix$alpha[1]] <- stats::qlogis(pi0)
  th[c(mod$ix$betax, mod$ix$betaz)] <- b
  th[mod$ix$logsigma] <- log(0.5)
  th[mod$ix$gamma] <- log(cf)
  th
}

# Log of the cluster integrand (log-likelihood at standardised effect b plus
# log phi(b)), vectorised over clusters (one b per cluster); used to place
# the adaptive nodes.
cluster_logf <- function(theta, mod, b) {
  pr <- split_theta(theta, mod)
  etac <- if (mod$layout == "full")
    pr$alpha[1] + drop(mod$X %*% pr$alpha[1L + seq_len(mod$p)]) +
      drop(mod$Zs %*% pr$alpha[1L + mod$p + seq_len(mod$q)]) else rep(pr$alpha[1], mod$N)
  pi_ <- stats::plogis(etac)
  eta <- drop(mod$X %*% pr$betax) + drop(mod$Zs %*% pr$betaz) + exp(pr$logsigma) * b[mod$cid]
  Hm <- drop(mod$B %*% exp(pr$gamma)) * exp(eta)
  S <- if (mod$r > 0) (1 + mod$r * Hm)^(-1 / mod$r) else exp(-Hm)
  S <- pmin(S, 0.99999999999)
  li <- mod$delta * (log1p(-pi_) + log1p(-S)) +
    (1 - mod$delta) * log(pmax(pi_ + (1 - pi_) * S, 1e-30))
  drop(rowsum(li, mod$cid, reorder = FALSE)) + stats::dnorm(b, log = TRUE)
}

# Posterior mode and curvature of every cluster's random effect (Newton
# iterations with difference quotients, vectorised over clusters).
cluster_modes <- function(theta, mod, start = NULL) {
  b <- if (is.null(start)) numeric(mod$m) else start
  h <- 1e-3
  for (it in 1:30) {
    f0 <- cluster_logf(theta, mod, b)
    fp <- cluster_logf(theta, mod, b + h)
    fm <- cluster_logf(theta, mod, b - h)
    d1 <- (fp - fm) / (2 * h)
    d2 <- (fp - 2 * f0 + fm) / h^2
    step <- ifelse(d2 < 0, -d1 / d2, sign(d1) * 0.5)
    step <- pmax(pmin(step, 1), -1)
    b <- b + step
    if (max(abs(step)) < 1e-6) break
  }
  f0 <- cluster_logf(theta, mod, b)
  d2 <- (cluster_logf(theta, mod, b + h) - 2 * f0 + cluster_logf(theta, mod, b - h)) / h^2
  s <- ifelse(is.finite(d2) & d2 < 0, 1 / sqrt(-d2), 1)
  list(mu = b, s = s)
}

make_quad <- function(theta, mod, H, adaptive, prev = NULL) {
  if (!adaptive) return(fixed_quad(H, mod$m))
  md <- cluster_modes(theta, mod, if (!is.null(prev) && isTRUE(prev$adaptive)) prev$mu else NULL)
  adaptive_quad(H, md$mu, md$s)
}

# Symmetrised numerical Jacobian of the score: forward differences from the
# score at theta (step 1e-5 relative), or central ones.
score_jacobian <- function(theta, mod, quad, central = FALSE) {
  np <- length(theta)
  J <- matrix(0, np, np)
  s0 <- if (!central) as.numeric(score_fisher(theta, mod, quad))
  for (i in seq_len(np)) {
    h <- (if (central) 1e-4 else 1e-5) * max(1, abs(theta[i]))
    tp <- theta; tp[i] <- tp[i] + h
    sp <- as.numeric(score_fisher(tp, mod, quad))
    if (central) {
      tm <- theta; tm[i] <- tm[i] - h
      J[, i] <- (sp - as.numeric(score_fisher(tm, mod, quad))) / (2 * h)
    } else J[, i] <- (sp - s0) / h
  }
  (J + t(J)) / 2
}

trace_line <- function(control, fmt, ...) if (control$trace) cat(sprintf(fmt, ...), "\n", sep = "")

# One fit at one value of r.
fit_one <- function(mod, r, H, adaptive, control, theta0 = NULL) {
  t_start <- proc.time()[["elapsed"]]
  mod$r <- r
  theta <- if (is.null(theta0)) start_values(mod) else theta0
  ada <- isTRUE(adaptive)
  quad <- make_quad(theta, mod, H, ada)
  ix <- mod$ix
  hist <- numeric(0)
  it <- 0L
  n_em <- 0L; n_qn <- 0L
  # ---- EM phase
  em_step <- function(theta, quad) {
    es <- estep(theta, mod, quad)
    pr <- estep_pars(theta, mod)
    o1 <- stats::optim(theta[ix$alpha], q1_value, function(t1, es, mod, quad, pr) q1_grad(t1, es, mod),
                       es = es, mod = mod, quad = quad, pr = pr, method = "BFGS",
                       control = list(maxit = 25))
    o2 <- stats::optim(theta[ix$theta2], q2_value, q2_grad, es = es, mod = mod, quad = quad, pr = pr,
                       method = "BFGS", control = list(maxit = 15))
    th <- theta
    th[ix$alpha] <- o1$par
    th[ix$theta2] <- o2$par
    list(theta = th, loglik = es$loglik)
  }
  ll_prev <- -Inf
  for (k in seq_len(control$em.maxit)) {
    if (it >= control$maxit) break
    if (ada) quad <- make_quad(theta, mod, H, TRUE, quad)
    st <- em_step(theta, quad)
    it <- it + 1L; n_em <- n_em + 1L
    hist <- c(hist, st$loglik)
    trace_line(control, "iter %3d  EM  penalised loglik %.6f  change %.3g", it, st$loglik, st$loglik - ll_prev)
    done <- is.finite(ll_prev) && abs(st$loglik - ll_prev) < control$em.tol
    ll_prev <- st$loglik
    theta <- st$theta
    if (done) break
  }
  # ---- quasi-Newton phase on the penalised marginal log-likelihood
  converged <- FALSE
  ll <- marginal_loglik(theta, mod, quad)
  rounds <- 0L
  g <- NA_real_
  repeat {
    rounds <- rounds + 1L
    left <- control$maxit - it
    if (left <= 0L) break
    n0 <- n_qn
    fn <- function(th) {
      v <- -marginal_loglik(th, mod, quad)
      if (!is.finite(v)) 1e300 else v
    }
    gr <- function(th) {
      g <- -as.numeric(score_fisher(th, mod, quad))
      g[!is.finite(g)] <- 0
      n_qn <<- n_qn + 1L
      trace_line(control, "iter %3d  QN  penalised loglik %.6f  max|score| %.3g", it + n_qn - n0,
                 -fn(th), max(abs(g)))
      g
    }
    opt <- stats::optim(theta, fn, gr, method = "BFGS",
                        control = list(maxit = left, reltol = 1e-13))
    it <- it + (n_qn - n0)
    theta_new <- opt$par
    if (ada) quad <- make_quad(theta_new, mod, H, TRUE, quad)
    ll_new <- marginal_loglik(theta_new, mod, quad)
    g <- as.numeric(score_fisher(theta_new, mod, quad))
    # Newton polish with the numerical information
    for (nt in 1:5) {
      if (max(abs(g)) < control$gtol) break
      J <- score_jacobian(theta_new, mod, quad)
      stp <- tryCatch(solve(-J, g), error = function(e) NULL)
      if (is.null(stp)) break
      fac <- 1
      ok <- FALSE
      for (h in 1:10) {
        cand <- theta_new + fac * stp
        llc <- marginal_loglik(cand, mod, quad)
        if (is.finite(llc) && llc >= ll_new - 1e-10) { ok <- TRUE; break }
        fac <- fac / 2
      }
      if (!ok) break
      theta_new <- cand; ll_new <- llc
      g <- as.numeric(score_fisher(theta_new, mod, quad))
      it <- it + 1L; n_qn <- n_qn + 1L
      trace_line(control, "iter %3d  NR  penalised loglik %.6f  max|score| %.3g", it, ll_new, max(abs(g)))
    }
    change <- ll_new - ll
    theta <- theta_new
    ll <- ll_new
    hist <- c(hist, ll)
    if (abs(change) < control$tol && max(abs(g)) < control$gtol) { converged <- TRUE; break }
    if (max(abs(g)) < control$gtol && rounds > 1L) { converged <- TRUE; break }
    if (rounds >= 5L) break
  }
  if (anyNA(g)) g <- as.numeric(score_fisher(theta, mod, quad))
  if (!converged && it >= control$maxit)
    warning(sprintf("tovald: 'maxit' (%d iterations) reached before convergence (max |score| = %.3g); increase tovald.control(maxit =)",
                    control$maxit, max(abs(g))), call. = FALSE)
  else if (!converged)
    warning(sprintf("tovald: the fit did not converge (max |score| = %.3g)", max(abs(g))), call. = FALSE)
  list(theta = theta, loglik = ll, quad = quad, H = H, adaptive = ada, converged = converged,
       iterations = c(EM = n_em, quasi_Newton = n_qn), history = hist, r = r,
       score_max = max(abs(g)), time = proc.time()[["elapsed"]] - t_start)
}

# Quadrature check: change of the marginal log-likelihood from H to 2H nodes
# (same kind of table).
quad_check <- function(theta, mod, fit) {
  q2 <- make_quad(theta, mod, 2L * fit$H, fit$adaptive, fit$quad)
  ll2 <- marginal_loglik(theta, mod, q2)
  abs(ll2 - fit$loglik)
}

# A fit at one r, with the quadrature check, switching to adaptive
# quadrature when `adaptive` is NULL and the fixed table is not accurate.
fit_r <- function(mod, r, H, adaptive, control, theta0 = NULL) {
  f <- fit_one(mod, r, H, isTRUE(adaptive), control, theta0)
  mod$r <- r
  qc <- quad_check(f$theta, mod, f)
  if (is.null(adaptive) && qc > 1e-3) {
    # adaptive quadrature, with twice (then four times) the nodes while the
    # check still fails
    ctl <- control
    ctl$em.maxit <- 0L
    H1 <- H
    repeat {
      trace_line(control, "-- quadrature with %d%s nodes misses by %.3g: refitting with %d adaptive nodes",
                 f$H, if (f$adaptive) " adaptive" else "", qc, H1)
      f0 <- f
      f <- fit_one(mod, r, H1, TRUE, ctl, f$theta)
      f$iterations <- f$iterations + f0$iterations
      f$time <- f$time + f0$time
      qc <- quad_check(f$theta, mod, f)
      if (qc <= 1e-3 || H1 >= 4L * H) break
      H1 <- 2L * H1
    }
  }
  f$quad_check <- qc
  f
}
