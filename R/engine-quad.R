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
#   n, gl_x, gl_logw (adaptive) the nodes of each panel and the panels'
#                    Gauss-Legendre tables.
# The compiled kernel places every cluster's nodes from these
# (kernel_rule()); the nodes and posterior weights of the clusters come from
# it where a caller wants them (effect_posterior()).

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

# Adaptive rule (placed by the kernel): for cluster j, Gauss-Legendre panels
# on [min(lo_j, mu_j - 4 s_j), mu_j - 3 s_j], [mu_j - 3 s_j, mu_j + 3 s_j]
# (40% of the nodes), [mu_j + 3 s_j, mu_j + 6 s_j] and
# [mu_j + 6 s_j, max(hi_j, mu_j + 9 s_j)], mu_j the posterior mode and s_j
# its curvature scale; lo_j and hi_j reach beyond the mode's peak to
# wherever the integrand has fallen far below its maximum, including the
# long flat shoulder towards large effects where every susceptible
# subject's event is certain and the integrand follows the normal density.
# Clusters whose posterior is wide (s_j of 0.5 or more), or whose lo_j and
# hi_j both lie within 9 scales of the mode (no shoulder), get Gauss-Hermite
# nodes at the mode scaled by the curvature. The weights carry the normal
# density of the effect.
ADAPTIVE_MIN_NODES <- 4L
adaptive_quad <- function(H, mu, s, lo = mu - 9 * s, hi = mu + 9 * s) {
  if (H < ADAPTIVE_MIN_NODES) stop(sprintf("internal: an adaptive rule needs at least %d nodes", ADAPTIVE_MIN_NODES),
                                   call. = FALSE)
  n <- pmax(1L, as.integer(round(H * c(0.15, 0.4, 0.25, 0.2))))
  n[2] <- H - sum(n[-2])
  gh <- gh_table(H)
  gl <- lapply(n, gl_table)
  list(adaptive = TRUE, H = H, n = n, x = gh$x, logw0 = gh$logw0, mu = mu, s = s, lo = lo, hi = hi,
       gl_x = unlist(lapply(gl, `[[`, "x")), gl_logw = log(unlist(lapply(gl, `[[`, "w"))))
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

# Quadrature rule at theta: the common table, or tables at every cluster's
# posterior mode (warm: from the modes the engine found last).
place_quad <- function(eng, theta, mod, r, H, adaptive, warm = FALSE) {
  if (!adaptive) return(fixed_quad(H))
  md <- engine_modes(eng, theta, r, warm)
  adaptive_quad(H, md$mu, md$s, md$lo, md$hi)
}

fixed_or_adaptive <- function(quad, H) {
  if (quad$adaptive) adaptive_quad(H, quad$mu, quad$s, quad$lo, quad$hi) else fixed_quad(H)
}
