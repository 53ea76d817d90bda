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
# same workers as state `s`, from `theta`, with lambda chosen there when
# `s` chooses it. Returns the estimates and that lambda (NULL where there
# is none).
subsample_start <- function(s, theta) {
  mod <- s$mod
  keep <- start_clusters(mod)
  if (length(keep) == mod$m) return(list(theta = theta))
  sm <- sub_model(mod, keep)
  e2 <- engine_like(s$engine, sm)
  on.exit(engine_close(e2))
  sub <- optim_state(sm, s$r, quad_rule(s$rule$nodes, FALSE),
                     subsample_settings(s$settings, attr(keep, "blocks")), theta = theta,
                     lambda = s$lambda, choose_lambda = s$choose_lambda, engine = e2)
  f <- tryCatch(suppressWarnings(fit_one(sub)), error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) return(list(theta = theta))
  list(theta = f$theta, lambda = if (isTRUE(s$choose_lambda)) f$lambda)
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

# The coarse pass of fit_r() from state `s` (its engine open), or NULL.
# A fit from estimates near its maximum (warm_settings()) has none: the
# coarse rule's maximum is no nearer.
coarse_fit <- function(s) {
  if (!is.null(s$fixed) || isTRUE(s$rule$adaptive) || s$rule$nodes <= COARSE_NODES || s$mod$N <= SCREEN_N)
    return(NULL)
  if (isTRUE(s$settings$warm) && !is.null(s$theta)) return(NULL)
  f <- tryCatch(suppressWarnings(fit_one(next_state(s, rule = quad_rule(COARSE_NODES, FALSE),
                                                    settings = coarse_settings(s$settings)))),
                error = function(e) NULL)
  if (is.null(f) || any(!is.finite(f$theta))) NULL else f
}

# A fit at one r from state `s` with the quadrature check (without it,
# and without the information, for the settings of a search, see
# search_settings()); with
# s$rule$adaptive NULL the fit is refined by richer rules (refine_quad()).
# With s$near (a list of points) the fit ends, returned flagged in $merged
# and without the check, once it comes within 0.1 of one of them. With
# s$fixed some parameters are held at their values in s$theta; the score
# and information returned cover all parameters. The engine's workers are
# started here and stopped on exit. Returns the state at the estimates
# with the fit's result (its engine closed and cleared).
fit_r <- function(s) {
  eng <- engine_open(s$mod, s$settings$workers)
  on.exit(engine_close(eng), add = TRUE)
  s <- next_state(s, engine = eng)
  # from given estimates with lambda to be chosen (the refit of the best
  # maximum of the starts), on large data the search for lambda starts from
  # the one chosen on every tenth block from those estimates
  if (!is.null(s$theta) && isTRUE(s$choose_lambda) && is.null(s$fixed) && !isTRUE(s$rule$adaptive)) {
    sub <- subsample_start(next_state(s, rule = quad_rule(min(s$rule$nodes, COARSE_NODES), FALSE)), s$theta)
    if (!is.null(sub$lambda)) s <- next_state(s, lambda = sub$lambda)
  }
  pre <- coarse_fit(s)
  if (!is.null(pre) && !is.na(pre$merged)) return(closed(pre))
  run <- s
  if (!is.null(pre)) run <- next_state(s, theta = pre$theta, lambda = pre$lambda, settings = refit_settings(s$settings))
  f <- with_warnings(fit_one(next_state(run, rule = quad_rule(run$rule$nodes, isTRUE(s$rule$adaptive)))))
  if (!is.na(f$merged)) return(closed(f))
  if (!is.null(pre)) {
    f$iterations <- f$iterations + pre$iterations
    f$time <- f$time + pre$time
  }
  f$lambda_steps <- rbind(pre$lambda_steps, f$lambda_steps)
  if (!isTRUE(s$settings$check)) return(searched(f))
  f$quad_check <- quad_check(f)
  if (is.null(s$rule$adaptive)) f <- refine_quad(f, s$rule$nodes)
  # the information formed at the last point of the fit, unless it was
  # carried from an earlier one
  last <- f$last
  if (last$age > 0L || is.null(last$clusters))
    last <- eval_fit(f, f$theta, f$quad, if (isTRUE(s$settings$se)) 2L else 1L, clusters = TRUE)
  f$last <- NULL
  # the warnings of the last fit only (the earlier ones were refitted)
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f$score <- last$score
  f$score_clusters <- last$clusters
  f$info <- last$info
  closed(f)
}

# The result of a fit of a search (state `f`, engine open): its warnings
# given, no quadrature check (NA), score or information.
searched <- function(f) {
  for (w in f$warnings) warning(w, call. = FALSE)
  f$warnings <- NULL
  f$quad_check <- NA_real_
  f$last <- NULL
  closed(f)
}
