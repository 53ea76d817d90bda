# Quadrature tables for the fit: one common Gauss-Hermite table, or
# per-cluster tables centred and scaled at each cluster's posterior mode.
#
# A quadrature object holds `nodes` and `weights`, m x H matrices (row j the
# standardised nodes of cluster j and the weights that go with them), and
# `ghq`, the common H x 2 table when all clusters share one (`adaptive`
# FALSE). The compiled functions take one table per call: a common table is
# passed once for all clusters, per-cluster tables cluster by cluster.

fixed_quad <- function(H, m) {
  gh <- gauss_hermite(H)
  list(adaptive = FALSE, H = H, ghq = unname(gh),
       nodes = matrix(gh[, 1], m, H, byrow = TRUE),
       weights = matrix(gh[, 2], m, H, byrow = TRUE))
}

# Adaptive table: node b_jk = mu_j + sqrt(2) * s_j * x_k. The integrands
# carry the factor exp(b^2) phi(b) of the weight exp(-x^2), so the weight
# that makes sum_k w'_jk f(b_jk) the integral of f(b) exp(-b^2) is
# w'_jk = sqrt(2) s_j w_k exp(x_k^2 - b_jk^2).
adaptive_quad <- function(H, mu, s) {
  gh <- gauss_hermite(H)
  m <- length(mu)
  cs <- sqrt(2) * s
  nodes <- mu + outer(cs, gh[, 1])
  xk2 <- matrix(gh[, 1]^2, m, H, byrow = TRUE)
  weights <- cs * matrix(gh[, 2], m, H, byrow = TRUE) * exp(xk2 - nodes^2)
  list(adaptive = TRUE, H = H, ghq = NULL, nodes = nodes, weights = weights,
       mu = mu, s = s)
}

quad_table <- function(quad, j) cbind(quad$nodes[j, ], quad$weights[j, ])
