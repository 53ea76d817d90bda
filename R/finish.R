# The fit object: estimates with their names, covariance matrix, score at
# the optimum, and what the methods need.
#
# `mod` is the model the optimiser saw (standardised covariates, see
# R/standardise.R) and `fit$theta` its estimates; covariance and score are
# computed there and mapped to the user's scale with the matrix of `scaling`.
# `umod` is the same model on the user's scale: it is kept as `$model`, and
# `$coefficients`, `$vcov` and `$score` refer to it. Both hold the reduced
# designs (aliased columns dropped); coef(), vcov() and summary() put the
# dropped columns back as NA.

finish_fit <- function(fit, mod, umod, scaling, dat, basis_spec, call, formula, cure, prof, control) {
  t0 <- proc.time()[["elapsed"]]
  mod$r <- umod$r <- fit$r
  umod$frame <- dat$frame
  # the fit keeps no spline basis of its subjects (see with_basis())
  umod$B <- NULL
  nm <- param_names(umod)
  th <- unname(fit$theta)
  # ---- covariance and score on the optimiser's scale
  V <- matrix(NA_real_, length(th), length(th))
  vstat <- if (control$se) "ok" else "not computed"
  if (control$se) {
    Vi <- tryCatch(solve(fit$info), error = function(e) NULL)
    if (is.null(Vi) || any(!is.finite(diag(Vi))) || any(diag(Vi) <= 0)) {
      warning("tovald: the observed information is not positive definite; standard errors are not available (a parameter may be at a boundary or not identified: see the other warnings, simplify the model or add data)",
              call. = FALSE)
      vstat <- "not positive definite"
    } else {
      V[] <- (Vi + t(Vi)) / 2
    }
  }
  sc <- list(score = fit$score, clusters = fit$score_clusters)
  pen <- penalty_value(th, mod)
  # ---- diagnostics on the optimiser's scale, results on the user's
  Tm <- standardise_map(scaling, mod)
  theta <- stats::setNames(map_theta(Tm, th), nm)
  score <- stats::setNames(map_score(Tm, sc$score), nm)
  finite <- check_finite(sc$score, nm)
  boundary <- check_boundary(th, mod, nm)
  edf <- effective_df(V, th, mod)
  V <- map_vcov(Tm, V)
  dimnames(V) <- list(nm, nm)
  if (fit$quad_check > 1e-3) warning(quad_warning(fit), call. = FALSE)
  if (!is.null(prof) && "logLik" %in% names(prof))
    names(prof)[names(prof) == "logLik"] <- "penalised_logLik"
  all_names <- param_names(utils::modifyList(umod, list(xnames = dat$cols_all$X,
                                                        znames = dat$cols_all$Z)))
  obj <- structure(list(
    coefficients = theta, vcov = V, se = sqrt(pmax(diag(V), 0)),
    loglik = fit$loglik, loglik_unpenalised = fit$loglik + pen, penalty = pen, edf = edf,
    score = score, score_clusters = map_score_rows(Tm, sc$clusters),
    converged = isTRUE(fit$converged) && finite, iterations = fit$iterations, history = fit$history,
    quad_check = fit$quad_check, nodes = fit$H, adaptive = fit$adaptive, quad = fit$quad,
    r = fit$r, profile = prof, cure = cure, call = call, formula = formula, control = control,
    starts = fit$starts, start = fit$start, smoothing = mod$smoothing,
    n = umod$N, m = umod$m, events = sum(umod$delta), p = umod$p, q = umod$q, K = umod$K,
    lambda = umod$lambda, cauchy = umod$cauchy, basis = basis_spec, model = umod,
    terms_subj = dat$terms_subj, terms_clus = dat$terms_clus, xlev = dat$xlev,
    contr_X = dat$contr_X, contr_Z = dat$contr_Z, time_name = dat$time_name,
    cluster_name = dat$cluster_name, na.action = dat$na.action,
    aliased = dat$aliased, coef_names = all_names, boundary = boundary, vcov_status = vstat,
    singletons = all(umod$nvec == 1), standardise = c(scaling, list(map = Tm)),
    time = c(fit = fit$time, se = proc.time()[["elapsed"]] - t0)),
    class = "tovald")
  if (!is.null(prof)) obj <- account_for_r(obj, control)
  obj
}

# Effective degrees of freedom of the penalised fit: trace of
# (I_pen)^-1 I_unpen, where I_pen is the observed information of the
# penalised log-likelihood (V its inverse) and I_unpen = I_pen - P that of
# the log-likelihood alone, P the Hessian of the penalty (Cauchy terms and
# smoothing penalty). So edf = npar - tr(V P); the trace does not depend on
# the parametrisation. NA when V is not available.
effective_df <- function(V, theta, mod) {
  if (anyNA(V)) return(NA_real_)
  length(theta) - sum(V * t(penalty_hess(theta, mod)))
}
