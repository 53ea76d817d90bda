# The fit object: estimates with their names, covariance matrix, score at
# the optimum, and what the methods need.

finish_fit <- function(fit, mod, dat, bspec, call, formula, cure, prof, control) {
  t0 <- proc.time()[["elapsed"]]
  mod$r <- fit$r
  mod$frame <- dat$frame
  theta <- fit$theta
  nm <- param_names(mod)
  names(theta) <- nm
  th <- unname(theta)
  V <- matrix(NA_real_, length(th), length(th), dimnames = list(nm, nm))
  if (control$se) {
    J <- score_jacobian(th, mod, fit$quad)
    Vi <- tryCatch(solve(-J), error = function(e) NULL)
    if (is.null(Vi) || any(!is.finite(diag(Vi))) || any(diag(Vi) <= 0)) {
      warning("tovald: the observed information is not positive definite; standard errors are not available",
              call. = FALSE)
    } else {
      V[] <- (Vi + t(Vi)) / 2
    }
  }
  es <- estep(th, mod, fit$quad)
  sc <- score_compiled(th, mod, fit$quad, es)
  pen <- penalty_value(th, mod)
  if (fit$quad_check > 1e-3)
    warning(sprintf("tovald: quadrature with %d%s nodes changes the log-likelihood by %.3g at %d nodes; use more nodes or adaptive = TRUE",
                    fit$H, if (fit$adaptive) " adaptive" else "", fit$quad_check, 2L * fit$H), call. = FALSE)
  obj <- structure(list(
    coefficients = theta, vcov = V, se = sqrt(pmax(diag(V), 0)),
    loglik = fit$loglik, loglik_unpenalised = fit$loglik + pen, penalty = pen,
    score = stats::setNames(sc$score, nm), score_clusters = sc$clusters,
    converged = fit$converged, iterations = fit$iterations, history = fit$history,
    quad_check = fit$quad_check, nodes = fit$H, adaptive = fit$adaptive, quad = fit$quad,
    r = fit$r, profile = prof, cure = cure, call = call, formula = formula, control = control,
    starts = fit$starts, start = fit$start, smoothing = mod$smoothing,
    n = mod$N, m = mod$m, events = sum(mod$delta), p = mod$p, q = mod$q, K = mod$K,
    lambda = mod$lambda, cauchy = mod$cauchy, basis = bspec, model = mod,
    terms_subj = dat$terms_subj, terms_clus = dat$terms_clus, xlev = dat$xlev,
    contr_X = dat$contr_X, contr_Z = dat$contr_Z, time_name = dat$time_name,
    cluster_name = dat$cluster_name, na.action = dat$na.action,
    time = c(fit = fit$time, se = proc.time()[["elapsed"]] - t0)),
    class = "tovald")
  if (!is.null(prof) && control$se) obj <- account_for_r(obj, control)
  obj
}
