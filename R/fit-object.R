# The fit object: estimates with their names, covariance matrix, score at
# the optimum, and what the methods need. finish_fit() is its one
# constructor; ?tovald.object (R/fit-object-doc.R) documents every field.
#
# `run` is the optimiser's run (R/optim-state.R): its state holds the
# estimates (`run$state$theta`), its result what the run found there.
# `mod` is the model the optimiser saw (standardised covariates, see
# R/model-standardise.R); covariance and score are
# computed there and mapped to the user's scale with the matrix of `scaling`.
# `umod` is the same model on the user's scale: it is kept as `$model`, and
# `$coefficients`, `$vcov` and `$score` refer to it. Both hold the reduced
# designs (aliased columns dropped); coef(), vcov() and summary() put the
# dropped columns back as NA. What the model holds (its sizes, basis,
# smoothing weight, prior) is read from `$model` and not repeated here.
# The follow-up check runs on `threads`, from `last` (npmle_last_block() of
# the model's subjects) where it is at hand.

finish_fit <- function(run, mod, umod, scaling, dat, call, cure, prof, control, threads = 1L, last = NULL) {
  t0 <- proc.time()[["elapsed"]]
  st <- run$state
  res <- run$result
  umod$frame <- dat$frame
  # the fit keeps no spline basis of its subjects (see with_basis())
  umod$B <- NULL
  nm <- param_names(umod)
  th <- unname(st$theta)
  # ---- covariance and score on the optimiser's scale
  V <- matrix(NA_real_, length(th), length(th))
  vstat <- if (control$se) "ok" else "not computed"
  held <- integer(0)
  if (control$se) {
    # spline coefficients the data do not determine are held at their
    # estimates; without them, no standard errors at all
    ch <- covariance_held(res$info, mod$ix)
    if (is.null(ch$V)) {
      warning(sprintf("tovald: the observed information is not positive definite; standard errors are not available: the data do not determine %s (the parameters of its flattest direction); simplify the model (fewer covariates or knots, cure = \"intercept\") or add data",
                      flat_direction(res$info, nm)), call. = FALSE)
      vstat <- "not positive definite"
    } else {
      V[] <- ch$V
      held <- ch$held
      if (length(held)) warning(paste("tovald:", held_text(held, nm, mod$basis_spec)), call. = FALSE)
    }
  }
  # parameters held at given values vary with nothing
  if (any(mod$held)) V[mod$held, ] <- V[, mod$held] <- 0
  pen <- penalty_value(th, mod)
  # ---- diagnostics on the optimiser's scale, results on the user's
  Tm <- standardise_map(scaling, mod)
  finite <- check_finite(res$score, nm)
  edf <- effective_df(V, th, mod) - length(held)
  V <- map_vcov(Tm, V)
  dimnames(V) <- list(nm, nm)
  if (quad_misses(run, 10)) warning(quad_warning(run), call. = FALSE)
  if (!is.null(prof) && "logLik" %in% names(prof))
    names(prof)[names(prof) == "logLik"] <- "penalised_logLik"
  ca <- dat$cols_all
  all_names <- param_names(utils::modifyList(umod, list(xnames = ca$X, znames = ca$Z, cnames = ca$cure)))
  obj <- structure(list(
    # the estimates and their precision
    coefficients = stats::setNames(map_theta(Tm, th), nm), vcov = V, vcov_status = vstat,
    coef_names = all_names, aliased = dat$aliased, boundary = check_boundary(th, mod, nm),
    fixed = if (any(umod$held)) stats::setNames(umod$held_value[umod$held], nm[umod$held]),
    weighted = !is.null(umod$weight), offsets = dat$offsets,
    loglik = res$loglik, loglik_unpenalised = res$loglik + pen, edf = edf,
    score = stats::setNames(map_score(Tm, res$score), nm), score_clusters = if (!is.null(res$score_clusters)) map_score_rows(Tm, res$score_clusters, threads),
    score_cross = if (!is.null(res$score_cross)) map_cross(Tm, res$score_cross),
    # the run of the optimiser
    converged = isTRUE(res$converged) && finite, iterations = res$iterations, history = res$history,
    starts = res$starts, start = res$start, smoothing = st$smoothing, quad = res$quad,
    quad_check = res$quad_check, quad_shift = res$quad_shift, r = st$r, profile = prof, control = control,
    # the call, and what makes the designs of new data
    call = call, formula = dat$formula, split = dat$split, cure = cure,
    terms_subj = dat$terms_subj, terms_clus = dat$terms_clus, terms_cure = dat$terms_cure,
    xlev = dat$xlev,
    contr_X = dat$contr_X, contr_Z = dat$contr_Z, contr_C = dat$contr_C, time_name = dat$time_name,
    cluster_name = dat$cluster_name, na.action = dat$na.action,
    # the model on the user's scale and the map from the optimiser's
    model = umod, standardise = c(scaling, list(map = Tm)),
    timing = c(fit = res$time, se = proc.time()[["elapsed"]] - t0)),
    class = "tovald")
  obj$held <- nm[held]
  if (!is.null(prof)) obj <- account_for_r(obj, control)
  obj <- identify_checks(obj, run, mod, control, dat$time_name, threads, last)
  obj$timing[["se"]] <- proc.time()[["elapsed"]] - t0
  # (reaching maxit and a score that is not finite have their own
  # warnings, which $why repeats)
  if (!obj$converged) {
    obj$why <- if (!finite)
      sprintf("tovald: the fit did not converge: the score at the estimates is not finite for %s; check for extreme covariate values or a boundary estimate, or simplify the model",
              paste(nm[!is.finite(res$score)], collapse = ", "))
    else if (sum(res$iterations) >= control$maxit)
      sprintf("tovald: the fit did not converge: 'maxit' (%d iterations) was reached (max |score| %.3g); increase tovald.control(maxit =)",
              control$maxit, max(abs(res$score)))
    else not_converged_text(obj, res, control)
    if (finite && sum(res$iterations) < control$maxit) warning(obj$why, call. = FALSE)
  }
  obj
}

# The checks of what the data identify (R/fit-identify.R), kept in the fit:
# the follow-up and the cure fraction
# (`$followup`; a message when the data do not separate the cure fraction
# from the baseline's tail, as the summary's note), and with (nearly) every
# cluster of one subject the fit at sigma = 0 (`$sigma_zero`).
identify_checks <- function(obj, run, mod, control, time_name, threads = 1L, last = NULL) {
  th <- unname(obj$coefficients)
  # (a model without a cure fraction has none to separate; not for data on
  # the nodes of tovald_shards(): it averages over the subjects and takes
  # the nonparametric estimate of all of them)
  obj$followup <- if (all(is.finite(th)) && !isTRUE(mod$nocure) && is.null(obj$model$shards))
    followup_check(th, obj$model, obj$r, unname(obj$vcov), threads = threads, last = last)
  if (!is.null(obj$followup) && !obj$followup$separated)
    message(paste("tovald:", followup_text(obj$followup, time_name)))
  obj$sigma_zero <- if (nearly_singleton(mod$nvec) && obj$converged && isTRUE(control$se))
    sigma_at_zero(run, mod, control)
  obj
}

# ---- accessors: what several methods read from a fit

# Numbers of subjects, clusters and events.
fit_counts <- function(object) {
  mo <- object$model
  c(subjects = n_subjects(mo), clusters = mo$m,
    events = if (is.null(mo$delta)) mo$events else sum(subject_weights(mo) * mo$delta))
}

# Whether every cluster has one subject (sigma then identified only by the
# form of the model).
singleton_clusters <- function(object) all(object$model$nvec == 1)

# The quadrature rule of a fit in the optimiser's form, for refits.
fit_rule <- function(object) quad_rule(object$quad$H, object$quad$adaptive)

# The fitted pieces of every subject of a fit, in the model's order (by
# cluster): its cure probability `pi` and its cumulative hazard at its
# observation time for a random effect of 0, `H0`; and sigma.
subject_parts <- function(object) {
  need_subjects(object$model, "a method on the fit's own subjects (fitted(), residuals(), augment(), the bootstrap)")
  mod <- with_basis(object$model)
  cf <- unname(object$coefficients)
  ix <- mod$ix
  H0 <- exp(log_basis_sum(mod$B, cf[ix$gamma]) + drop(mod$X %*% cf[ix$betax]) + drop(mod$Zs %*% cf[ix$betaz]) +
              hazard_offset(mod))
  list(pi = cure_prob(cure_lp(mod, cf)), H0 = H0, sigma = exp(cf[ix$logsigma]))
}

# Standard errors on the user's scale (NA without them).
fit_se <- function(object) sqrt(pmax(diag(object$vcov), 0))

# The parameters that load most on the eigenvector of the smallest
# eigenvalue of an information matrix.
flat_direction <- function(info, nm) {
  e <- tryCatch(eigen((info + t(info)) / 2, symmetric = TRUE), error = function(err) NULL)
  if (is.null(e) || anyNA(e$vectors)) return("every parameter")
  v <- abs(e$vectors[, ncol(e$vectors)])
  k <- order(-v)[seq_len(min(3L, sum(v > 0.3 * max(v))))]
  paste(nm[k], collapse = ", ")
}

# Why a fit did not converge, in its own words, and what to change (`res`
# the result of its run).
not_converged_text <- function(obj, res, control) {
  sg <- exp(obj$coefficients[["log(sigma)"]])
  free <- isTRUE(obj$model$basis_spec$intercept)
  why <- if (sg > 5)
    c(sprintf("the random-effect sd ran off to %.3g%s", sg,
              if (singleton_clusters(obj)) ", which with clusters of one subject is identified only by the form of the model" else ""),
      if (isTRUE(control$tried_free)) "a baseline hazard free at time 0 did not converge either; try more knots (tovald.control(nknots =)), fewer covariates or another r"
      else if (!free) "refit with tovald.control(hazard0 = \"free\") (a baseline hazard free at time 0) or more knots"
      else "try more knots (tovald.control(nknots =)), fewer covariates or another r")
  else if (length(obj$boundary))
    c(sprintf("%s at a boundary (see the warning on %s)", paste(obj$boundary, collapse = ", "),
              if (length(obj$boundary) > 1L) "them" else "it"), "simplify the model as that warning says")
  else if (!is.null(res$refit_failed))
    c(sprintf("the refit with %s (for an accurate quadrature) did not converge", res$refit_failed),
      "try adaptive = TRUE with more nodes, or a simpler model")
  else c(sprintf("no step from the estimates raises the penalised log-likelihood, with max |score| %.3g", max(abs(obj$score))),
         sprintf("try tovald.control(hazard0 = \"%s\"), fewer covariates or knots, or another r", if (free) "zero" else "free"))
  sprintf("tovald: the fit did not converge: %s; %s", why[1], why[2])
}
