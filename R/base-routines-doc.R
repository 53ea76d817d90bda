# Documentation of the low-level interface, one page per family.

#' Cluster integrands and the penalised marginal log-likelihood
#'
#' Compiled routines of the model's pieces, one cluster or a few at a
#' time, for checking them by hand or building on them; [tovald()] does
#' not need them (its fits run on the compiled kernel of package
#' TOVALDengine).
#'
#' Compiled pieces of the marginal likelihood of the mixture cure model. The
#' parameter vector `theta` has the full layout (cure intercept and `p + q`
#' cure coefficients, `p + q` hazard coefficients, the log random-effect sd,
#' then `K` log spline coefficients) or, for the functions ending in `cure`,
#' the reduced layout (cure intercept only).
#'
#' `likelihoodfunc_i()` (and its twin `likelihoodfunc1()`) returns the
#' cluster likelihood at the standardised random effect `b`, multiplied by
#' `dnorm(b) * exp(b^2)`, so that a Gauss-Hermite sum with weight function
#' `exp(-x^2)` over `b` gives the marginal likelihood of the cluster.
#' `Loglikelihood()` returns the sum over clusters of the log of that sum,
#' minus the Cauchy term of the leading parameters (when `cauchy` is `TRUE`)
#' and minus `lambda * g' omega g`, `g` the spline block.
#'
#' A cluster whose quadrature sum is below `1e-30` (any cluster of a hundred
#' or more subjects, whose likelihood is a product of that many
#' probabilities) has its log integral formed in log space instead: the log of
#' `sum(w * exp(l))` by log-sum-exp, where `l` at each node is the cluster
#' log-likelihood (the same clamps as the integrand) plus
#' `dnorm(b, log = TRUE) + b^2`, so that its true value is added even where
#' the plain sum underflows to zero. Clusters whose sum is at least `1e-30`
#' keep the log of that sum exactly. Where the log-space value cannot be
#' formed or is not finite (a table without nodes, weights that give no
#' positive sum, an integrand that is zero at every node) the cluster
#' contributes `log(1e-30)`; a sum that is not a number makes the result not
#' a number.
#' `testquadrature1()` returns the negated, cluster-weighted marginal
#' log-likelihood (each cluster's log integral formed as above) plus the
#' Cauchy term, without smoothing penalty.
#' The marginal functions take one covariate vector per cluster in `xF`, so
#' they need `p = 1`.
#'
#' @param b standardised random-effect value (a quadrature node).
#' @param theta parameter vector.
#' @param delta event indicators of the cluster's subjects (used as weights).
#' @param x matrix of subject covariates, one row per subject, `p` columns.
#' @param z vector of the `q` cluster covariates.
#' @param ni number of subjects of the cluster.
#' @param r transformation parameter: \code{r > 0} gives the odds-type survival
#'   `(1 + r * Lambda * exp(eta))^(-1/r)`, other values proportional hazards.
#' @param basis spline basis matrix, `K` rows, one column per subject.
#' @param p,q numbers of subject and cluster covariates.
#' @param ghq quadrature table: nodes in column 1, weights in column 2.
#' @param deltaF list with the event indicators of each cluster.
#' @param xF list with one covariate vector per cluster.
#' @param zmat matrix of cluster covariates, one row per cluster.
#' @param m number of clusters.
#' @param nvec cluster sizes (truncated toward zero).
#' @param basisF list with one basis matrix per cluster.
#' @param lambda weight of the smoothing penalty.
#' @param omega `K x K` smoothing matrix.
#' @param cauchy logical: subtract the Cauchy term.
#' @param cweights cluster weights.
#' @return A number.
#' @examples
#' # one cluster of three subjects, p = q = 1, K = 2 spline terms
#' theta <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
#' x <- matrix(c(0.5, -1, 2), 3, 1); z <- 0.7; delta <- c(1, 0, 1)
#' basis <- rbind(c(0.2, 0.5, 0.8), c(0.1, 0.3, 0.9))
#' gh <- gauss_hermite(20)
#' # the cluster's marginal likelihood as a Gauss-Hermite sum of the integrand
#' f <- vapply(gh[, 1], likelihoodfunc_i, 0, theta = theta, delta = delta, x = x,
#'             z = z, ni = 3, r = 0, basis = basis, p = 1, q = 1)
#' sum(gh[, 2] * f)
#' # the same from the marginal log-likelihood, penalties off
#' exp(Loglikelihood(theta, gh, list(delta), list(x[, 1]), matrix(z, 1, 1), 1, 3, 0,
#'                   list(basis), 1, 1, 0, diag(2), FALSE))
#' @inherit tovald references
#' @keywords internal
#' @name tovald-likelihood
#' @family low-level interface
NULL

#' Cauchy term and smoothing penalty
#'
#' Compiled routines of the model's pieces, one cluster or a few at a
#' time, for checking them by hand or building on them; [tovald()] does
#' not need them (its fits run on the compiled kernel of package
#' TOVALDengine).
#'
#' `logcauchy()` returns `-sum(log(theta[1:10]^2 / 6.25 + 1))`, the log density
#' of independent Cauchy(0, 2.5) priors on the first ten elements up to a
#' constant. `penaltyterm()` returns `lambda * exp(t)' omega exp(t)`.
#'
#' @param theta numeric vector of at least 10 elements.
#' @param t numeric vector (log spline coefficients).
#' @param lambda penalty weight.
#' @param omega square matrix matching `t`.
#' @return A number.
#' @examples
#' logcauchy(c(1, rep(0, 9)))          # -log(1 / 6.25 + 1)
#' penaltyterm(log(c(1, 2, 4)), 0.5, crossprod(diff(diag(3))))  # 0.5 * (1^2 + 2^2)
#' @inherit tovald references
#' @keywords internal
#' @name tovald-penalty
#' @family low-level interface
NULL

#' Cluster log-likelihood at a fixed random effect and its score
#'
#' Compiled routines of the model's pieces, one cluster or a few at a
#' time, for checking them by hand or building on them; [tovald()] does
#' not need them (its fits run on the compiled kernel of package
#' TOVALDengine).
#'
#' `loglikelihoodtest()` returns the log-likelihood of one cluster at the
#' standardised random effect `b` (survival capped at `0.99999999999`, the
#' probability of no event floored at `1e-30`). `firstderiv_i()` returns the
#' exact gradient of the unclamped log-likelihood with respect to every
#' element of `theta`, as a one-column matrix. The `cure` variants use the
#' reduced layout.
#'
#' @inheritParams tovald-likelihood
#' @return A number, or a one-column matrix for the score.
#' @examples
#' # one cluster of three subjects, p = q = 1, K = 2 spline terms
#' theta <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3))
#' x <- matrix(c(0.5, -1, 2), 3, 1); z <- 0.7; delta <- c(1, 0, 1)
#' basis <- rbind(c(0.2, 0.5, 0.8), c(0.1, 0.3, 0.9))
#' l <- function(th) loglikelihoodtest(th, 0.3, delta, x, z, 3, 0, basis, 1, 1)
#' l(theta)
#' # the score against central differences of the log-likelihood
#' g <- firstderiv_i(theta, 0.3, delta, x, z, 3, 0, basis, 1, 1)
#' fd <- vapply(seq_along(theta), function(k) {
#'   e <- replace(numeric(length(theta)), k, 1e-6)
#'   (l(theta + e) - l(theta - e)) / 2e-6
#' }, 0)
#' cbind(analytic = drop(g), differences = fd)
#' @inherit tovald references
#' @keywords internal
#' @name tovald-score
#' @family low-level interface
NULL

#' E-step node and weight functions
#'
#' Compiled routines of the model's pieces, one cluster or a few at a
#' time, for checking them by hand or building on them; [tovald()] does
#' not need them (its fits run on the compiled kernel of package
#' TOVALDengine).
#'
#' `uicure()` returns, for every subject of a cluster, the conditional
#' probability of being cured given the random effect `b` (zero for event
#' subjects); `g0bcure()` the conditional likelihood of the cluster given `b`
#' times `dnorm(b) * exp(b^2)`. The weight functions tabulate these over
#' clusters and the nodes of `ghq`: `uijq()` a list of subject-by-node
#' matrices, `NormalConstant()` the marginal likelihood of every cluster,
#' `g0bmat()` a node-by-cluster matrix.
#'
#' @inheritParams tovald-likelihood
#' @param betax,betaz hazard coefficients of the subject and cluster covariates.
#' @param alpha cure block: intercept, then `p` and `q` coefficients.
#' @param alpha0 cure logit (intercept-only variants).
#' @param logsigma log of the random-effect standard deviation.
#' @param gamma log spline coefficients.
#' @param xF list with one subject-covariate matrix per cluster.
#' @param deltaF list with one vector of event indicators per cluster.
#' @return A matrix, a one-column matrix, a number or a list of matrices.
#' @examples
#' # one cluster of three subjects, p = q = 1, K = 2 spline terms
#' x <- matrix(c(0.5, -1, 2), 3, 1); z <- 0.7; delta <- c(1, 0, 1)
#' basis <- rbind(c(0.2, 0.5, 0.8), c(0.1, 0.3, 0.9))
#' # arguments 2 to 16 of the E-step and M-step functions for that cluster
#' a <- list(gauss_hermite(20), 0.5, 0.4, c(0.2, 0.1, -0.3), log(0.8), list(delta), 1L, 1L,
#'           1L, 3, list(x), matrix(z, 1, 1), log(c(0.5, 0.3)), list(basis), 0)
#' gmat <- do.call(g0bmat, a)
#' nconst <- do.call(NormalConstant, a)
#' uF <- do.call(uijq, a)
#' # the normalising constant is the weighted sum of the node values
#' c(nconst, sum(gauss_hermite(20)[, 2] * gmat[, 1]))
#' dim(uF[[1]])   # subjects x nodes
#' @inherit tovald references
#' @keywords internal
#' @name tovald-estep
#' @family low-level interface
NULL

#' M-step objectives
#'
#' Compiled routines of the model's pieces, one cluster or a few at a
#' time, for checking them by hand or building on them; [tovald()] does
#' not need them (its fits run on the compiled kernel of package
#' TOVALDengine).
#'
#' Negated expected complete-data log-likelihoods of the cure part (`Q1`,
#' `Q1cure`) and of the survival part (`Q2`, `Q2cure`), with the E-step
#' results `gmat`, `nconst` and `uF` held fixed.
#'
#' @inheritParams tovald-estep
#' @inheritParams tovald-likelihood
#' @param theta1 cure parameters (a vector for `Q1`, a number for `Q1cure`).
#' @param theta2 survival parameters: hazard coefficients, log sd, log spline
#'   coefficients.
#' @param gmat result of [g0bmat()].
#' @param nconst result of [NormalConstant()].
#' @param uF result of [uijq()].
#' @return A number.
#' @examples
#' # one cluster of three subjects, p = q = 1, K = 2 spline terms
#' x <- matrix(c(0.5, -1, 2), 3, 1); z <- 0.7; delta <- c(1, 0, 1)
#' basis <- rbind(c(0.2, 0.5, 0.8), c(0.1, 0.3, 0.9))
#' # arguments 2 to 16 of the E-step and M-step functions for that cluster
#' a <- list(gauss_hermite(20), 0.5, 0.4, c(0.2, 0.1, -0.3), log(0.8), list(delta), 1L, 1L,
#'           1L, 3, list(x), matrix(z, 1, 1), log(c(0.5, 0.3)), list(basis), 0)
#' gmat <- do.call(g0bmat, a)
#' nconst <- do.call(NormalConstant, a)
#' uF <- do.call(uijq, a)
#' # the objectives at the parameters of their own E-step
#' do.call(Q1, c(list(c(0.2, 0.1, -0.3)), a, list(gmat, nconst, uF, TRUE)))
#' do.call(Q2, c(list(c(0.5, 0.4, log(0.8), log(c(0.5, 0.3)))), a,
#'               list(gmat, nconst, uF, 1, diag(2), TRUE)))
#' @inherit tovald references
#' @keywords internal
#' @name tovald-mstep
#' @family low-level interface
NULL
