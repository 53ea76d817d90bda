# Quadrature over the standardised cluster effect b ~ N(0, 1): the common
# Gauss-Hermite table and tables placed at each cluster's posterior mode.
#
# Every rule is held in log space: the marginal likelihood of cluster j is
# sum_k exp(logw_jk + l_j(b_jk)), l_j the cluster log-likelihood at effect
# b_jk; the normal density of b is part of logw. A quadrature object holds
#   adaptive, H      kind and number of nodes;
#   x, logw0         (common table) the Gauss-Hermite nodes and log weights
#                    (weight exp(-x^2)); the nodes of b are x, with weights
#                    w exp(x^2) phi(x), the table of the compiled routines;
#   mu, s, lo, hi    (adaptive) every cluster's posterior mode, scale and the
#                    range its nodes cover (see adaptive_quad());
#   nodes, weights   m x H node and weight matrices (weights = exp(logw)),
#                    made by quad_nodes() only where a caller wants them.

# Nodes and log weights of the H-point Gauss-Hermite rule. The log weights
# come from the Christoffel function of the orthonormal Hermite polynomials
# (w_k = 1 / sum_j p_j(x_k)^2), with the recurrence rescaled as it grows,
# so that the weights of the outermost of 200 nodes (below 1e-300) are
# exact in log space.
gh_table <- function(H) {
  x <- unname(gauss_hermite(H)[, "node"])
  p0 <- rep(pi^-0.25, H); p1 <- numeric(H)
  s <- p0^2; lsc <- numeric(H)
  for (j in seq_len(H - 1L)) {
    p2 <- sqrt(2 / j) * x * p0 - sqrt((j - 1) / j) * p1
    p1 <- p0; p0 <- p2
    s <- s + p0^2
    big <- abs(p0) > 1e100
    if (any(big)) {
      p0[big] <- p0[big] * 1e-100; p1[big] <- p1[big] * 1e-100
      s[big] <- s[big] * 1e-200; lsc[big] <- lsc[big] + 200 * log(10)
    }
  }
  list(x = x, logw0 = -(log(s) + lsc))
}

fixed_quad <- function(H, m = NULL) {
  gh <- gh_table(H)
  list(adaptive = FALSE, H = H, x = gh$x, logw0 = gh$logw0)
}

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gl_table <- function(n) {
  if (n == 1L) return(list(x = 0, w = 2))
  j <- seq_len(n - 1L)
  off <- j / sqrt(4 * j^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(j, j + 1L)] <- off
  J[cbind(j + 1L, j)] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  x <- e$values[o]
  list(x = (x - rev(x)) / 2, w = 2 * e$vectors[1L, o]^2)
}

# Adaptive rule: for cluster j, Gauss-Legendre panels on [lo_j, mu_j - 3 s_j],
# [mu_j - 3 s_j, mu_j + 3 s_j] (40% of the nodes), [mu_j + 3 s_j, mu_j + 6 s_j]
# and [mu_j + 6 s_j, hi_j],
# mu_j the posterior mode and s_j its curvature scale; lo_j and hi_j reach
# beyond the mode's peak to wherever the integrand has fallen far below its
# maximum, including the long flat shoulder towards large effects where
# every susceptible subject's event is certain and the integrand follows the
# normal density. Clusters without such a shoulder, or whose posterior is
# wide, get Gauss-Hermite nodes at the mode scaled by the curvature. The
# weights carry the normal density of the effect.
adaptive_quad <- function(H, mu, s, lo = mu - 9 * s, hi = mu + 9 * s) {
  n <- pmax(1L, as.integer(round(H * c(0.15, 0.4, 0.25, 0.2))))
  n[2] <- H - sum(n[-2])
  gh <- gh_table(H)
  list(adaptive = TRUE, H = H, n = n, x = gh$x, logw0 = gh$logw0, mu = mu, s = s, lo = lo, hi = hi)
}

panel_table <- function(quad, js) {
  mu <- quad$mu[js]; s <- quad$s[js]
  hi <- pmax(quad$hi[js], mu + 9 * s)
  a <- cbind(pmin(quad$lo[js], mu - 4 * s), mu - 3 * s, mu + 3 * s, mu + 6 * s)
  b <- cbind(mu - 3 * s, mu + 3 * s, mu + 6 * s, hi)
  bs <- lw <- NULL
  for (p in seq_along(quad$n)) {
    g <- gl_table(quad$n[p])
    half <- (b[, p] - a[, p]) / 2
    bs <- cbind(bs, (a[, p] + b[, p]) / 2 + outer(half, g$x))
    lw <- cbind(lw, log(half) + matrix(log(g$w), length(js), quad$n[p], byrow = TRUE))
  }
  # clusters whose posterior is close to normal over the reach of its tails
  # (scale above 0.5, or no shoulder beyond 9 scales): Gauss-Hermite nodes
  # at the mode, b = mu + sqrt(2) s x_k, weight sqrt(2) s w_k exp(x_k^2)
  gh <- s >= 0.5 | (quad$hi[js] <= mu + 9 * s & quad$lo[js] >= mu - 9 * s)
  if (any(gh)) {
    if (is.null(quad$x)) { t <- gh_table(quad$H); quad$x <- t$x; quad$logw0 <- t$logw0 }
    cs <- sqrt(2) * s[gh]
    bs[gh, ] <- mu[gh] + outer(cs, quad$x)
    lw[gh, ] <- log(cs) + matrix(quad$logw0 + quad$x^2, sum(gh), quad$H, byrow = TRUE)
  }
  list(b = bs, logw = lw + stats::dnorm(bs, log = TRUE))
}

# Nodes and log weights (m x H) of the clusters `js` under rule `quad`.
quad_log_table <- function(quad, js = NULL, m = NULL) {
  H <- quad$H
  if (!quad$adaptive) {
    n <- if (is.null(js)) m else length(js)
    return(list(b = matrix(quad$x, n, H, byrow = TRUE),
                logw = matrix(quad$logw0 + quad$x^2 / 2 - 0.5 * log(2 * pi), n, H, byrow = TRUE)))
  }
  panel_table(quad, if (is.null(js)) seq_along(quad$mu) else js)
}

# The m x H node and weight matrices of a rule.
quad_nodes <- function(quad, m) {
  t <- quad_log_table(quad, NULL, m)
  c(quad, list(nodes = t$b, log_weights = t$logw, weights = exp(t$logw)))
}

# Posterior mode and scale of every cluster's effect in one block:
# safeguarded Newton iterations on f(b) = l_j(b) - b^2/2, vectorised over
# the block's clusters (analytic first and second derivatives), with step
# halving wherever f would fall. The scale is 1 / sqrt(-f''(mode)).
block_modes <- function(blk, tp, start = NULL) {
  b <- if (is.null(start)) numeric(blk$m) else start
  parts <- lapply(blk$parts, function(pt) if (pt$n) part_at(pt, tp))
  ev <- function(b) {
    f <- d1 <- d2 <- numeric(blk$m)
    for (pt in parts) {
      if (is.null(pt)) next
      st <- subject_terms(pt, tp, matrix(b[pt$cid], pt$n, 1L), 2L)
      f[pt$ucl] <- f[pt$ucl] + rowsum(st$l[, 1], pt$cid)[, 1]
      d1[pt$ucl] <- d1[pt$ucl] + rowsum(st$lu[, 1], pt$cid)[, 1]
      d2[pt$ucl] <- d2[pt$ucl] + rowsum(st$luu[, 1], pt$cid)[, 1]
    }
    list(f = f - b^2 / 2, d1 = tp$sigma * d1 - b, d2 = tp$sigma^2 * d2 - 1)
  }
  cur <- ev(b)
  for (it in 1:60) {
    step <- ifelse(cur$d2 < 0, -cur$d1 / cur$d2, sign(cur$d1))
    step <- pmax(pmin(step, 2), -2)
    step[!is.finite(step)] <- 0
    fac <- rep(1, blk$m)
    for (h in 1:30) {
      nb <- b + fac * step
      new <- ev(nb)
      bad <- !(is.finite(new$f) & new$f >= cur$f - 1e-12 * abs(cur$f))
      if (!any(bad)) break
      fac[bad] <- fac[bad] / 2
    }
    ok <- !bad
    b[ok] <- nb[ok]
    cur$f[ok] <- new$f[ok]; cur$d1[ok] <- new$d1[ok]; cur$d2[ok] <- new$d2[ok]
    if (max(abs(fac * step)[ok], 0) < 1e-9) break
  }
  s <- pmin(ifelse(is.finite(cur$d2) & cur$d2 < 0, 1 / sqrt(-cur$d2), 1), 1)
  # limits of the integrand beyond the peak: as b grows every susceptible
  # subject has its event, the cluster likelihood tends to L_inf (events
  # not cured, the others cured); as b falls it tends to 0 when the cluster
  # has an event and to 1 otherwise. The range reaches to where
  # log L - b^2 / 2 is 35 below the peak.
  linf <- numeric(blk$m); anyev <- logical(blk$m)
  for (pt in parts) {
    if (is.null(pt)) next
    linf[pt$ucl] <- linf[pt$ucl] + rowsum(if (pt$event) pt$lq else pt$lp, pt$cid)[, 1]
    if (pt$event) anyev[pt$ucl] <- TRUE
  }
  fmax <- cur$f
  up <- 2 * (linf - fmax + 35)
  hi <- pmax(b + 9 * s, ifelse(is.finite(up) & up > 0, sqrt(pmax(up, 0)), -Inf))
  dn <- 2 * (0 - fmax + 35)
  lo <- pmin(b - 9 * s, ifelse(!anyev & dn > 0, -sqrt(pmax(dn, 0)), Inf))
  list(mu = b, s = s, lo = pmax(lo, -40), hi = pmin(hi, 40))
}
