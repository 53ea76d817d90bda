# The model's formulas, each written once: cure probability, survival of a
# susceptible subject, the Cauchy and smoothing penalties. The fit's
# evaluations use the compiled formulas (TOVALDengine's header
# tovald/formulas.h, with the clamps of survivals and probabilities);
# predict(), plot() and the simulator call these.

# Accuracy sought for the marginal log-likelihood: with adaptive = NULL the
# fit moves to richer quadrature rules while its check exceeds this.
QUAD_TARGET <- 1e-4

# Squared scale of the Cauchy(0, 2.5) log-prior on the regression
# coefficients and log sigma.
CAUCHY_SCALE2 <- 6.25

# Cure probability for the cure linear predictor.
cure_prob <- function(eta_c) stats::plogis(eta_c)

# Survival of a susceptible subject with cumulative hazard H:
# exp(-H) for r = 0, (1 + r H)^(-1/r) for r > 0; and its logarithm.
surv_susceptible <- function(H, r) if (r > 0) (1 + r * H)^(-1 / r) else exp(-H)
log_surv_susceptible <- function(H, r) if (r > 0) -log1p(r * H) / r else -H
# 1 - S, accurate where S is near 1
event_susceptible <- function(H, r) -expm1(log_surv_susceptible(H, r))

# Cauchy log-prior terms subtracted from the log-likelihood, with first and
# second derivatives (elementwise).
cauchy_penalty <- function(theta) sum(log1p(theta^2 / CAUCHY_SCALE2))
cauchy_penalty_grad <- function(theta) 2 * theta / (CAUCHY_SCALE2 + theta^2)
cauchy_penalty_hess <- function(theta) 2 * (CAUCHY_SCALE2 - theta^2) / (CAUCHY_SCALE2 + theta^2)^2

# Smoothing penalty lambda g' omega g on the log spline coefficients g.
smooth_penalty <- function(g, lambda, omega) lambda * drop(crossprod(g, omega %*% g))
smooth_penalty_grad <- function(g, lambda, omega) lambda * drop((omega + t(omega)) %*% g)
smooth_penalty_hess <- function(lambda, omega) lambda * (omega + t(omega))
