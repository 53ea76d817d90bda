# Quadrature over the standardised cluster effect b ~ N(0, 1): the common
# Gauss-Hermite table and tables placed at each cluster's posterior mode.
#
# Every rule is held in log space: the marginal likelihood of cluster j is
# sum_k exp(logw_jk + l_j(b_jk)), l_j the cluster log-likelihood at effect
# b_jk; the normal density of b is part of logw. A quadrature object holds
#   adaptive, H      kind and number of nodes;
#   x, logw0         the Gauss-Hermite nodes and log weights (weight exp(-x^2));
#   mu, s            (adaptive) every cluster's posterior mode and scale;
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

# Table at mode mu_j and scale s_j: b_jk = mu_j + sqrt(2) s_j x_k, weight
# sqrt(2) s_j w_k exp(x_k^2) phi(b_jk).
adaptive_quad <- function(H, mu, s) {
  gh <- gh_table(H)
  list(adaptive = TRUE, H = H, x = gh$x, logw0 = gh$logw0, mu = mu, s = s)
}

# Nodes and log weights (m x H) of the clusters `js` under rule `quad`.
quad_log_table <- function(quad, js = NULL, m = NULL) {
  H <- quad$H
  if (!quad$adaptive) {
    n <- if (is.null(js)) m else length(js)
    b <- sqrt(2) * quad$x
    return(list(b = matrix(b, n, H, byrow = TRUE),
                logw = matrix(quad$logw0 - 0.5 * log(pi), n, H, byrow = TRUE)))
  }
  mu <- if (is.null(js)) quad$mu else quad$mu[js]
  s <- if (is.null(js)) quad$s else quad$s[js]
  cs <- sqrt(2) * s
  b <- mu + outer(cs, quad$x)
  logw <- log(cs) + matrix(quad$logw0 + quad$x^2, length(mu), H, byrow = TRUE) +
    stats::dnorm(b, log = TRUE)
  list(b = b, logw = logw)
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
  s <- ifelse(is.finite(cur$d2) & cur$d2 < 0, 1 / sqrt(-cur$d2), 1)
  list(mu = b, s = pmin(s, 1))
}
