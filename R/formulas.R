# The model's formulas, each written once: cure probability, survival of a
# susceptible subject, the clamps, the Cauchy and smoothing penalties. The
# fit, predict(), plot() and the simulator all call these.

# Clamps. The compiled routines hold the survival of a susceptible subject
# in [SURV_MIN, SURV_MAX] and probabilities and cluster integrals above
# PROB_FLOOR; the log-space evaluation of the fit holds the log cumulative
# hazard u = log Lambda0(t) + eta + sigma b in [-LOG_HAZARD_BOUND,
# LOG_HAZARD_BOUND], far beyond where a subject's probabilities change, so
# that exp(u) and its square stay finite.
SURV_MIN <- 1e-11
SURV_MAX <- 1 - 1e-11
PROB_FLOOR <- 1e-30
LOG_HAZARD_BOUND <- 300

# Accuracy sought for the marginal log-likelihood: with adaptive = NULL the
# fit moves to richer quadrature rules while its check exceeds this.
QUAD_TARGET <- 1e-4

# Squared scale of the Cauchy(0, 2.5) log-prior on the regression
# coefficients and log sigma.
CAUCHY_SCALE2 <- 6.25

# Cure probability for the cure linear predictor, and its logarithm and
# that of its complement (accurate far into both tails).
cure_prob <- function(eta_c) stats::plogis(eta_c)
log_cure_prob <- function(eta_c) stats::plogis(eta_c, log.p = TRUE)
log_susceptible_prob <- function(eta_c) stats::plogis(-eta_c, log.p = TRUE)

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
