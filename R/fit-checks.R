# Checks of a fit at its estimates: finite score, parameters at a boundary.

# Estimates at a boundary, judged on the standardised scale: a regression
# coefficient above `big` in absolute value (a change of one sd of a
# covariate, or of a 0/1 covariate, multiplying odds or hazards by more than
# exp(10)) is the mark of separation, held finite only by the Cauchy prior;
# sigma below 0.01 is at its boundary 0. Returns the names (user's) of the
# parameters at a boundary, with one warning each kind.
check_boundary <- function(theta, mod, nm, big = 10) {
  ix <- mod$ix
  # parameters held at given values are not estimates
  est <- if (any(mod$held)) !mod$held else rep(TRUE, length(theta))
  reg <- c(ix$alpha[-1L], ix$betax, ix$betaz)
  sep <- reg[abs(theta[reg]) > big & est[reg]]
  a0 <- if (length(ix$alpha) && abs(theta[ix$alpha[1L]]) > big && est[ix$alpha[1L]]) ix$alpha[1L] else integer(0)
  sig0 <- exp(theta[ix$logsigma]) < 0.01 && est[ix$logsigma]
  held <- boundary_hold(mod$cauchy)
  if (length(sep))
    warning(sprintf("tovald: %s at a boundary (the data separate the outcomes by %s): the estimate%s %s and %s standard error and test are not meaningful; remove or recode the covariate, or merge sparse levels",
                    paste(nm[sep], collapse = ", "), if (length(sep) == 1L) "this covariate" else "these covariates",
                    if (length(sep) == 1L) " is" else "s are", held, if (length(sep) == 1L) "its" else "their"),
            call. = FALSE)
  if (length(a0))
    warning(sprintf("tovald: the cure probability is at its boundary %s (%s = %.3g): its estimate is %s; the data may not support a cure fraction (try cure = \"intercept\", fewer covariates, or a model without cure, cure = \"none\")",
                    if (theta[a0] < 0) "0" else "1", nm[a0], theta[a0], held), call. = FALSE)
  if (sig0)
    warning(sprintf("tovald: the random-effect sd is at its boundary 0 (sigma = %.2g): the data show no variation between clusters beyond the covariates; the SE and test of log(sigma) are not meaningful, and the other estimates are those of a model without the random effect (cauchy = TRUE keeps sigma away from 0)",
                    exp(theta[ix$logsigma])), call. = FALSE)
  nm[c(sep, a0, if (sig0) ix$logsigma)]
}

# What keeps an estimate at a boundary finite: the Cauchy prior, or (without
# it) only the point where the fit stopped.
boundary_hold <- function(cauchy)
  if (isTRUE(cauchy)) "held finite only by the Cauchy prior" else "finite only where the fit stopped (cauchy = FALSE)"

# Non-finite score or information at the estimates.
check_finite <- function(score, nm) {
  bad <- !is.finite(score)
  if (any(bad))
    warning(sprintf("tovald: the score at the estimates is not finite for %s: the fit cannot be trusted; check for extreme covariate values or a boundary estimate, or simplify the model",
                    paste(nm[bad], collapse = ", ")), call. = FALSE)
  !any(bad)
}
