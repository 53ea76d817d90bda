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

fixed_quad <- function(H) {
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

# Expectation of f(u) over the standardised effect u ~ N(0, 1) by the
# H-node Gauss-Hermite rule: f returns a list of arrays (one shape each),
# and so does this.
prior_average <- function(f, H = 40L) {
  gh <- gh_table(H)
  w <- exp(gh$logw0) / sqrt(pi)
  acc <- NULL
  for (k in seq_len(H)) {
    v <- lapply(f(sqrt(2) * gh$x[k]), `*`, w[k])
    acc <- if (is.null(acc)) v else Map(`+`, acc, v)
  }
  acc
}

# Posterior of every cluster's standardised effect under a fit: an adaptive
# rule of H nodes placed at the posterior modes at the estimates, and
# `at(theta)` the nodes (m x H) with their posterior weights at theta (the
# estimates by default) under that placement.
effect_posterior <- function(object, H = 100L) {
  mod <- object$model
  th <- unname(object$coefficients)
  eng <- engine_open(mod, 1L)
  quad <- place_quad(eng, th, mod, object$r, H, TRUE)
  list(quad = quad, at = function(theta = th)
    engine_eval(eng, theta, object$r, quad, 0L, posterior = TRUE)[c("nodes", "weights")])
}
