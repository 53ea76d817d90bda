# The fitting engine: E-step, M-step, marginal log-likelihood and score.
#
# `mod` (built by build_model()) holds the data twice: in the per-cluster
# lists the compiled functions take (deltaF, xF, zmat, nvec, basisF) and
# stacked over subjects (cid, X, Zs, delta, B) for the vectorised gradients
# written in R. The parameter vector has the full layout (cure intercept,
# p + q cure coefficients, p + q hazard coefficients, log sigma, K log spline
# coefficients) or, for cure = "intercept", the reduced layout (cure
# intercept only).

param_index <- function(layout, p, q, K) {
  na <- if (layout == "full") 1L + p + q else 1L
  list(alpha = seq_len(na), betax = na + seq_len(p), betaz = na + p + seq_len(q),
       logsigma = na + p + q + 1L, gamma = na + p + q + 1L + seq_len(K),
       theta2 = (na + 1L):(na + p + q + 1L + K), npar = na + p + q + 1L + K)
}

split_theta <- function(theta, mod) {
  ix <- mod$ix
  list(alpha = theta[ix$alpha], betax = theta[ix$betax], betaz = theta[ix$betaz],
       logsigma = theta[ix$logsigma], gamma = theta[ix$gamma])
}

# The amount subtracted from the log-likelihood: Cauchy term of every
# parameter before the spline block, and the smoothing penalty of the
# spline block.
penalty_value <- function(theta, mod) {
  ix <- mod$ix
  lead <- theta[seq_len(ix$logsigma)]
  g <- theta[ix$gamma]
  (if (mod$cauchy) cauchy_penalty(lead) else 0) + smooth_penalty(g, mod$lambda, mod$omega)
}

penalty_grad <- function(theta, mod) {
  ix <- mod$ix
  out <- numeric(length(theta))
  lead <- seq_len(ix$logsigma)
  if (mod$cauchy) out[lead] <- cauchy_penalty_grad(theta[lead])
  out[ix$gamma] <- smooth_penalty_grad(theta[ix$gamma], mod$lambda, mod$omega)
  out
}

# Arguments 2 to 16 of the weight functions and objectives for the clusters
# `js` with quadrature table `ghq` (all clusters when js is NULL).
routine_args <- function(mod, pars, ghq, js = NULL) {
  if (is.null(js)) {
    list(ghq, pars$betax, pars$betaz, pars$a, pars$logsigma, mod$deltaF, mod$p, mod$q,
         mod$m, mod$nvec, mod$xF, mod$zmat, pars$gamma, mod$basisF, mod$r)
  } else {
    list(ghq, pars$betax, pars$betaz, pars$a, pars$logsigma, mod$deltaF[js], mod$p, mod$q,
         length(js), mod$nvec[js], mod$xF[js], mod$zmat[js, , drop = FALSE], pars$gamma,
         mod$basisF[js], mod$r)
  }
}

estep_pars <- function(theta, mod) {
  pr <- split_theta(theta, mod)
  pr$a <- if (mod$layout == "full") pr$alpha else pr$alpha[1]
  pr
}

# E-step: node values g0b (H x m), normalising constants, conditional cure
# probabilities; plus the posterior node weights W (m x H) and U, the
# conditional cure probabilities stacked over subjects (N x H).
estep <- function(theta, mod, quad) {
  pr <- estep_pars(theta, mod)
  full <- mod$layout == "full"
  f_g <- if (full) g0bmat else g0bmatcure
  f_u <- if (full) uijq else uijqcure
  if (!quad$adaptive) {
    a <- routine_args(mod, pr, quad$ghq)
    gmat <- do.call(f_g, a)
    uF <- do.call(f_u, a)
  } else {
    gmat <- matrix(0, quad$H, mod$m)
    uF <- vector("list", mod$m)
    for (j in seq_len(mod$m)) {
      a <- routine_args(mod, pr, quad_table(quad, j), j)
      gmat[, j] <- do.call(f_g, a)
      uF[j] <- do.call(f_u, a)
    }
  }
  # the normalising constants: the weighted sums of the node values, which is
  # what the compiled normalising-constant function returns (one pass saved)
  nconst <- colSums(gmat * t(quad$weights))
  W <- t(gmat) * quad$weights / nconst
  U <- do.call(rbind, uF)
  list(theta = theta, gmat = gmat, nconst = nconst, uF = uF, W = W, U = U,
       loglik = sum(log(nconst)) - penalty_value(theta, mod))
}

# Q1: the compiled objective. It reads only the weights of the table, so
# per-cluster weights are folded into gmat and one call serves every case.
q1_value <- function(theta1, es, mod, quad, pr) {
  H <- quad$H
  ghq1 <- cbind(0, rep(1, H))
  gm <- es$gmat * t(quad$weights)
  a <- c(list(theta1), routine_args(mod, pr, ghq1), list(gm, es$nconst, es$uF, mod$cauchy))
  do.call(if (mod$layout == "full") Q1 else Q1cure, a)
}

# Gradient of Q1 in vectorised R: -sum (e - pi) w + Cauchy part.
q1_grad <- function(theta1, es, mod) {
  e <- rowSums(es$U * es$W[mod$cid, , drop = FALSE])
  if (mod$layout == "full") {
    etac <- theta1[1] + drop(mod$X %*% theta1[1L + seq_len(mod$p)]) +
      drop(mod$Zs %*% theta1[1L + mod$p + seq_len(mod$q)])
    res <- e - stats::plogis(etac)
    g <- -c(sum(res), crossprod(mod$X, res), crossprod(mod$Zs, res))
  } else {
    g <- -sum(e - stats::plogis(theta1))
  }
  if (mod$cauchy) g <- g + 2 * theta1 / (6.25 + theta1^2)
  g
}

# Q2: the compiled objective, once with the common table, or cluster by
# cluster with its own table (penalties then added once, here).
q2_value <- function(theta2, es, mod, quad, pr) {
  f <- if (mod$layout == "full") Q2 else Q2cure
  if (!quad$adaptive) {
    a <- c(list(theta2), routine_args(mod, pr, quad$ghq),
           list(es$gmat, es$nconst, es$uF, mod$lambda, mod$omega, mod$cauchy))
    return(do.call(f, a))
  }
  tot <- 0
  for (j in seq_len(mod$m)) {
    a <- c(list(theta2), routine_args(mod, pr, quad_table(quad, j), j),
           list(es$gmat[, j, drop = FALSE], es$nconst[j], es$uF[j], 0, mod$omega, FALSE))
    tot <- tot + do.call(f, a)
  }
  th <- theta2[seq_len(mod$p + mod$q + 1L)]
  g <- theta2[-seq_len(mod$p + mod$q + 1L)]
  tot + (if (mod$cauchy) sum(log(th^2 / 6.25 + 1)) else 0) +
    mod$lambda * drop(crossprod(g, mod$omega %*% g))
}

# Survival of a susceptible subject at every subject x node, and the
# derivatives of log S and log(1 - S) with respect to the linear predictor;
# S is held in [1e-11, 1 - 1e-11] as in the survival objective (derivative 0
# where a bound is active).
surv_parts <- function(eta, Lam, r) {
  Hm <- Lam * exp(eta)
  if (r == 0) {
    S <- exp(-Hm)
    dlogS <- -Hm
    dlog1mS <- Hm / expm1(Hm)
  } else {
    A <- 1 + r * Hm
    S <- A^(-1 / r)
    dlogS <- -Hm / A
    dlog1mS <- S * Hm / (A * (1 - S))
  }
  hi <- S > 0.99999999999
  lo <- S < 1e-11
  S[hi] <- 0.99999999999
  S[lo] <- 1e-11
  dlogS[hi | lo] <- 0
  dlog1mS[hi | lo] <- 0
  list(S = S, dlogS = dlogS, dlog1mS = dlog1mS)
}

# Gradient of Q2 in vectorised R, same formulas as the compiled objective.
q2_grad <- function(theta2, es, mod, quad, pr = NULL) {
  p <- mod$p; q <- mod$q; K <- mod$K
  bx <- theta2[seq_len(p)]; bz <- theta2[p + seq_len(q)]
  s <- theta2[p + q + 1L]; g <- theta2[p + q + 1L + seq_len(K)]
  eta0 <- drop(mod$X %*% bx) + drop(mod$Zs %*% bz)
  Lam <- drop(mod$B %*% exp(g))
  bn <- quad$nodes[mod$cid, , drop = FALSE]
  sp <- surv_parts(eta0 + exp(s) * bn, Lam, mod$r)
  Deta <- es$W[mod$cid, , drop = FALSE] *
    (mod$delta * sp$dlog1mS + (1 - mod$delta) * (1 - es$U) * sp$dlogS)
  gi <- rowSums(Deta)
  grad <- c(crossprod(mod$X, gi), crossprod(mod$Zs, gi), exp(s) * sum(Deta * bn),
            exp(g) * drop(crossprod(mod$B, gi / Lam)))
  grad <- -grad
  lead <- seq_len(p + q + 1L)
  if (mod$cauchy) grad[lead] <- grad[lead] + 2 * theta2[lead] / (6.25 + theta2[lead]^2)
  grad[p + q + 1L + seq_len(K)] <- grad[p + q + 1L + seq_len(K)] +
    mod$lambda * drop((mod$omega + t(mod$omega)) %*% g)
  grad
}

# Penalised marginal log-likelihood. With p = 1 it comes from the compiled
# marginal log-likelihood (one call with the common table, or one call per
# cluster with its own table and the penalties subtracted here); otherwise
# from the normalising constants of the E-step, which have no clamps (the
# marginal function holds the survival below 1 - 1e-11 and every probability
# and quadrature sum above 1e-30; at ordinary values both agree).
marginal_loglik <- function(theta, mod, quad) {
  if (mod$p == 1L) {
    f <- if (mod$layout == "full") Loglikelihood else Loglikelihoodcure
    if (!quad$adaptive)
      return(f(theta, quad$ghq, mod$deltaF, mod$xF1, mod$zmat, mod$m, mod$nvec, mod$r,
               mod$basisF, 1L, mod$q, mod$lambda, mod$omega, mod$cauchy))
    tot <- 0
    for (j in seq_len(mod$m))
      tot <- tot + f(theta, quad_table(quad, j), mod$deltaF[j], mod$xF1[j],
                     mod$zmat[j, , drop = FALSE], 1L, mod$nvec[j], mod$r, mod$basisF[j],
                     1L, mod$q, 0, mod$omega, FALSE)
    return(tot - penalty_value(theta, mod))
  }
  pr <- estep_pars(theta, mod)
  f <- if (mod$layout == "full") NormalConstant else NormalConstantcure
  if (!quad$adaptive) {
    nc <- drop(do.call(f, routine_args(mod, pr, quad$ghq)))
  } else {
    nc <- vapply(seq_len(mod$m), function(j)
      drop(do.call(f, routine_args(mod, pr, quad_table(quad, j), j))), 0)
  }
  sum(log(nc)) - penalty_value(theta, mod)
}

# Marginal score by Fisher's identity: minus the gradients of Q1 and Q2 at
# the parameters of their own E-step.
score_fisher <- function(theta, mod, quad, es = NULL) {
  if (is.null(es)) es <- estep(theta, mod, quad)
  ix <- mod$ix
  g <- numeric(length(theta))
  g[ix$alpha] <- -q1_grad(theta[ix$alpha], es, mod)
  g[ix$theta2] <- -q2_grad(theta[ix$theta2], es, mod, quad)
  attr(g, "estep") <- es
  g
}

# Marginal score from the compiled cluster score: for every cluster the
# posterior-weighted sum over its nodes of the score at the node (nodes of
# posterior weight below `thr` skipped), minus the penalty gradient. Also
# returns the per-cluster scores (m x npar).
score_compiled <- function(theta, mod, quad, es = NULL, thr = 1e-12) {
  if (is.null(es)) es <- estep(theta, mod, quad)
  f <- if (mod$layout == "full") firstderiv_i else firstderiv_icure
  np <- length(theta)
  per <- matrix(0, mod$m, np)
  for (j in seq_len(mod$m)) {
    w <- es$W[j, ]
    act <- which(w > thr)
    if (!length(act)) next
    nj <- as.integer(mod$nvec[j])
    dj <- mod$deltaF[[j]]; xj <- mod$xF[[j]]; zj <- mod$zmat[j, ]; bj <- mod$basisF[[j]]
    G <- vapply(act, function(k) drop(f(theta, quad$nodes[j, k], dj, xj, zj, nj, mod$r, bj,
                                         mod$p, mod$q)), numeric(np))
    per[j, ] <- drop(G %*% w[act])
  }
  list(score = colSums(per) - penalty_grad(theta, mod), clusters = per)
}
