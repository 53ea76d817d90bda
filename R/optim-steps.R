# The steps of the optimiser on the penalised marginal log-likelihood:
# evaluation, line search, EM-gradient, quasi-Newton and Newton steps.

trace_line <- function(settings, fmt, ...) if (settings$trace) cat(sprintf(fmt, ...), "\n", sep = "")

# The r and start of the fit of state `s`, heading its trace lines:
# "r = 0.5, start 'cure-free': ".
fit_label <- function(s) {
  lab <- s$settings$label
  sprintf("r = %g%s: ", s$r[1], if (is.null(lab) || !nzchar(lab)) "" else paste0(", ", lab))
}

# Penalised marginal log-likelihood at theta (level 0), with its score
# (level 1), and with the observed information and the complete-data
# information (level 2), on the engine, model, r and smoothing weight of
# state `s`; `clusters` adds the per-cluster unpenalised scores. Block
# results are summed in block order.
eval_fit <- function(s, theta, quad, level = 0L, clusters = FALSE) {
  mod <- s$mod
  res <- engine_eval(s$engine, theta, s$r, quad, level, clusters)
  # (a model standing for more clusters than it holds counts its own
  # k times, standing_model())
  k <- if (is.null(mod$loglik_scale)) 1 else mod$loglik_scale
  ll <- k * res$ll
  out <- list(theta = theta, loglik = if (is.finite(ll)) ll - penalty_value(theta, mod, s$lambda) else -Inf,
              level = level)
  if (level < 1L) return(out)
  out$score <- k * res$score - penalty_grad(theta, mod, s$lambda)
  if (clusters) out$clusters <- res$clusters
  if (level >= 2L) {
    ph <- penalty_hess(theta, mod, s$lambda)
    out$info <- ph - k * res$hess
    out$info_complete <- ph - k * res$hess_complete
  }
  held_out(out, mod$held)
}

# An evaluation with the parameters `held` by the model (held at given
# values, tovald(fixed =)) taken out: their score is 0 and their rows and
# columns of the information those of the identity, so that no step moves
# them, the information of the others is unchanged and its inverse has
# no covariance between them and the others.
held_out <- function(out, held) {
  if (!any(held)) return(out)
  if (!is.null(out$score)) out$score[held] <- 0
  if (!is.null(out$clusters)) out$clusters[, held] <- 0
  for (nm in intersect(c("info", "info_complete"), names(out))) {
    out[[nm]][held, ] <- 0
    out[[nm]][, held] <- 0
    out[[nm]][cbind(which(held), which(held))] <- 1
  }
  out
}

# theta with the parameters held by the model at their values.
hold <- function(mod, theta) {
  if (any(mod$held)) theta[mod$held] <- mod$held_value[mod$held]
  theta
}

# Solves info d = score on the free parameters; a ridge is added while the
# matrix is not positive definite. NULL when nothing works.
solve_pd <- function(I, g) {
  I <- (I + t(I)) / 2
  tau <- 0
  sc <- max(abs(diag(I)), 1e-8)
  for (k in 1:12) {
    R <- tryCatch(chol(I + diag(tau, nrow(I))), error = function(e) NULL)
    if (!is.null(R)) return(backsolve(R, forwardsolve(t(R), g)))
    tau <- if (tau == 0) 1e-6 * sc else tau * 10
  }
  NULL
}

# Backtracking line search from cur along d (free parameters), every trial
# point with the log-likelihood and score only (the information is formed
# where the caller needs it), or with the information too (`level` 2, and
# the clusters' scores with `clusters`). Returns the new point, or NULL
# when no step increases the log-likelihood.
line_search <- function(s, cur, d, free, quad, level = 1L, clusters = FALSE) {
  slope <- sum(cur$score[free] * d)
  mx <- max(abs(d))
  fac <- if (mx > 5) 5 / mx else 1
  # A log-likelihood summed over millions of subjects is known to about
  # 1e-12 of itself; near the maximum the increase a step brings falls below
  # that, and a step that changes the log-likelihood within it is taken when
  # it lowers the score.
  slack <- 1e-12 * abs(cur$loglik)
  g0 <- max(abs(cur$score[free]))
  for (h in 1:30) {
    th <- cur$theta
    th[free] <- th[free] + fac * d
    new <- eval_fit(s, th, quad, level, clusters)
    ok <- is.finite(new$loglik) && all(is.finite(new$score)) && new$loglik >= cur$loglik - slack &&
      (new$loglik >= cur$loglik + 1e-4 * fac * slope || max(abs(new$score[free])) < g0)
    if (ok) {
      new$step <- fac
      return(new)
    }
    fac <- fac / 2
  }
  NULL
}

# Quasi-Newton (BFGS) steps on the free parameters: value and score come
# from one evaluation, cached for the gradient call at the same point.
quasi_newton <- function(s, cur, free, quad, maxit) {
  cache <- new.env(parent = emptyenv())
  cache$n <- 0L
  val <- function(x) {
    th <- cur$theta; th[free] <- x
    if (!identical(cache$x, x)) {
      cache$x <- x
      cache$e <- eval_fit(s, th, quad, 1L)
      cache$n <- cache$n + 1L
    }
    cache$e
  }
  fn <- function(x) { e <- val(x); if (is.finite(e$loglik)) -e$loglik else 1e300 }
  gr <- function(x) { g <- -val(x)$score[free]; g[!is.finite(g)] <- 0; g }
  o <- stats::optim(cur$theta[free], fn, gr, method = "BFGS",
                    control = list(maxit = maxit, reltol = 1e-12))
  th <- cur$theta; th[free] <- o$par
  new <- eval_fit(s, th, quad, 2L)
  list(new = if (is.finite(new$loglik) && new$loglik >= cur$loglik) new else cur, n = cache$n)
}

# One fit at one r from state `s` (its engine open): from s$theta, or the
# default start when it is NULL; returns the run: the state at the fit's end
# and the fit's result (optim_run(), see R/optim-state.R). The first
# em.maxit steps use the complete-data information (EM-gradient steps, safe
# far from the optimum), the later ones the observed information (Newton
# steps); a step that cannot increase the log-likelihood hands over to
# quasi-Newton steps. Every step's point is evaluated with its score; the
# information (the costly part of an evaluation) is formed again only where
# the last one no longer serves: after a shortened step, when the score did
# not fall to a quarter, after four steps, for the first Newton step and
# before convergence is declared (or when a step from the old information
# fails). The convergence test uses the exact score at every point. Adaptive
# nodes are re-placed after every step. With s$choose_lambda, lambda is
# updated between steps (lambda_step()) and the fit has converged only once
# lambda has settled; the lambda steps are returned in the result's
# lambda_steps. With s$near (a list of points) the fit stops, flagged in the
# result's merged, once a step lands within 0.1 of one of them (in every
# parameter).
fit_one <- function(s) {
  t_start <- proc.time()[["elapsed"]]
  set <- s$settings
  H <- s$rule$nodes
  lam_free <- isTRUE(s$choose_lambda) && is.null(s$fixed)
  st <- start_point(s)
  st$theta <- hold(s$mod, st$theta)
  if (!is.null(st$lambda) && lam_free) s$lambda <- st$lambda
  free <- if (is.null(s$fixed)) rep(TRUE, length(st$theta)) else !s$fixed
  quad <- place_quad(s$engine, st$theta, s$mod, s$r, H, isTRUE(s$rule$adaptive))
  # a point with the information formed there (age 0); the per-cluster
  # scores (an m x npar matrix from the workers) only where the fit is
  # about to end, for the fit object (not where its end is only compared
  # or a start, settings without the check), and never from the nodes of
  # tovald_shards(), which keep them
  fresh <- function(th, clusters = FALSE)
    c(eval_fit(s, th, quad, 2L, clusters = clusters && is.null(s$mod$shards)), list(age = 0L))
  # (on large data a fit from estimates near its maximum, warm_settings(),
  # may converge at its start, below: the fit object's clusters' scores are
  # formed there too where the fit ends with the check)
  at_start <- isTRUE(set$warm) && !lam_free && s$mod$N > SCREEN_N && (isTRUE(set$decrement) || isTRUE(set$check))
  cur <- fresh(st$theta, clusters = at_start && isTRUE(set$check))
  if (!is.finite(cur$loglik) || any(!is.finite(cur$score)))
    stop(numeric_failure("tovald: the log-likelihood is not finite at the start values (the data may give the model no maximum); simplify the model or check the data"))
  n <- c(EM = 0L, quasi_Newton = 0L, Newton = 0L)
  hist <- cur$loglik
  converged <- FALSE
  merged <- NA_integer_
  stalled <- 0L
  lam <- list(steps = NULL, bracket = log(LAMBDA_RANGE))
  # (such a fit whose own Newton step at the start would gain less than the
  # tolerance has converged there, without a step: the fits along a path of
  # r from starts that follow it, the refit of the r a search chose)
  if (at_start && is.finite(max(abs(cur$score[free]))) && newton_decrement(cur, free) < set$tol)
    converged <- TRUE
  while (!converged && sum(n) < set$maxit) {
    em <- n[["EM"]] < st$em.maxit
    if (!em && n[["Newton"]] == 0L && cur$age > 0L) cur <- fresh(cur$theta)
    step <- take_step(s, cur, free, quad, em, fresh, min(100L, set$maxit - sum(n)))
    quad <- step$quad
    n[[step$count]] <- n[[step$count]] + step$steps
    change <- step$new$loglik - step$from$loglik
    g0 <- max(abs(step$from$score[free]))
    cur <- step$new
    hist <- c(hist, cur$loglik)
    gmax <- max(abs(cur$score[free]))
    trace_line(set, "%siter %3d  %-6s penalised loglik %.6f  change %.3g  max|score| %.3g  step %.3g%s",
               fit_label(s), sum(n), step$kind, cur$loglik, change, gmax, if (is.null(cur$step)) NA else cur$step,
               if (lam_free) sprintf("  lambda %.4g", s$lambda) else "")
    if (!is.finite(gmax) || !is.finite(change)) break
    done <- abs(change) < set$tol && gmax < set$gtol
    # (with settings$decrement, a fit of the search over r: also after a
    # full Newton step whose point leaves a gain below the tolerance by the
    # information the step carried, or formed there, the scale-free form of
    # the test of the score)
    if (!done && isTRUE(set$decrement) && !lam_free && step$kind == "Newton" && isTRUE(cur$step == 1) &&
        (cur$age > 0L || !is.null(cur$ahead)) && is.finite(gmax))
      done <- newton_decrement(cur, free) < set$tol
    if (!done && !is.na(merged <- near_point(s, cur$theta))) break
    # (a fit of a search, see search_settings(), ends without forming the
    # information afresh, and so does a fit at the last step its budget
    # allows, whose information would serve no step: fit_r() forms it again
    # with the clusters' scores; unless lambda is still to settle)
    keep_old <- !lam_free && ((done && !isTRUE(set$check)) || (!done && sum(n) >= set$maxit))
    # (`ahead`: the point's information was formed with its score,
    # newton_level(); `age` the age it would otherwise have)
    age <- if (is.null(cur$ahead)) cur$age else cur$ahead
    needed <- age > 0L && !keep_old && (done || em || step$kind == "QN" || is.null(cur$step) || cur$step < 1 ||
                                         gmax > 0.25 * g0 || age >= 4L)
    if (needed && cur$age > 0L) cur <- fresh(cur$theta, clusters = done && isTRUE(set$check))
    if (lam_free) {
      # (lambda moves at a point short of convergence only where its
      # information would have been formed anyway, or, on large data while
      # lambda is moving, where its own Newton step would gain less than
      # 1e-3: the score there is large only because it is summed over many
      # subjects)
      moving <- !is.null(lam$steps) && lam$steps$lambda[nrow(lam$steps)] != s$lambda
      near <- (abs(change) < 1e-2 && gmax < 0.1 && (is.null(cur$ahead) || needed)) ||
        (!is.null(cur$ahead) && moving && newton_decrement(cur, free) < 1e-3)
      lm <- settle_lambda(s, cur, quad, lam, done, near, n[["EM"]] >= st$em.maxit)
      s$lambda <- lm$lambda; cur <- lm$cur; lam <- lm$lam; done <- lm$done
    }
    if (done) { converged <- TRUE; break }
    stalled <- if (step$kind == "QN" && abs(change) < set$tol) stalled + 1L else 0L
    if (stalled >= 2L) break
  }
  gmax <- max(abs(cur$score[free]))
  if (!is.finite(gmax)) converged <- FALSE
  # stopped on reaching a known point: no verdict of its own
  if (is.na(merged) && !converged) warning(not_converged(sum(n), set$maxit, gmax), call. = FALSE)
  optim_run(next_state(s, theta = cur$theta, rule = quad_rule(H, isTRUE(s$rule$adaptive))),
            optim_result(loglik = cur$loglik, converged = converged, iterations = n, history = hist, quad = quad,
                         score_max = gmax, lambda_steps = lam$steps, merged = merged, last = cur,
                         time = proc.time()[["elapsed"]] - t_start))
}

# The gain of the penalised log-likelihood that a Newton step from point
# `cur` (its score and information, over the parameters `free`) promises;
# Inf where the information is not positive definite.
newton_decrement <- function(cur, free) {
  R <- free_chol(cur$info, !free)
  g <- cur$score[free]
  if (is.null(R) || any(!is.finite(g))) return(Inf)
  0.5 * sum(forwardsolve(t(R), g)^2)
}

# The Cholesky factor of the information `info` over the free parameters
# (not `fixed`, NULL for none held), made symmetric; NULL where it is not
# finite or not positive definite.
free_chol <- function(info, fixed = NULL) {
  if (is.null(info)) return(NULL)
  free <- if (is.null(fixed)) rep(TRUE, nrow(info)) else !fixed
  I <- info[free, free, drop = FALSE]
  if (!all(is.finite(I))) return(NULL)
  tryCatch(chol((I + t(I)) / 2), error = function(e) NULL)
}

# The point of s$near that theta lies within 0.1 of (in every parameter),
# or NA.
near_point <- function(s, theta) {
  if (is.null(s$near)) return(NA_integer_)
  dist <- vapply(s$near, function(p) max(abs(p - theta)), 0)
  if (any(dist < 0.1)) which.min(dist) else NA_integer_
}

# lambda inside fit_one(): it moves where the information is fresh and the
# fit has nearly settled at the current lambda (`near`, after the EM steps,
# `em_done`); the fit has converged (`done`) only once a step at the
# converged point leaves lambda in place. `lam` carries the steps taken and
# the bracket. Returns lambda, the point, `lam` and `done`.
settle_lambda <- function(s, cur, quad, lam, done, near, em_done) {
  out <- list(lambda = s$lambda, cur = cur, lam = lam, done = FALSE)
  if (!(cur$age == 0L && em_done && (done || near))) return(out)
  lm <- lambda_move(s, cur, quad, lam$bracket)
  list(lambda = lm$lambda, cur = lm$cur, done = done && lm$settled,
       lam = list(steps = rbind(lam$steps, cbind(lm$row, nodes = s$rule$nodes)), bracket = lm$bracket))
}

# One step of fit_one() from the point `cur`: an EM-gradient (`em`) or
# Newton direction with a line search, tried again with the information
# formed afresh (`fresh`) when the carried one gives no ascent, and a run of
# at most `budget` quasi-Newton steps when neither does; on an adaptive rule
# the nodes then follow the new point. A new point without an information
# of its own carries that of `cur`, one step older. Returns the point the
# step started from (`from`, refreshed where it was), the new point, the
# rule, the kind of step (`kind`: "EM", "Newton" or "QN") and the count it
# adds to (`count`, `steps`).
take_step <- function(s, cur, free, quad, em, fresh, budget) {
  dir <- function(x) solve_pd(if (em) x$info_complete[free, free] else x$info[free, free], x$score[free])
  ahead <- function(x, d) {
    lev <- newton_level(s, x, free, em)
    line_search(s, x, d, free, quad, lev$level, lev$clusters)
  }
  d <- dir(cur)
  new <- if (!is.null(d)) ahead(cur, d)
  if (is.null(new) && cur$age > 0L) {
    cur <- fresh(cur$theta)
    d <- dir(cur)
    new <- if (!is.null(d)) ahead(cur, d)
  }
  kind <- if (em) "EM" else "Newton"
  count <- kind; steps <- 1L
  if (is.null(new)) {
    qn <- quasi_newton(s, cur, free, quad, budget)
    new <- qn$new
    kind <- "QN"; count <- "quasi_Newton"; steps <- max(qn$n, 1L)
  }
  if (isTRUE(s$rule$adaptive)) {
    quad <- place_quad(s$engine, new$theta, s$mod, s$r, s$rule$nodes, TRUE, warm = TRUE)
    new <- c(eval_fit(s, new$theta, quad, 1L), list(step = new$step))
  }
  if (new$level < 2L) {
    new$info <- cur$info; new$info_complete <- cur$info_complete
    new$age <- cur$age + 1L
  } else {
    new$age <- 0L
    if (kind == "Newton" && !isTRUE(s$rule$adaptive)) new$ahead <- cur$age + 1L
  }
  list(from = cur, new = new, quad = quad, kind = kind, count = count, steps = steps)
}

# The level at which the points of a step from `cur` are evaluated: with
# the score only (1), or on large data (more than SCREEN_N subjects), for
# a Newton step of a fit that chooses lambda or ends with the quadrature
# check, with the information too (2), and the clusters' scores where the
# step promises less than the tolerance (its point the fit's end, for the
# fit object; as fit_one()'s fresh() asks). Near the maximum nearly every
# point of such a fit on large data has its information formed afresh
# (the score falls slowly, lambda moves, convergence is declared): the
# evaluation with it costs about 1.6 times one without, both 2.6. (The
# fits of a search end on the information they carried.)
newton_level <- function(s, cur, free, em) {
  if (em || s$mod$N <= SCREEN_N || !(isTRUE(s$settings$check) || isTRUE(s$choose_lambda)))
    return(list(level = 1L, clusters = FALSE))
  end <- isTRUE(s$settings$check) && is.null(s$mod$shards) && isTRUE(newton_decrement(cur, free) < s$settings$tol)
  list(level = 2L, clusters = end)
}

# The start of fit_one() from state `s`: s$theta, or the default start,
# which on large data becomes the fit to a part of the data (from which the
# fit takes Newton steps at once, em.maxit = 0, and the search for lambda
# from the part's: lambda estimates the smoothness of the baseline, which
# does not change with the number of subjects). Returns theta, em.maxit and
# that lambda (NULL where there is none).
start_point <- function(s) {
  out <- list(theta = s$theta, em.maxit = s$settings$em.maxit)
  if (!is.null(s$theta)) return(out)
  out$theta <- start_values(s$mod)
  if (!is.null(s$fixed) || isTRUE(s$rule$adaptive)) return(out)
  sub <- subsample_start(s, out$theta)
  if (!identical(sub$theta, out$theta)) out$em.maxit <- 0L
  list(theta = sub$theta, em.maxit = out$em.maxit, lambda = sub$lambda)
}

# The warning of a fit that stopped after `iterations` (of at most `maxit`)
# without converging, max |score| `gmax` at its end.
not_converged <- function(iterations, maxit, gmax) {
  if (iterations >= maxit)
    sprintf("tovald: 'maxit' (%d iterations) reached before convergence (max |score| = %.3g); increase tovald.control(maxit =)",
            maxit, gmax)
  else sprintf("tovald: the fit did not converge (max |score| = %.3g)", gmax)
}

# Start: a cure-free complementary log-log binomial fit on the covariates and
# log time (a Weibull proportional-hazards model without cure) gives the
# hazard coefficients and a baseline; the cure intercept comes from the share
# of subjects without event among those observed latest.
# On large data the fits use the subjects of every tenth block only, of at
# most START_BLOCKS blocks (about 160,000 subjects): `sd`, start_sample().
start_values <- function(mod, sd = start_sample(mod)) {
  tt <- sd$time
  d <- sd$delta
  wt <- subject_weights(sd)
  M <- cbind(1, sd$X, sd$Zs, log(tt))
  g <- tryCatch(suppressWarnings(stats::glm.fit(M, d, weights = wt, offset = sd$off_hazard,
                                                family = stats::binomial("cloglog"))$coefficients),
                error = function(e) NULL)
  pq <- mod$p + mod$q
  if (is.null(g) || any(!is.finite(g)) || g[length(g)] <= 0) g <- c(log(-log(1 - max(mean(d), 0.05))), rep(0, pq), 1)
  b <- pmin(pmax(g[1L + seq_len(pq)], -3), 3)
  late <- tt >= stats::quantile(tt, 0.75)
  share <- if (is.null(mod$weight)) mean(1 - d[late]) else stats::weighted.mean(1 - d[late], wt[late])
  pi0 <- min(max(0.8 * share, 0.05), 0.9)
  # without a cure fraction: the cure-free baseline itself
  if (isTRUE(mod$nocure)) pi0 <- 0
  # baseline of the susceptibles: scale the cure-free one up for the cure share
  # (as one exponent: with times far from 0 against their spread both
  # factors of exp(g1) t^g overflow)
  target <- exp(g[1] + g[length(g)] * log(tt)) / (1 - pi0)
  cf <- tryCatch(stats::lm.fit(sd$B, target)$coefficients,
                 error = function(e) rep(mean(target), mod$K))
  cf[!is.finite(cf)] <- 0
  cf <- pmax(cf, 0.02 * max(mean(target), 1e-3))
  th <- numeric(mod$ix$npar)
  th[mod$ix$alpha[seq_len(min(1L, length(mod$ix$alpha)))]] <- stats::qlogis(pi0)
  th[c(mod$ix$betax, mod$ix$betaz)] <- b
  th[mod$ix$logsigma] <- log(0.5)
  th[mod$ix$gamma] <- log(cf)
  th
}

START_BLOCKS <- 20L

# The subjects a start is computed from (those of start_subjects()): their
# times, events, weights, offsets, designs and basis, from the model
# itself, or for data on the workers of tovald_shards() as the nodes return
# them (shard_sample()).
start_sample <- function(mod) {
  if (!is.null(mod$shards)) return(shard_sample(mod, start_clusters(mod, most = START_BLOCKS)))
  i <- start_subjects(mod, most = START_BLOCKS)
  if (length(i) == mod$N) return(mod)
  pick <- function(v) if (!is.null(v)) v[i]
  list(N = length(i), time = mod$time[i], delta = mod$delta[i], X = mod$X[i, , drop = FALSE],
       Zs = mod$Zs[i, , drop = FALSE], C = if (!is.null(mod$C)) mod$C[i, , drop = FALSE], B = mod$B[i, , drop = FALSE],
       weight = pick(mod$weight), off_cure = pick(mod$off_cure), off_hazard = pick(mod$off_hazard))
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
  f <- unless_numeric(suppressWarnings(fit_one(sub)))
  if (is.null(f) || any(!is.finite(f$state$theta))) return(list(theta = theta))
  list(theta = f$state$theta, lambda = if (isTRUE(s$choose_lambda)) f$state$lambda)
}

# The value of expr (a list, or a run) with the warnings it gives kept in
# $warnings (a run's in its result's) instead of given; errors pass.
with_warnings <- function(expr) {
  w <- character(0)
  v <- withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
  if (inherits(v, "optim_run")) return(amend_result(v, warnings = w))
  if (!is.null(v)) v$warnings <- w
  v
}


# A lambda step of state `s` at point `cur` (its information fresh) with
# the rule `quad`: the new lambda, cur moved to it (repenalise()), the
# step's row, whether lambda has settled, and the bracket for the next.
lambda_move <- function(s, cur, quad, bracket) {
  probe <- function(dv) eval_fit(s, cur$theta + dv, quad, 2L)$info
  ls <- lambda_step(cur, s$mod, s$lambda, probe, bracket)
  if (!ls$settled) cur <- repenalise(cur, s$mod, s$lambda, ls$lambda)
  list(lambda = ls$lambda, cur = cur, row = ls$row, settled = ls$settled, bracket = ls$bracket)
}
