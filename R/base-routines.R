# Low-level interface: one R function per compiled routine, with the model
# function's name and argument names. Arguments are passed to the routine
# unchanged; see the help pages for shapes and results.

#' @rdname tovald-likelihood
#' @export
likelihoodfunc_i <- function(b, theta, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_likelihoodfunc_i`, b, theta, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-likelihood
#' @export
likelihoodfunc1 <- function(b, theta, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_likelihoodfunc1`, b, theta, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-likelihood
#' @export
likelihoodfunccure <- function(b, theta, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_likelihoodfunccure`, b, theta, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-likelihood
#' @export
Loglikelihood <- function(theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, lambda, omega, cauchy) {
  .Call(`_TOVALD_Loglikelihood`, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, lambda, omega, cauchy)
}

#' @rdname tovald-likelihood
#' @export
Loglikelihoodcure <- function(theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, lambda, omega, cauchy) {
  .Call(`_TOVALD_Loglikelihoodcure`, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, lambda, omega, cauchy)
}

#' @rdname tovald-likelihood
#' @export
testquadrature1 <- function(theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, cweights) {
  .Call(`_TOVALD_testquadrature1`, theta, ghq, deltaF, xF, zmat, m, nvec, r, basisF, p, q, cweights)
}

#' @rdname tovald-penalty
#' @export
logcauchy <- function(theta) {
  .Call(`_TOVALD_logcauchy`, theta)
}

#' @rdname tovald-penalty
#' @export
penaltyterm <- function(t, lambda, omega) {
  .Call(`_TOVALD_penaltyterm`, t, lambda, omega)
}

#' @rdname tovald-score
#' @export
loglikelihoodtest <- function(theta, b, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_loglikelihoodtest`, theta, b, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-score
#' @export
loglikelihoodtestcure <- function(theta, b, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_loglikelihoodtestcure`, theta, b, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-score
#' @export
firstderiv_i <- function(theta, b, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_firstderiv_i`, theta, b, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-score
#' @export
firstderiv_icure <- function(theta, b, delta, x, z, ni, r, basis, p, q) {
  .Call(`_TOVALD_firstderiv_icure`, theta, b, delta, x, z, ni, r, basis, p, q)
}

#' @rdname tovald-estep
#' @export
uicure <- function(b, betax, betaz, alpha0, logsigma, p, q, delta, x, z, gamma, basis, r, ni) {
  .Call(`_TOVALD_uicure`, b, betax, betaz, alpha0, logsigma, p, q, delta, x, z, gamma, basis, r, ni)
}

#' @rdname tovald-estep
#' @export
g0bcure <- function(b, betax, betaz, alpha0, logsigma, p, q, delta, x, z, gamma, basis, r, ni) {
  .Call(`_TOVALD_g0bcure`, b, betax, betaz, alpha0, logsigma, p, q, delta, x, z, gamma, basis, r, ni)
}

#' @rdname tovald-estep
#' @export
uijq <- function(ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_uijq`, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-estep
#' @export
NormalConstant <- function(ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_NormalConstant`, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-estep
#' @export
g0bmat <- function(ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_g0bmat`, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-estep
#' @export
uijqcure <- function(ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_uijqcure`, ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-estep
#' @export
NormalConstantcure <- function(ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_NormalConstantcure`, ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-estep
#' @export
g0bmatcure <- function(ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r) {
  .Call(`_TOVALD_g0bmatcure`, ghq, betax, betaz, alpha0, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r)
}

#' @rdname tovald-mstep
#' @export
Q1 <- function(theta1, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, cauchy) {
  .Call(`_TOVALD_Q1`, theta1, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, cauchy)
}

#' @rdname tovald-mstep
#' @export
Q1cure <- function(theta1, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, cauchy) {
  .Call(`_TOVALD_Q1cure`, theta1, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, cauchy)
}

#' @rdname tovald-mstep
#' @export
Q2 <- function(theta2, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, lambda, omega, cauchy) {
  .Call(`_TOVALD_Q2`, theta2, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, lambda, omega, cauchy)
}

#' @rdname tovald-mstep
#' @export
Q2cure <- function(theta2, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, lambda, omega, cauchy) {
  .Call(`_TOVALD_Q2cure`, theta2, ghq, betax, betaz, alpha, logsigma, deltaF, p, q, m, nvec, xF, zmat, gamma, basisF, r, gmat, nconst, uF, lambda, omega, cauchy)
}
