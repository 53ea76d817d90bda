# When r was estimated over a grid: its standard error from the profile
# and the covariance of the other parameters that accounts for it.

# When r was estimated: the information of all parameters and r together,
# the derivatives in r by central differences of the log-likelihood and the
# score at the estimates (step 1% of r, at least 1e-3). The covariance of
# the other parameters becomes its block of the inverse (kept conditional
# on r in $vcov_given_r, or used as $vcov when control$condition.r), and
# $r_se the standard error of r. Where r has none ($r_se NA, its attribute
# "reason" says why: r at 0, the edge of its range, where the likelihood
# is not quadratic in r; no standard errors asked for; an information
# that is not positive definite) the fit conditions on r.
account_for_r <- function(obj, control) {
  V <- obj$vcov
  no_se <- function(reason) { obj$r_se <- structure(NA_real_, reason = reason); obj }
  if (!isTRUE(control$se)) return(no_se("standard errors were not computed (se = FALSE)"))
  if (anyNA(V)) return(no_se("the observed information is not positive definite"))
  if (obj$r <= 0)
    return(no_se("r is at 0, the edge of its range, where the likelihood is not quadratic in r; its profile interval, confint(fit, \"r\"), is one-sided"))
  edge <- r_grid_edge(obj)
  if (!is.na(edge))
    return(no_se(sprintf("r is at the %s end of its grid (r = %g), where the profile may go on rising beyond the grid; fit again with a wider grid; its profile interval, confint(fit, \"r\"), is one-sided, cut at that end",
                         edge, obj$r)))
  pm <- standardised_model(obj)
  th <- optimiser_theta(obj)
  h <- min(max(1e-3, 1e-2 * obj$r), obj$r / 2)
  eng <- engine_open(pm$mod, if (is.null(control$workers)) 1L else control$workers)
  on.exit(engine_close(eng), add = TRUE)
  at <- function(v) {
    e <- eval_fit(optim_state(pm$mod, v, engine = eng), th, obj$quad, 1L)
    list(ll = e$loglik, s = map_score(pm$Tm, e$score))
  }
  # (at r itself the fit's own penalised log-likelihood, the same
  # evaluation's value up to the order of the sums)
  p <- at(obj$r + h); m <- at(obj$r - h)
  Irr <- -(p$ll - 2 * obj$loglik + m$ll) / h^2
  cross <- (p$s - m$s) / (2 * h)
  # the inverse through the optimiser's scale, where V is well conditioned
  # whatever the covariates' location; over the free parameters only (those
  # held at given values, or spline terms the data do not determine, vary
  # with nothing, and with them held the free ones of the two scales map
  # onto each other by Ti's block)
  np <- length(th)
  free <- !(obj$model$held | names(obj$coefficients) %in% obj$held)
  A <- pm$Ti[free, free, drop = FALSE]
  I <- tryCatch(crossprod(A, solve((pm$Ti %*% V %*% t(pm$Ti))[free, free, drop = FALSE], A)), error = function(e) NULL)
  Vfree <- if (!is.null(I)) {
    Ifull <- rbind(cbind(I, -cross[free]), c(-cross[free], Irr))
    tryCatch(chol2inv(chol((Ifull + t(Ifull)) / 2)), error = function(e) NULL)
  }
  Vf <- NULL
  if (!is.null(Vfree)) {
    Vf <- matrix(0, np + 1L, np + 1L)
    Vf[c(free, TRUE), c(free, TRUE)] <- Vfree
  }
  if (is.null(Vf) || any(diag(Vfree) <= 0)) {
    warning("tovald: the information including r is not positive definite; standard errors condition on r",
            call. = FALSE)
    return(no_se("the information including r is not positive definite (a flat profile over r)"))
  }
  obj$r_se <- sqrt(Vf[np + 1L, np + 1L])
  obj$vcov_given_r <- V
  if (!isTRUE(control$condition.r)) {
    Vt <- Vf[seq_len(np), seq_len(np)]
    dimnames(Vt) <- dimnames(V)
    obj$vcov <- Vt
  }
  obj
}

# Why a fit has no standard error of r.
r_se_reason <- function(object) {
  why <- attr(object$r_se, "reason")
  if (is.null(why)) "its standard error is not available" else why
}

# "upper" or "lower" when the r of a fit over a grid is at the end of the
# grid (the lower end only above 0, which is the edge of r's range), NA
# otherwise.
r_grid_edge <- function(object) {
  pr <- object$profile
  if (is.null(pr) || !any(pr$grid)) return(NA_character_)
  g <- range(pr$r[pr$grid])
  if (object$r >= g[2]) "upper" else if (object$r <= g[1] && g[1] > 0) "lower" else NA_character_
}
