# Log-space evaluation of the clusters: the subject log-likelihood at every
# subject x node and its derivatives, the cluster log integrals by
# log-sum-exp, the posterior node weights, the marginal score and the
# observed information, one block of clusters at a time.
#
# A subject's log-likelihood depends on two scalars: the cure linear
# predictor c and u = log Lambda0(t) + eta + sigma b, the log cumulative
# hazard of a susceptible subject at effect b. With pi = cure_prob(c) and
# S the survival of a susceptible subject,
#   event:    l = log(1 - pi) + log(1 - S)
#   no event: l = log(pi + (1 - pi) S)
# S is held below SURV_MAX. Derivatives in c and u (a = d log S / du, a' = da / du; w the conditional
# probability that a subject without event is susceptible; q = S / (1 - S)):
#   event:    l_c = -pi, l_cc = -pi (1 - pi), l_cu = 0,
#             l_u = -a q, l_uu = -a' q - (a q)^2 - a^2 q
#   no event: l_c = 1 - w - pi, l_cc = w (1 - w) - pi (1 - pi),
#             l_cu = -a w (1 - w), l_u = a w, l_uu = a' w + a^2 w (1 - w)
#
# A block holds whole clusters, its subjects in two parts (events and no
# events), each with the local cluster index cid, the clusters present ucl,
# and its design rows: Dc (cure linear predictor, parameters ic), Dh (hazard
# covariates, parameters ib) and B (spline basis, parameters gamma_cols);
# Dv = (Dh, V) holds the derivatives of u in the parameters iv = (ib,
# gamma_cols), V the spline part.

# Parameters in the form the evaluations use.
theta_parts <- function(theta, mod, r) {
  ix <- mod$ix
  list(theta = theta, sigma = exp(theta[ix$logsigma]), eg = exp(theta[ix$gamma]), r = r)
}

# Per-subject quantities of a part that do not depend on the node.
part_at <- function(pt, tp) {
  cc <- drop(pt$Dc %*% tp$theta[pt$ic])
  Lam <- drop(pt$B %*% tp$eg)
  V <- pt$B * rep(tp$eg, each = pt$n) / Lam
  c(pt, list(pi = cure_prob(cc), lp = log_cure_prob(cc), lq = log_susceptible_prob(cc),
             Lam = Lam, u0 = log(Lam) + drop(pt$Dh %*% tp$theta[pt$ib]), V = V,
             Dv = cbind(pt$Dh, V)))
}

# Subject log-likelihood (n x H) at the nodes bn (n x H) and, with deriv
# 1 or 2, its derivatives in c and u.
subject_terms <- function(pp, tp, bn, deriv = 0L) {
  U <- pp$u0 + tp$sigma * bn
  U[U > LOG_HAZARD_BOUND] <- LOG_HAZARD_BOUND
  U[U < -LOG_HAZARD_BOUND] <- -LOG_HAZARD_BOUND
  H <- exp(U)
  r <- tp$r
  logS <- log_surv_susceptible(H, r)
  # the survival is held below SURV_MAX, as in the compiled marginal
  # log-likelihood (its derivatives are 0 where the bound holds)
  top <- logS > log(SURV_MAX)
  logS[top] <- log(SURV_MAX)
  dS <- function(d) { d[top] <- 0; d }
  out <- list()
  if (pp$event) {
    em <- -expm1(logS)
    out$l <- pp$lq + log(em)
    if (deriv >= 1L) {
      a <- dS(if (r > 0) -H / (1 + r * H) else -H)
      qq <- exp(logS) / em
      out$lc <- -pp$pi
      out$lu <- -a * qq
      if (deriv >= 2L) {
        ap <- if (r > 0) dS(-H / (1 + r * H)^2) else a
        out$lcc <- -pp$pi * (1 - pp$pi)
        out$lcu <- 0
        out$luu <- -ap * qq - out$lu^2 - a^2 * qq
      }
    }
  } else {
    ls <- pp$lq + logS
    mx <- pmax(ls, pp$lp)
    out$l <- mx + log1p(exp(-abs(ls - pp$lp)))
    if (deriv >= 1L) {
      a <- dS(if (r > 0) -H / (1 + r * H) else -H)
      w <- exp(ls - out$l)
      out$lc <- 1 - w - pp$pi
      out$lu <- a * w
      if (deriv >= 2L) {
        ap <- if (r > 0) dS(-H / (1 + r * H)^2) else a
        w1 <- w * (1 - w)
        out$lcc <- w1 - pp$pi * (1 - pp$pi)
        out$lcu <- -a * w1
        out$luu <- ap * w + a^2 * w1
      }
    }
  }
  out
}

# Row sums of x (n x k) by cluster into the block's m rows.
by_cluster <- function(x, pt, m) {
  out <- matrix(0, m, NCOL(x))
  out[pt$ucl, ] <- rowsum(x, pt$cid, reorder = TRUE)
  out
}

# Row-wise log-sum-exp of a matrix.
row_lse <- function(L) {
  mx <- L[, 1]
  for (k in seq_len(ncol(L))[-1]) mx <- pmax(mx, L[, k])
  mx[!is.finite(mx)] <- 0
  mx + log(rowSums(exp(L - mx)))
}

# One block at parameters tp with rule quad: cluster log integrals (ll),
# and with level >= 1 the marginal score (score) and, when `clusters`,
# the per-cluster scores (clusters); with level 2 also the Hessian of the unpenalised marginal
# log-likelihood (hess) and its complete-data part (hess_complete).
block_eval <- function(blk, tp, quad, level = 0L, npar, clusters = FALSE) {
  tab <- quad_log_table(quad, if (quad$adaptive) blk$clusters, blk$m)
  parts <- lapply(blk$parts, function(pt) if (pt$n) part_at(pt, tp))
  L <- tab$logw
  if (level == 0L) {
    # the log integrals alone: nodes in chunks of 20, so that a rule with
    # many nodes needs no more memory than one with 20
    for (ks in split(seq_len(quad$H), (seq_len(quad$H) - 1L) %/% 20L))
      for (pp in parts) {
        if (is.null(pp)) next
        st <- subject_terms(pp, tp, tab$b[pp$cid, ks, drop = FALSE], 0L)
        L[, ks] <- L[, ks] + by_cluster(st$l, pp, blk$m)
      }
    return(list(ll = row_lse(L)))
  }
  terms <- vector("list", 2L)
  for (i in 1:2) {
    pp <- parts[[i]]
    if (is.null(pp)) next
    bn <- tab$b[pp$cid, , drop = FALSE]
    st <- subject_terms(pp, tp, bn, if (level >= 2L) 2L else level)
    L <- L + by_cluster(st$l, pp, blk$m)
    st$l <- NULL
    st$bn <- bn
    terms[[i]] <- st
  }
  ll <- row_lse(L)
  out <- list(ll = ll)
  W <- exp(L - ll)
  S <- matrix(0, blk$m, npar)
  Hc <- matrix(0, npar, npar)
  es <- blk$parts[[1]]$logsigma_col
  for (i in 1:2) {
    pp <- parts[[i]]
    if (is.null(pp)) next
    st <- terms[[i]]
    ic <- pp$ic; iv <- pp$iv
    Wi <- W[pp$cid, , drop = FALSE]
    ec <- rowSums(Wi * st$lc)
    eu <- rowSums(Wi * st$lu)
    eub <- rowSums(Wi * st$lu * st$bn)
    Dc <- pp$Dc; Dv <- pp$Dv; V <- pp$V
    S[pp$ucl, c(ic, iv, es)] <- S[pp$ucl, c(ic, iv, es)] +
      rowsum(cbind(ec * Dc, eu * Dv, tp$sigma * eub), pp$cid, reorder = TRUE)
    if (level < 2L) next
    # complete-data part: posterior-weighted Hessians of the subject terms
    h <- matrix(0, npar, npar)
    acc <- if (pp$event) st$lcc else rowSums(Wi * st$lcc)
    auu0 <- rowSums(Wi * st$luu)
    auu1 <- rowSums(Wi * st$luu * st$bn)
    auu2 <- sum(Wi * st$luu * st$bn^2)
    h[ic, ic] <- crossprod(Dc, acc * Dc)
    h[iv, iv] <- crossprod(Dv, auu0 * Dv)
    if (!pp$event) {
      acu0 <- rowSums(Wi * st$lcu)
      acu1 <- rowSums(Wi * st$lcu * st$bn)
      x <- crossprod(Dc, acu0 * Dv)
      h[ic, iv] <- h[ic, iv] + x
      h[iv, ic] <- h[iv, ic] + t(x)
      v <- tp$sigma * colSums(acu1 * Dc)
      h[ic, es] <- h[ic, es] + v; h[es, ic] <- h[es, ic] + v
    }
    v <- tp$sigma * colSums(auu1 * Dv)
    h[iv, es] <- h[iv, es] + v; h[es, iv] <- h[es, iv] + v
    h[es, es] <- h[es, es] + tp$sigma^2 * auu2 + tp$sigma * sum(eub)
    gc <- pp$gamma_cols
    h[gc, gc] <- h[gc, gc] + diag(colSums(eu * V), length(gc)) - crossprod(V, eu * V)
    Hc <- Hc + h
  }
  out$score <- colSums(S)
  if (clusters) out$clusters <- S
  if (level < 2L) return(out)
  out$hess_complete <- Hc
  out$hess <- Hc + node_score_products(blk, parts, terms, W, tp, npar, quad$H) - crossprod(S)
  out
}

# Sum over the block's clusters j and nodes k of W_jk G_jk G_jk', G_jk the
# complete-data score of cluster j at node k (sum over its subjects of
# l_c dc/dtheta + l_u du/dtheta). One node at a time: the subjects' rows
# (l_c Dc, l_u Dv, sigma l_u b) summed by cluster (m x npar), weighted by
# sqrt(W_jk), and their cross-product added; nothing larger than a
# subjects x parameters matrix is formed.
node_score_products <- function(blk, parts, terms, W, tp, npar, H) {
  out <- matrix(0, npar, npar)
  use <- which(!vapply(parts, is.null, NA))
  Gc <- lapply(seq_along(parts), function(i) {
    pp <- parts[[i]]
    if (!is.null(pp) && pp$event) rowsum(terms[[i]]$lc * pp$Dc, pp$cid, reorder = TRUE)
  })
  for (k in seq_len(H)) {
    G <- matrix(0, blk$m, npar)
    for (i in use) {
      pp <- parts[[i]]
      st <- terms[[i]]
      lu <- st$lu[, k]
      cols <- c(pp$iv, pp$logsigma_col)
      G[pp$ucl, cols] <- G[pp$ucl, cols] +
        rowsum(cbind(lu * pp$Dv, tp$sigma * lu * st$bn[, k]), pp$cid, reorder = TRUE)
      # subjects with an event: l_c does not depend on the node
      G[pp$ucl, pp$ic] <- G[pp$ucl, pp$ic] +
        (if (pp$event) Gc[[i]] else rowsum(st$lc[, k] * pp$Dc, pp$cid, reorder = TRUE))
    }
    out <- out + crossprod(sqrt(W[, k]) * G)
  }
  out
}

# Log integrand of every cluster at one standardised effect per cluster
# (vector b of length m): cluster log-likelihood at b plus log phi(b).
cluster_logf <- function(theta, mod, b) {
  mod <- with_blocks(mod)
  tp <- theta_parts(theta, mod, mod$r)
  out <- numeric(mod$m)
  for (blk in mod$blocks) {
    f <- numeric(blk$m)
    for (pt in blk$parts) {
      if (!pt$n) next
      pp <- part_at(pt, tp)
      st <- subject_terms(pp, tp, matrix(b[blk$clusters][pt$cid], pt$n, 1L), 0L)
      f[pt$ucl] <- f[pt$ucl] + rowsum(st$l[, 1], pt$cid)[, 1]
    }
    out[blk$clusters] <- f
  }
  out + stats::dnorm(b, log = TRUE)
}
