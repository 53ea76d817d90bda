# The parameter layout, the penalties, and two entry points that evaluate
# one point on one thread (marginal_loglik, make_quad).
#
# `mod` (built by build_model()) holds the data stacked over subjects (cid,
# X, Zs, delta, B), ordered by cluster. The parameter vector has the full layout (cure intercept,
# p + q cure coefficients, p + q hazard coefficients, log sigma, K log spline
# coefficients) or, for cure = "intercept", the reduced layout (cure
# intercept only).

param_index <- function(layout, p, q, K, nc = p + q) {
  na <- if (layout == "full") 1L + nc else 1L
  list(alpha = seq_len(na), betax = na + seq_len(p), betaz = na + p + seq_len(q),
       logsigma = na + p + q + 1L, gamma = na + p + q + 1L + seq_len(K),
       theta2 = (na + 1L):(na + p + q + 1L + K), npar = na + p + q + 1L + K)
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

penalty_hess <- function(theta, mod) {
  ix <- mod$ix
  out <- matrix(0, length(theta), length(theta))
  lead <- seq_len(ix$logsigma)
  if (mod$cauchy) diag(out)[lead] <- cauchy_penalty_hess(theta[lead])
  out[ix$gamma, ix$gamma] <- smooth_penalty_hess(mod$lambda, mod$omega)
  out
}

# Quadrature rule at theta for model mod (mod$r set): the common table of H
# nodes, or adaptive tables at the clusters' posterior modes (from the
# modes of `prev` when it is adaptive).
make_quad <- function(theta, mod, H, adaptive, prev = NULL) {
  eng <- engine_open(mod, 1L)
  if (!is.null(prev) && isTRUE(prev$adaptive)) eng$mu <- prev$mu
  place_quad(eng, theta, mod, mod$r, H, isTRUE(adaptive), warm = isTRUE(prev$adaptive))
}

# Penalised marginal log-likelihood at theta under rule quad (mod$r set).
marginal_loglik <- function(theta, mod, quad) {
  eval_fit(engine_open(mod, 1L), theta, mod, mod$r, quad, 0L)$loglik
}
