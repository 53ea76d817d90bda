# The layout of the parameter vector theta, defined here once: the cure
# block (the intercept, then one coefficient per cure column), the hazard
# block (p subject-level, then q cluster-level coefficients), log sigma, and
# K log spline coefficients of the cumulative baseline hazard. The compiled
# routines take theta in the same order. Everything else (names, the
# kernel's positions, the penalty's ranges, the blocks of summary()) is read
# from param_index() and BLOCK_NAMES.

# How the parameters of each block are named.
BLOCK_NAMES <- list(cure = "cure:", hazard = "hazard:", sigma = "log(sigma)", spline = "spline")

# Positions of the blocks for p + q hazard covariates, K spline terms and
# nc cure columns (nc = 0: the intercept only; no cure block at all with
# `cure = FALSE`, the model without a cure fraction). `lead` is what comes before
# the spline block: the parameters under the Cauchy prior.
param_index <- function(p, q, K, nc = p + q, cure = TRUE) {
  # a model without a cure fraction (cure = FALSE) has no cure block
  na <- if (cure) 1L + nc else 0L
  logsigma <- na + p + q + 1L
  list(alpha = seq_len(na), betax = na + seq_len(p), betaz = na + p + seq_len(q),
       logsigma = logsigma, gamma = logsigma + seq_len(K), lead = seq_len(logsigma),
       npar = logsigma + K)
}

# The blocks of a model's theta by role.
layout_blocks <- function(ix) list(cure = ix$alpha, hazard = c(ix$betax, ix$betaz), sigma = ix$logsigma,
                                    spline = ix$gamma)

# The names of a model's parameters.
param_names <- function(mod) {
  pre <- function(a, b) if (length(b)) paste0(a, b) else character(0)
  b <- BLOCK_NAMES
  cure_cols <- if (!isTRUE(mod$nocure)) c("(Intercept)", mod$cnames)
  c(pre(b$cure, cure_cols), pre(b$hazard, c(mod$xnames, mod$znames)),
    b$sigma, pre(b$spline, seq_len(mod$K)))
}

# The blocks of a named parameter vector (as coef() gives it, aliased
# columns included).
name_blocks <- function(nm) {
  b <- BLOCK_NAMES
  list(cure = which(startsWith(nm, b$cure)), hazard = which(startsWith(nm, b$hazard)),
       sigma = which(nm == b$sigma), spline = grep(paste0("^", b$spline, "[0-9]+$"), nm))
}
