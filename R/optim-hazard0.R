# The baseline's form at time 0 compared by AIC: the fit with the hazard
# free at time 0 from the estimates of the fit with a hazard of 0 there.

# AIC of the fit a run returned (run `f`): minus twice the unpenalised
# log-likelihood plus twice the effective degrees of freedom,
# tr(I_pen^-1 I) (see logLik.tovald()), as AIC() gives of the fit object;
# the information is formed at the estimates where the run did not keep
# it (with `carried`, for a fit of a search, the information it carried
# to its end instead, formed at most a few steps before the estimates:
# close enough for the degrees of freedom, and no evaluation; the
# information of the run's last evaluation wherever it was formed at the
# estimates). The number
# of parameters stands for the degrees of freedom where the information is
# not positive definite.
form_aic <- function(f, carried = FALSE) {
  s <- f$state
  mod <- state_model(s)
  th <- s$theta
  info <- f$result$info
  if (is.null(info) && (carried || identical(f$result$last$age, 0L))) info <- f$result$last$info
  if (is.null(info)) {
    # (on threads of this process where the workers are a socket cluster:
    # one evaluation is not worth sending the data again, local_workers())
    eng <- engine_open(s$mod, local_workers(s$settings$workers))
    on.exit(engine_close(eng), add = TRUE)
    info <- eval_fit(next_state(s, engine = eng), th, f$result$quad, 2L)$info
  }
  V <- tryCatch(solve(info), error = function(e) NULL)
  edf <- if (is.null(V) || any(!is.finite(diag(V))) || any(diag(V) <= 0)) NA_real_ else effective_df(V, th, mod)
  if (!is.finite(edf)) edf <- length(th)
  -2 * (f$result$loglik + penalty_value(th, mod)) + 2 * edf
}

# Effective degrees of freedom of the penalised fit: trace of
# (I_pen)^-1 I_unpen, where I_pen is the observed information of the
# penalised log-likelihood (V its inverse) and I_unpen = I_pen - P that of
# the log-likelihood alone, P the Hessian of the penalty (Cauchy terms and
# smoothing penalty). So edf = npar - tr(V P); the trace does not depend on
# the parametrisation. It is the sum of the eigenvalues of V I_unpen, one
# per direction of the parameters, each between 0 (set by the penalty) and
# 1 (by the data alone) when I_unpen is positive semi-definite. The
# observed I_unpen need not be: where the data leave a direction flat (a
# baseline's tail beyond the last events) its curvature can be negative,
# and the trace then falls far below the parameters the data determine, or
# below 0. Each direction is therefore counted between 0 and 1. Parameters
# without variance (held) count as the caller counts them. NA when V is
# not available.
effective_df <- function(V, theta, mod) {
  if (anyNA(V)) return(NA_real_)
  P <- penalty_hess(theta, mod)
  free <- which(diag(V) > 0)
  C <- tryCatch(t(chol(V[free, free, drop = FALSE])), error = function(e) NULL)
  if (is.null(C)) return(length(theta) - sum(mod$held) - sum(V * t(P)))
  ev <- 1 - eigen(crossprod(C, P[free, free, drop = FALSE] %*% C), symmetric = TRUE, only.values = TRUE)$values
  length(theta) - sum(mod$held) - length(free) + sum(pmin(pmax(ev, 0), 1))
}

# The start of the fit on model `fmod` (the same data with the baseline
# hazard free at time 0) from the estimates of a fit on model `zm` (a
# hazard of 0 at time 0): a function of those estimates giving the same
# regression parameters, sigma and log spline coefficients, the first
# term's in front (or, on another basis, those of the least-squares fit of
# the cumulative baseline at the observation times on fmod's basis).
# Parameters held at given values (tovald(fixed =)) stay there. The bases
# are compared once, for all the estimates mapped.
free_start_map <- function(zm, fmod) {
  zb <- with_basis(zm)$B
  fb <- with_basis(fmod)$B
  rows <- unique(round(seq(1, zm$N, length.out = min(zm$N, 1000L))))
  nested <- fmod$K == zm$K + 1L && isTRUE(all.equal(fb[rows, -1L, drop = FALSE], zb[rows, , drop = FALSE]))
  lead <- seq_len(zm$ix$logsigma)
  function(theta) {
    th <- numeric(fmod$ix$npar)
    th[lead] <- theta[lead]
    g <- theta[zm$ix$gamma]
    if (nested) {
      # the basis of zm with the first term in front: that term's
      # coefficient on the line of the next two (which the difference
      # penalty leaves alone), its other coefficients as they were
      th[fmod$ix$gamma] <- c(if (length(g) > 1L) 2 * g[1] - g[2] else g[1], g)
    } else {
      target <- drop(zb %*% exp(g))
      cf <- tryCatch(stats::lm.fit(fb, target)$coefficients, error = function(e) rep(mean(target), fmod$K))
      cf[!is.finite(cf)] <- 0
      th[fmod$ix$gamma] <- log(pmax(cf, 0.02 * max(mean(target), 1e-8)))
    }
    if (any(fmod$held)) th[fmod$held] <- fmod$held_value[fmod$held]
    th
  }
}

# The fit on model `fmod` (the same data with the baseline hazard free at
# time 0) at the r, rule and lambda of state `s` (that of a fit with a
# hazard of 0 at time 0, or a state at the r of one), from `theta` (by
# default the start of free_start_map() from the estimates of `s`); Newton
# steps at once
# to the tolerance of the coarse pass (coarse_settings(): the AIC it gives
# is compared with a margin of 2), without quadrature check (the rule of
# `s`), `set` the optimiser's settings, at most `steps` steps.
# Returns the run of that fit; a numerical failure (numeric_failure())
# where it does not converge.
# Where the last of those steps still gained more than QUICK_GAIN (on
# large data each step gains much), QUICK_STEPS more are taken, up to
# QUICK_MAX_STEPS in all: the AIC compared is then not far above the
# converged fit's.
quick_form_fit <- function(s, fmod, set, theta = NULL, steps = QUICK_STEPS) {
  if (is.null(theta)) theta <- quick_sub_start(s, fmod, set, free_start_map(s$mod, fmod)(s$theta))
  run <- function(th, n) {
    qs <- warm_settings(coarse_settings(search_settings(set)))
    q <- optim_state(fmod, s$r, quad_rule(s$rule$nodes, isTRUE(s$rule$adaptive)),
                     derive_settings(qs, maxit = min(n, set$maxit), tol = max(qs$tol, QUICK_TOL), decrement = TRUE),
                     theta = th, lambda = s$lambda)
    g <- suppressWarnings(fit_r(q))
    if (!is.finite(g$result$loglik) || any(!is.finite(g$state$theta)))
      stop(numeric_failure("the fit with the hazard free at time 0 failed"))
    g
  }
  g <- run(theta, steps)
  used <- steps
  while (!isTRUE(g$result$converged) && used < min(QUICK_MAX_STEPS, set$maxit) &&
         last_gain(g$result$history) > QUICK_GAIN) {
    g <- run(g$state$theta, QUICK_STEPS)
    used <- used + QUICK_STEPS
  }
  g
}

# The start of quick_form_fit() on large data, from `theta` (mapped from
# the zero form's estimates on all the data, `s$theta`): both forms fitted
# with the coarse rule on every tenth block standing for all the data
# (standing_model(); in this process, local_workers()), the zero form from
# s$theta, the free form from its estimates mapped. The free form's move from the mapped zero form there,
# added to `theta`, is nearly its move on all the data: the blocks' own
# departure from all the data's estimates, which a start from the blocks'
# fit alone would carry (about half the parameters' number times the
# ratio of subjects in log-likelihood), is the same in both forms and
# cancels. `theta` itself on smaller data or where a fit fails. From the
# mapped start the free form's maximum is many Newton steps away on large
# data: they are taken there at a tenth of the cost.
quick_sub_start <- function(s, fmod, set, theta) {
  keep <- start_clusters(fmod)
  if (length(keep) == fmod$m || !is.null(fmod$shards) || isTRUE(s$rule$adaptive)) return(theta)
  rule <- quad_rule(min(s$rule$nodes, COARSE_NODES), FALSE)
  sub_fit <- function(mod, th) {
    sm <- standing_model(mod, keep)
    eng <- engine_open(sm, local_workers(set$workers))
    on.exit(engine_close(eng), add = TRUE)
    ss <- warm_settings(subsample_settings(search_settings(set), attr(keep, "blocks"), sm$loglik_scale))
    f <- unless_numeric(suppressWarnings(fit_one(optim_state(sm, s$r, rule, ss, theta = th, lambda = s$lambda,
                                                             engine = eng))))
    if (!is.null(f) && all(is.finite(f$state$theta))) f$state$theta
  }
  z <- sub_fit(s$mod, s$theta)
  if (is.null(z)) return(theta)
  map <- free_start_map(s$mod, fmod)
  f <- sub_fit(fmod, map(z))
  if (is.null(f)) theta else theta + f - map(z)
}

# The gain of the last step of a run's history of the penalised
# log-likelihood (0 when the run took fewer than two steps).
last_gain <- function(h) if (length(h) < 2L) 0 else h[length(h)] - h[length(h) - 1L]

# Newton steps of the quick fit of the free form, at a time: from the
# start above three steps give its AIC to about 1 on up to 1e6 subjects
# (0.1 on 1e5, 1.1 on 1e6, from above: the quick value does not favour the
# free form), inside the margin of 2 with which the forms are compared;
# more data take more (QUICK_GAIN below). A clear case is then fitted in
# full. A full fit costs about twice as much.
QUICK_STEPS <- 3L

# A last step that gains more than QUICK_GAIN leaves the AIC perhaps
# several times that above the converged value (the gains of Newton steps
# fall fast but not at once), a visible part of the margin of 2; the quick
# fit goes on to at most QUICK_MAX_STEPS steps (on 1e7 subjects three steps
# left the AIC some 30 above).
QUICK_GAIN <- 0.1
QUICK_MAX_STEPS <- 12L

# The quick fit ends once a Newton step would gain less than QUICK_TOL
# (newton_decrement()): its AIC is then within twice that of the converged
# fit's, a hundredth of the margin with which the forms are compared.
QUICK_TOL <- 0.01

# The baseline's form at time 0 at one point of a search over r, by AIC:
# the fit there with a hazard of 0 at time 0 (`z`, a fit of the search;
# NULL where it failed; state `p` at that r, its rule and lambda) against
# the fit with the hazard free there (model `fmod`) from `theta`,
# QUICK_STEPS Newton steps (quick_form_fit(), `set` the optimiser's
# settings). Where that quick fit's AIC is lower by more than
# HAZARD0_MARGIN, or z did not converge, it is run on to the tolerance of
# the settings `look` (those of the grid's fits), and the free form is
# kept when that fit converged with an AIC still lower by the margin (or z
# did not converge); with `seed` (the point the free form's fits at the
# other points start from) the quick fit runs to convergence. The
# AIC of the fits of the search from the
# information they carried (form_aic()). Returns the fit kept (`fit`, a
# run), the free form's fit (`free`, from which the next point's starts), the AIC
# of both forms (`aic`, NA for a form without a converged fit; the free
# form's from its quick fit where it was not run on) and the form kept.
form_at_r <- function(z, p, fmod, theta, set, look, seed = FALSE) {
  aic_of <- function(f) unless_numeric(suppressWarnings(form_aic(f, carried = TRUE)), NA_real_)
  zero_ok <- isTRUE(z$result$converged) && all(is.finite(z$state$theta))
  aic <- c(zero = if (zero_ok) aic_of(z) else NA_real_, free = NA_real_)
  zero_ok <- zero_ok && is.finite(aic[["zero"]])
  q <- unless_numeric(quick_form_fit(if (is.null(z)) p else z$state, fmod, set, theta, if (seed) set$maxit else QUICK_STEPS))
  keep <- list(fit = z, free = q, aic = aic, form = "zero")
  if (is.null(q)) return(keep)
  keep$aic[["free"]] <- aic_of(q)
  clear <- function(a) is.finite(a) && (!zero_ok || a < aic[["zero"]] - HAZARD0_MARGIN)
  if (!clear(keep$aic[["free"]]) && !(seed && !isTRUE(q$result$converged))) return(keep)
  qs <- q$state
  g <- quiet_fit(fit_r(optim_state(fmod, qs$r, qs$rule, warm_settings(look), theta = qs$theta, lambda = qs$lambda)))
  if (is.null(g) || !isTRUE(g$result$converged) || !all(is.finite(g$state$theta))) return(keep)
  keep$free <- g
  keep$aic[["free"]] <- aic_of(g)
  if (clear(keep$aic[["free"]])) { keep$fit <- g; keep$form <- "free" }
  keep
}
