# The fit at one r: start values, the coarse pass and the full run of the optimiser.

# Start: a cure-free complementary log-log binomial fit on the covariates and
# log time (a Weibull proportional-hazards model without cure) gives the
# hazard coefficients and a baseline; the cure intercept comes from the share
# of subjects without event among those observed latest.
# On large data the fits use the subjects of every tenth block only.
start_values <- function(mod) {
  i <- start_subjects(mod)
  tt <- mod$time[i]
  d <- mod$delta[i]
  M <- cbind(1, mod$X[i, , drop = FALSE], mod$Zs[i, , drop = FALSE], log(tt))
  g <- tryCatch(suppressWarnings(stats::glm.fit(M, d, family = stats::binomial("cloglog"))$coefficients),
                error = function(e) NULL)
  pq <- mod$p + mod$q
  if (is.null(g) || any(!is.finite(g)) || g[length(g)] <= 0) g <- c(log(-log(1 - max(mean(d), 0.05))), rep(0, pq), 1)
  b <- pmin(pmax(g[1L + seq_len(pq)], -3), 3)
  late <- tt >= stats::quantile(tt, 0.75)
  pi0 <- min(max(0.8 * mean(1 - d[late]), 0.05), 0.9)
  # baseline of the susceptibles: scale the cure-free one up for the cure share
  target <- exp(g[1]) * tt^g[length(g)] / (1 - pi0)
  cf <- tryCatch(stats::lm.fit(mod$B[i, , drop = FALSE], target)$coefficients,
                 error = function(e) rep(mean(target), mod$K))
  cf[!is.finite(cf)] <- 0
  cf <- pmax(cf, 0.02 * max(mean(target), 1e-3))
  th <- numeric(mod$ix$npar)
  th[mod$ix$alpha[1]] <- stats::qlogis(pi0)
  th[c(mod$ix$betax, mod$ix$betaz)] <- b
  th[mod$ix$logsigma] <- log(0.5)
  th[mod$ix$gamma] <- log(cf)
  th
}

# Start for a large data set: the fit to the clusters of every tenth block
# (chosen by the data alone, so it does not depend on the workers), on the
# same workers, from the default start `theta`, with lambda chosen there
# when it is to be chosen. Returns the estimates and that lambda (NULL where
# there is none).
subsample_start <- function(mod, r, H, control, eng, theta) {
  keep <- start_clusters(mod)
  if (length(keep) == mod$m) return(list(theta = theta))
  sm <- sub_model(mod, keep)
  e2 <- engine_like(eng, sm)
  on.exit(engine_close(e2))
  ctl <- control
  ctl$tol <- max(control$tol, 1e-3 * attr(keep, "blocks") / 10)
  ctl$gtol <- Inf
  ctl$trace <- FALSE
  f <- tryCatch(suppressWarnings(fit_one(sm, r, H, FALSE, ctl, theta, NULL, e2)),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) return(list(theta = theta))
  list(theta = f$theta, lambda = if (isTRUE(mod$choose_lambda)) f$lambda)
}

# The value of expr (a list) with the warnings it gives kept in $warnings
# instead of given; errors pass.
with_warnings <- function(expr) {
  w <- character(0)
  v <- withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
  if (!is.null(v)) v$warnings <- w
  v
}

coarse_fit <- function(mod, r, H, adaptive, control, theta0, fixed, eng, near = NULL) {
  if (!is.null(fixed) || isTRUE(adaptive) || H <= COARSE_NODES || mod$N <= SCREEN_N) return(NULL)
  ctl <- control
  ctl$tol <- max(control$tol, 1e-4)
  ctl$gtol <- max(control$gtol, 1e-2)
  ctl$trace <- FALSE
  f <- tryCatch(suppressWarnings(fit_one(mod, r, COARSE_NODES, FALSE, ctl, theta0, NULL, eng, near)),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) NULL else f
}

# A fit at one r with the quadrature check; with `adaptive` NULL the fit
# is refined by richer rules (refine_quad()). `near` (a list of points)
# ends the fit, returned flagged in $merged and without the check, once it
# comes within 0.1 of one of them.
# `fixed` (NULL or a logical vector over the parameters) holds parameters at
# their values in theta0; the score and information returned cover all
# parameters. The engine's workers are started here and stopped on exit.
fit_r <- function(mod, r, H, adaptive, control, theta0 = NULL, fixed = NULL, near = NULL) {
  if (!is.null(fixed) && (is.null(theta0) || length(fixed) != mod$ix$npar))
    stop("internal: 'fixed' needs theta0 and one flag per parameter", call. = FALSE)
  eng <- engine_open(mod, if (is.null(control$workers)) 1L else control$workers)
  on.exit(engine_close(eng), add = TRUE)
  # from given estimates with lambda to be chosen (the refit of the best
  # maximum of the starts), on large data the search for lambda starts from
  # the one chosen on every tenth block from those estimates
  if (!is.null(theta0) && isTRUE(mod$choose_lambda) && is.null(fixed) && !isTRUE(adaptive)) {
    sub <- subsample_start(mod, r, min(H, COARSE_NODES), control, eng, theta0)
    if (!is.null(sub$lambda)) mod$lambda <- sub$lambda
  }
  pre <- coarse_fit(mod, r, H, adaptive, control, theta0, fixed, eng, near)
  if (!is.null(pre) && !is.na(pre$merged)) return(pre)
  if (!is.null(pre)) {
    theta0 <- pre$theta
    mod$lambda <- pre$lambda
    control$em.maxit <- 0L
  }
  f <- with_warnings(fit_one(mod, r, H, isTRUE(adaptive), control, theta0, fixed, eng, near))
  if (!is.na(f$merged)) return(f)
  if (!is.null(pre)) {
    f$iterations <- f$iterations + pre$iterations
    f$time <- f$time + pre$time
  }
  f$lambda_steps <- rbind(pre$lambda_steps, f$lambda_steps)
  mod$lambda <- f$lambda
  f$quad_check <- quad_check(eng, f, mod)
  if (is.null(adaptive)) f <- refine_quad(eng, f, mod, r, H, control, fixed)
  mod$lambda <- f$lambda
  # the information formed at the last point of the fit, unless it was
  # carried from an earlier one
  last <- f$last
  if (last$age > 0L || is.null(last$clusters))
    last <- eval_fit(eng, f$theta, mod, r, f$quad, if (isTRUE(control$se)) 2L else 1L, clusters = TRUE)
  f$last <- NULL
  # the warnings of the last fit only (the earlier ones were refitted)
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f$score <- last$score
  f$score_clusters <- last$clusters
  f$info <- last$info
  f
}
