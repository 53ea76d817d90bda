# The smoothing weight lambda of the baseline chosen from the data by the
# Laplace approximation of the marginal likelihood of the penalised spline.

# Range of the smoothing weight chosen from the data, and its start.
LAMBDA_RANGE <- c(1e-3, 1e6)
LAMBDA_START <- 1

# Log marginal likelihood of the smoothing weight by the Laplace
# approximation. The penalty lambda g' omega g is the log-density, up to a
# constant, of a normal prior on the K log spline coefficients with
# precision 2 lambda omega (rank K - order); integrating the parameters out
# around the penalised maximum gives
#   l_pen(theta_hat) + (rank / 2) log(lambda) - (1/2) log det I_pen(theta_hat)
# up to terms free of lambda, I_pen the observed information of the
# penalised log-likelihood. Also the effective degrees of freedom of the
# spline block, trace((I_pen - P)[g, ] V[, g]), P the penalty's Hessian.
# `lambda` the weight at which f$loglik and `info` were formed.
laplace_lambda <- function(f, mod, info, lambda) {
  rank <- qr(mod$omega)$rank
  if (any(!is.finite(info))) return(c(lml = NA_real_, edf = NA_real_))
  ld <- determinant(info, logarithm = TRUE)
  if (ld$sign <= 0) return(c(lml = NA_real_, edf = NA_real_))
  V <- tryCatch(solve(info), error = function(e) NULL)
  g <- mod$ix$gamma
  Iu <- info
  Iu[g, g] <- Iu[g, g] - smooth_penalty_hess(lambda, mod$omega)
  edf <- if (is.null(V)) NA_real_ else sum(diag(Iu %*% V)[g])
  c(lml = f$loglik + rank / 2 * log(lambda) - 0.5 * as.numeric(ld$modulus), edf = edf)
}

# One step of lambda at a point x with the information formed there (the
# penalised observed information x$info at the current lambda `lam`). With S =
# omega + omega' (the penalty is lambda g' S g / 2), V the inverse of the
# information, rho = log(lambda) and v = d theta / d rho = -lambda V[, g] S g
# the direction in which the estimates move with rho, the derivative of
# the Laplace criterion above in rho is
#   c1 = (rank - lambda g' S g - lambda tr(V[g, g] S) - tr(V D)) / 2,
# D the derivative of the information along v, taken by a difference:
# probe(h v) is the information at theta + h v (same lambda), h = 1e-3 /
# max|v|. Without the term in D, c1 = 0 at the Fellner-Schall fixed point
# lambda = (rank - lambda tr(V[g, g] S)) / (g' S g). The step is the
# Newton step -c1 / c2 with c2, the derivative of c1 without the term in
# D,
#   c2 = (-lambda g'Sg + 2 lambda^2 g'S V[g, g] S g - lambda tr(V S)
#         + lambda^2 tr(V S V S)) / 2   (V, S on the spline block),
# where c2 < 0, else a step of 1 in rho in the direction of c1, at most a
# factor 100. `bracket` (log lambda) holds the range where the root of c1
# lies, as far as the steps so far tell (LAMBDA_RANGE at first): each step
# narrows it, and a step that would leave it halves it instead, so that the
# steps converge whatever the noise of c1 away from the estimates. Once
# both bounds come from steps, the step is by false position between them
# (Illinois). A bound set at estimates that have moved since can close the
# bracket on the wrong side of the root; it is opened once when that
# happens.
# `settled` when the step would move lambda by less than 1%, the bracket
# is narrower than 2% or the criterion is flat (|c1| < 0.001: it changes
# by less than 0.001 over a factor e in lambda, as where it rises towards
# ever heavier smoothing). The row records the point: lambda, penalised
# log-likelihood, Laplace criterion, effective df of the baseline and c1.
lambda_step <- function(x, mod, lam, probe, bracket = log(LAMBDA_RANGE), tol = 1e-3) {
  g <- mod$ix$gamma
  S <- smooth_penalty_hess(1, mod$omega)
  rank <- qr(mod$omega)$rank
  rho <- log(lam)
  V <- tryCatch(solve(x$info), error = function(e) NULL)
  gg <- x$theta[g]
  Sg <- drop(S %*% gg)
  b <- sum(gg * Sg)
  c1 <- c2 <- NA_real_
  if (!is.null(V) && all(is.finite(V))) {
    VS <- V[g, g] %*% S
    tr <- sum(diag(VS))
    v <- -lam * drop(V[, g, drop = FALSE] %*% Sg)
    h <- if (max(abs(v)) > 0) 1e-3 / max(abs(v)) else 0
    dI <- if (h > 0) (probe(h * v) - x$info) / h else 0
    c1 <- 0.5 * (rank - lam * b - lam * tr - sum(V * t(dI)))
    c2 <- 0.5 * (-lam * b + 2 * lam^2 * sum(Sg * (V[g, g] %*% Sg)) - lam * tr + lam^2 * sum(VS * t(VS)))
  }
  if (!is.finite(c1)) c1 <- 0
  # the root lies above rho when the criterion rises there, below otherwise;
  # fc holds c1 at the bounds set by steps (NA at a bound of the range)
  fc <- attr(bracket, "c1")
  if (is.null(fc)) fc <- c(NA_real_, NA_real_)
  side <- if (c1 > 0) 1L else 2L
  inside <- if (side == 1L) rho >= bracket[1] else rho <= bracket[2]
  if (inside) {
    # Illinois: a bound kept twice running counts half (not when this step
    # only checks again the lambda of that side's bound, at estimates that
    # have moved a little since: no new point)
    if (identical(attr(bracket, "side"), side) && rho != bracket[side]) fc[3L - side] <- fc[3L - side] / 2
    bracket[side] <- rho
    fc[side] <- c1
    attr(bracket, "side") <- side
  }
  # a bracket closed by a bound from earlier estimates while c1 here still
  # points past it: that bound is opened again, once (reopened)
  if (diff(bracket) < 20 * tol && abs(c1) >= tol && !isTRUE(attr(bracket, "reopened"))) {
    bracket[3L - side] <- log(LAMBDA_RANGE[3L - side])
    fc[3L - side] <- NA_real_
    attr(bracket, "reopened") <- TRUE
  }
  attr(bracket, "c1") <- fc
  step <- if (is.finite(c2) && c2 < 0) -c1 / c2 else sign(c1)
  step <- max(min(step, log(100)), -log(100))
  new <- rho + step
  if (all(is.finite(fc)) && fc[1] > 0 && fc[2] < 0) {
    # both bounds from steps: the root by false position between them (a
    # Newton step, whose c2 leaves out the term in D, can overshoot back
    # and forth between two points)
    new <- bracket[1] + fc[1] / (fc[1] - fc[2]) * diff(bracket)
  } else if (new <= bracket[1] || new >= bracket[2]) new <- mean(bracket)
  new <- min(max(new, bracket[1]), bracket[2])
  settled <- abs(new - rho) < 10 * tol || diff(bracket) < 20 * tol || abs(c1) < tol
  a <- laplace_lambda(x, mod, x$info, lam)
  list(lambda = if (settled) lam else exp(new), settled = settled, bracket = bracket,
       row = data.frame(lambda = lam, logLik = x$loglik, laplace = a[["lml"]], edf = a[["edf"]],
                        gradient = c1))
}

# A point evaluated at the smoothing weight `old` with its penalised
# log-likelihood, score and information moved to the weight `new`.
repenalise <- function(x, mod, old, new) {
  x$loglik <- x$loglik + penalty_value(x$theta, mod, old) - penalty_value(x$theta, mod, new)
  x$score <- x$score + penalty_grad(x$theta, mod, old) - penalty_grad(x$theta, mod, new)
  dh <- penalty_hess(x$theta, mod, new) - penalty_hess(x$theta, mod, old)
  if (!is.null(x$info)) x$info <- x$info + dh
  if (!is.null(x$info_complete)) x$info_complete <- x$info_complete + dh
  x
}

# The table of a fit's lambda steps as the fit reports it ($smoothing): one
# row per step, the last (flagged `final`) at the estimates.
smoothing_table <- function(steps) {
  if (is.null(steps)) return(NULL)
  steps$final <- seq_len(nrow(steps)) == nrow(steps)
  rownames(steps) <- NULL
  steps
}
