# The penalties of the log-likelihood: Cauchy terms and the smoothing
# penalty, with their derivatives.

# The amount subtracted from the log-likelihood: Cauchy term of every
# parameter before the spline block, and the smoothing penalty of the
# spline block. `lambda` the smoothing weight (the optimiser passes that of
# its state).
penalty_value <- function(theta, mod, lambda = mod$lambda) {
  ix <- mod$ix
  lead <- theta[ix$lead]
  g <- theta[ix$gamma]
  (if (mod$cauchy) cauchy_penalty(lead) else 0) + smooth_penalty(g, lambda, mod$omega)
}

penalty_grad <- function(theta, mod, lambda = mod$lambda) {
  ix <- mod$ix
  out <- numeric(length(theta))
  lead <- ix$lead
  if (mod$cauchy) out[lead] <- cauchy_penalty_grad(theta[lead])
  out[ix$gamma] <- smooth_penalty_grad(theta[ix$gamma], lambda, mod$omega)
  out
}

penalty_hess <- function(theta, mod, lambda = mod$lambda) {
  ix <- mod$ix
  out <- matrix(0, length(theta), length(theta))
  lead <- ix$lead
  if (mod$cauchy) diag(out)[lead] <- cauchy_penalty_hess(theta[lead])
  out[ix$gamma, ix$gamma] <- smooth_penalty_hess(lambda, mod$omega)
  out
}
