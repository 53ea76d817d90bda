# The model's formulas, each written once: cure probability, survival of a
# susceptible subject, the Cauchy and smoothing penalties. The fit's
# evaluations use the compiled formulas (TOVALDengine's header
# tovald/formulas.h, with the clamps of survivals and probabilities);
# predict(), plot() and the simulator call these.

# The tolerances of the quadrature check (R/optim-quad-check.R). With
# adaptive = NULL the fit moves to richer rules until the change of the
# marginal log-likelihood at the check's richer rule is at most
# QUAD_TARGET, or at most QUAD_LOGLIK_TOL with the one-step shift of the
# estimates towards the richer rule's maximum at most QUAD_SHIFT_TOL
# standard errors (in every linear combination of them).
# QUAD_TARGET: an absolute accuracy that does not need the shift; on small
# data it holds at the common table or after a cheap refit.
# QUAD_LOGLIK_TOL: log-likelihoods enter likelihood-ratio tests and AIC
# through differences read to a tenth at best (a chi-square quantile, an
# AIC difference of 2); an error of 0.01 is well below that at any size.
# QUAD_SHIFT_TOL: a shift of 0.01 standard errors moves a z-value by at most
# 0.01 and the ends of a 95% interval by at most 1% of a standard error,
# far below the sampling error the intervals describe. Both mean the same at
# every number of subjects, where the change of the log-likelihood itself,
# a sum over all clusters, grows with their number.
QUAD_TARGET <- 1e-4
QUAD_LOGLIK_TOL <- 0.01
QUAD_SHIFT_TOL <- 0.01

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
