# The engine on the data where fits used to fail: large clusters, a large
# random-effect sd, many nodes; the reported log-likelihood against direct
# integration written out here from the model's formulas; the same fit with
# one and with two workers.

# Log of cluster j's integral at theta by stats::integrate, from the
# subject probabilities written out by hand (r = 0): event (1 - pi)(1 - S),
# no event pi + (1 - pi) S, S = exp(-Lambda0(t) exp(eta + sigma b)).
direct_cluster <- function(theta, mod, j, mu = 0, s = 1) {
  ix <- mod$ix
  i <- which(mod$cid == j)
  W <- cbind(mod$X[i, , drop = FALSE], mod$Zs[i, , drop = FALSE])
  pi_ <- plogis(drop(cbind(1, W) %*% theta[ix$alpha]))
  u0 <- log(drop(mod$B[i, , drop = FALSE] %*% exp(theta[ix$gamma]))) +
    drop(W %*% theta[c(ix$betax, ix$betaz)])
  sg <- exp(theta[ix$logsigma])
  d <- mod$delta[i]
  lf <- function(b) vapply(b, function(bb) {
    S <- exp(-exp(u0 + sg * bb))
    sum(ifelse(d == 1, log(1 - pi_) + log1p(-S), log(pi_ + (1 - pi_) * S))) + dnorm(bb, log = TRUE)
  }, 0)
  f0 <- lf(mu)
  br <- sort(unique(c(-20, mu + s * c(-6, -3, -1, 0, 1, 3, 6), 20)))
  v <- sum(vapply(seq_along(br)[-1], function(k)
    integrate(function(b) exp(lf(b) - f0), br[k - 1], br[k], rel.tol = 1e-12, subdivisions = 1000L)$value, 0))
  log(v) + f0
}

direct_total <- function(theta, mod, quad) {
  ns <- asNamespace("TOVALD")
  mu <- if (isTRUE(quad$adaptive)) quad$mu else numeric(mod$m)
  s <- if (isTRUE(quad$adaptive)) quad$s else rep(1, mod$m)
  sum(vapply(seq_len(mod$m), function(j) direct_cluster(theta, mod, j, mu[j], s[j]), 0)) -
    ns$penalty_value(theta, mod)
}

quiet_fit <- function(...) suppressMessages(tovald(..., lambda = 1, control = tovald.control(multistart = FALSE), time = "obs_time", cluster = "id"))

test_that("fits recover the truth with clusters of 150 and of 2,500 subjects", {
  cases <- list(
    list(d = tovald_simulate(m = 30, sizes = 150, p = 1, q = 1, seed = 1), f = event ~ x1 | z1),
    list(d = tovald_simulate(m = 5, sizes = 2500, p = 2, q = 1, seed = 2), f = event ~ x1 + x2 | z1))
  for (cs in cases) {
    fit <- quiet_fit(cs$f, cs$d)
    tr <- attr(cs$d, "truth")
    k <- c(paste0("cure:", names(tr$cure)), paste0("hazard:", names(tr$hazard)))
    # subject-level coefficients, which so many subjects pin down
    sub <- grepl(":x", k)
    est <- coef(fit)[k][sub]
    truth <- c(tr$cure, tr$hazard)[sub]
    expect_true(fit$converged)
    expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
    expect_true(all(abs(est - truth) < 4 * sqrt(diag(vcov(fit)))[k][sub]), info = paste(round(est, 3), collapse = " "))
    expect_lt(fit$quad_check, 1e-3)
  }
})

test_that("sd 3, nodes = 200 and adaptive 80: converged fits whose log-likelihood matches direct integration", {
  cases <- list(
    list(d = tovald_simulate(m = 60, sizes = 2:8, sigma = 3, seed = 3), args = list()),
    list(d = tovald_simulate(m = 15, sizes = 30:50, sigma = 3, seed = 4), args = list()),
    list(d = tovald_simulate(m = 40, sizes = 2:8, seed = 5), args = list(nodes = 200)),
    list(d = tovald_simulate(m = 15, sizes = 30:50, sigma = 1.5, seed = 6), args = list(nodes = 80, adaptive = TRUE)))
  for (cs in cases) {
    fit <- do.call(quiet_fit, c(list(event ~ x1 + x2 | z1 + z2, cs$d), cs$args))
    expect_true(fit$converged)
    expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
    expect_lt(max(abs(fit$score)), 1e-3)
    mod <- fit$model
    th <- TOVALD:::optimiser_theta(fit)
    om <- TOVALD:::optimiser_model(fit)
    err <- abs(fit$loglik - direct_total(th, om, fit$quad))
    expect_lt(err, 1e-4)
    # the check does not understate the error
    expect_gte(fit$quad_check + 1e-7, err)
  }
})

test_that("clusters of 1,100 and 5,000 subjects with sd 4: finite and accurate log-likelihood", {
  ns <- asNamespace("TOVALD")
  for (n in c(1100, 5000)) {
    d <- tovald_simulate(m = 2, sizes = n, sigma = 4, seed = 8)
    mod <- model_of(event ~ x1 + x2 | z1 + z2, d)
    mod$r <- 0
    tr <- attr(d, "truth")
    th <- ns$start_values(mod)
    th[1:10] <- c(tr$cure, tr$hazard, log(tr$sigma))
    q <- make_quad(th, mod, 40L, TRUE)
    ll <- marginal_loglik(th, mod, q)
    expect_true(is.finite(ll))
    expect_lt(abs(ll - direct_total(th, mod, q)), 1e-4)
  }
})

test_that("1, 2 and 4 threads and a socket cluster of 2 give the same fit, on one chunk and on many", {
  skip_on_os("windows")
  ctl <- function(w) tovald.control(workers = w, multistart = FALSE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # the workers look where this session looks for the package
  set_lib <- function(p) .libPaths(p)
  environment(set_lib) <- globalenv()
  parallel::clusterCall(cl, set_lib, .libPaths())
  # 150 subjects (one chunk of clusters) and about 12,500 (several)
  for (m in c(30L, 2500L)) {
    d <- tovald_simulate(m = m, sizes = 2:8, seed = 9)
    f1 <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = ctl(1))
    for (w in list(2L, 4L, cl)) {
      fw <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = ctl(w))
      tol <- if (is.numeric(w)) 1e-10 else 1e-8
      expect_equal(coef(fw), coef(f1), tolerance = tol)
      expect_equal(fw$loglik, f1$loglik, tolerance = tol)
      expect_equal(vcov(fw), vcov(f1), tolerance = 1e-8)
      expect_equal(vcov(fw, type = "robust"), vcov(f1, type = "robust"), tolerance = 1e-8)
    }
  }
  expect_error(tovald.control(workers = 0), "workers")
})

test_that("a fit on a socket cluster sets TCP_NODELAY on both ends of its connections", {
  skip_on_os("windows")
  skip_if(!is.null(getOption("socketOptions")))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  set_lib <- function(p) .libPaths(p)
  environment(set_lib) <- globalenv()
  parallel::clusterCall(cl, set_lib, .libPaths())
  # the workers' sockets, and this process's sockets whose ports mirror them
  ends <- function() {
    w <- do.call(rbind, parallel::clusterCall(cl, TOVALDengine::tcp_sockets))
    m <- TOVALDengine::tcp_sockets()
    key <- function(a, b) paste(a, b)
    list(node = w, master = m[key(m[, "local"], m[, "peer"]) %in% key(w[, "peer"], w[, "local"]), , drop = FALSE])
  }
  e0 <- ends()
  expect_equal(nrow(e0$master), 2L)
  expect_true(all(e0$node[, "nodelay"] == 0L) && all(e0$master[, "nodelay"] == 0L))
  # several chunks of clusters, so that both nodes get a share
  d <- tovald_simulate(m = 2500, sizes = 2:8, seed = 9)
  tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1,
         control = tovald.control(workers = cl, multistart = FALSE))
  e1 <- ends()
  expect_equal(e1$master[, "nodelay"], c(1L, 1L))
  expect_equal(e1$node[, "nodelay"], c(1L, 1L))
})

test_that("the default fit on 1 and 2 threads is identical, starts and screening included", {
  # about 6,000 subjects: screening, starts and refits on several chunks
  d <- tovald_simulate(m = 1200, sizes = 2:8, seed = 4)
  fit <- function(w) tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id",
                            control = tovald.control(workers = w))
  f1 <- fit(1L)
  f2 <- fit(2L)
  expect_identical(coef(f2), coef(f1))
  expect_identical(f2$loglik, f1$loglik)
  expect_identical(vcov(f2), vcov(f1))
  expect_identical(f2$starts, f1$starts)
})

test_that("the default number of threads: all processors but one, the option, OMP_THREAD_LIMIT, R CMD check", {
  most <- as.integer(max(1L, TOVALDengine::kernel_threads() - 1L))
  cases <- list(
    list(opt = NULL, omp = "", chk = "", want = most),
    list(opt = 3L, omp = "", chk = "", want = 3L),
    list(opt = 3L, omp = "2", chk = "", want = 2L),
    list(opt = NULL, omp = "1", chk = "", want = 1L),
    list(opt = 5L, omp = "", chk = "TRUE", want = 2L),
    list(opt = 1L, omp = "", chk = "TRUE", want = 1L),
    list(opt = 4L, omp = "", chk = "false", want = 4L),
    list(opt = 4L, omp = "junk", chk = "", want = 4L))
  old_env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  old_opt <- options(TOVALD.threads = NULL)
  on.exit({
    options(old_opt)
    for (nm in names(old_env)) if (is.na(old_env[[nm]])) Sys.unsetenv(nm) else do.call(Sys.setenv, as.list(old_env[nm]))
  }, add = TRUE)
  for (cs in cases) {
    options(TOVALD.threads = cs$opt)
    Sys.setenv(OMP_THREAD_LIMIT = cs$omp, `_R_CHECK_LIMIT_CORES_` = cs$chk)
    expect_identical(tovald_threads(), cs$want, label = paste(cs, collapse = " "))
    expect_identical(tovald.control()$workers, cs$want)
  }
  Sys.setenv(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "")
  for (bad in list(0, 1.5, "2", c(2, 3), NA_real_)) {
    options(TOVALD.threads = bad)
    expect_error(tovald_threads(), "TOVALD.threads")
  }
})

test_that("a stopped cluster falls back to threads with a warning", {
  d <- tovald_simulate(m = 40, sizes = 2:6, seed = 9)
  cl <- parallel::makePSOCKcluster(2)
  parallel::stopCluster(cl)
  ctl <- function(w) tovald.control(workers = w, multistart = FALSE)
  expect_warning(f2 <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = ctl(cl)),
                 sprintf("does not answer .* evaluating on %s of this process",
                         TOVALD:::n_of(min(2L, TOVALDengine::kernel_threads()), "thread")))
  f1 <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = ctl(1))
  expect_equal(coef(f2), coef(f1), tolerance = 1e-10)
  # the fit keeps the stopped cluster in its settings: its profiles and
  # bootstrap run on threads, with one warning
  expect_warning(p2 <- confint(f2, "hazard:x1", method = "profile"), "does not answer")
  expect_equal(p2, suppressMessages(confint(f1, "hazard:x1", method = "profile")), tolerance = 1e-6)
  expect_warning(b2 <- tovald_boot(f2, R = 2, seed = 1, progress = FALSE), "does not answer")
  expect_equal(b2$t, tovald_boot(f1, R = 2, seed = 1, progress = FALSE)$t, tolerance = 1e-6)
})

test_that("workers that cannot load the package give an error naming the argument", {
  d <- tovald_simulate(m = 2500, sizes = 2:8, seed = 9)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # only R's own library on the workers
  parallel::clusterEvalQ(cl, .libPaths(.Library))
  skip_if(any(unlist(parallel::clusterEvalQ(cl, nzchar(system.file(package = "TOVALD"))))))
  ctl <- tovald.control(workers = cl, multistart = FALSE)
  msg <- "cannot be loaded on 2 of the 2 workers of tovald.control\\(workers =\\)"
  expect_error(tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = ctl), msg)
})

test_that("fit_r holds fixed parameters at their start values and maximises over the others", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 60, sizes = 2:8, seed = 2)
  fit <- quiet_fit(event ~ x1 + x2 | z1, d)
  om <- ns$optimiser_model(fit)
  th <- ns$optimiser_theta(fit)
  k <- om$ix$betax[1]
  th0 <- th
  th0[k] <- th[k] + 0.3
  fx <- seq_along(th) == k
  f <- ns$fit_r(optim_at(om, fit$r, fit$quad$H, fit$quad$adaptive, fit$control, th0, fixed = fx))
  expect_true(f$result$converged)
  expect_identical(f$state$theta[k], th0[k])
  expect_lt(f$result$loglik, fit$loglik)
  expect_lt(max(abs(f$result$score[!fx])), 1e-3)
  expect_equal(dim(f$result$info), c(length(th), length(th)))
})

test_that("a run of the optimiser takes a state and returns one with its result, and a refit from it stays at the estimates", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 60, sizes = 2:8, seed = 2)
  ctl <- tovald.control(multistart = FALSE)
  # lambda given, and lambda chosen from the data within the fit (from 1)
  cases <- list(list(lambda = 2, choose = FALSE), list(lambda = NULL, choose = TRUE))
  for (cs in cases) {
    fit <- suppressMessages(tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id",
                                   lambda = cs$lambda, control = ctl))
    om <- ns$optimiser_model(fit)
    s0 <- optim_at(om, fit$r, 20L, NULL, fit$control, lambda = if (cs$choose) 1 else cs$lambda,
                   choose_lambda = cs$choose)
    f <- ns$fit_r(s0)
    # the run: the state (its own fields only) beside the result (its fixed fields)
    expect_s3_class(f, "optim_run")
    expect_named(f, c("state", "result"))
    expect_named(f$state, ns$STATE_FIELDS)
    expect_named(f$result, ns$RESULT_FIELDS)
    # the state made as tovald() makes it gives the fit's estimates and lambda
    expect_identical(unname(ns$user_theta(fit, f$state$theta)), unname(coef(fit)))
    expect_identical(f$result$loglik, fit$loglik)
    expect_identical(f$state$lambda, fit$model$lambda)
    expect_identical(f$state$rule, list(nodes = fit$quad$H, adaptive = fit$quad$adaptive))
    # from the state returned, lambda now held: converged in a step or two
    g <- ns$fit_r(ns$next_state(f$state, choose_lambda = FALSE))
    expect_true(g$result$converged)
    expect_equal(g$result$loglik, f$result$loglik, tolerance = 1e-10)
    expect_lte(sum(g$result$iterations), 2L)
  }
  expect_error(ns$next_state(s0, nodes = 5L), "not a field of the optimiser's state: nodes")
  # neither part takes a field it does not have: a result is made by its
  # constructor, and changed only into a new one
  res <- f$result
  expect_error(ns$next_result(res, nodes = 5L), "not a field of a run's result: nodes")
  expect_error(ns$next_result(res, converged = NA), "not a valid field of a run's result: converged")
  expect_error(res$nodes <- 5L, "made by optim_result\\(\\)")
  expect_error(res$loglik <- 0, "made by optim_result\\(\\)")
  expect_error(res[["nodes"]] <- 5L, "made by optim_result\\(\\)")
  expect_error(f$result <- res, "made by optim_run\\(\\)")
  expect_error(f$state$loglik <- 0, "not a field of the optimiser's state: loglik")
  expect_identical(ns$next_result(res, loglik = 0)$loglik, 0)
  expect_identical(ns$next_result(res, loglik = 0)[-1], res[-1])
})

test_that("refining the quadrature stops at a refit that does not converge and keeps the last converged rule", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 60, sizes = 2:8, seed = 2)
  fit <- quiet_fit(event ~ x1 + x2 | z1, d)
  om <- ns$optimiser_model(fit)
  f0 <- ns$fit_r(optim_at(om, fit$r, 20L, FALSE, fit$control, ns$optimiser_theta(fit)))
  # a fit whose check asks for richer rules, away from the maximum
  eng <- ns$engine_open(om, 1L)
  on.exit(ns$engine_close(eng), add = TRUE)
  s0 <- ns$next_state(f0$state, theta = f0$state$theta + 0.4, engine = eng)
  r0 <- ns$next_result(f0$result, quad_check = 1)
  # the warning of a check still missing names what is left to try
  cases <- list(list(maxit = 2L, converged = FALSE, H = 20L, adaptive = FALSE,
                     advice = "; a refit with 40 adaptive nodes did not converge"),
                list(maxit = 500L, converged = TRUE, H = 40L, adaptive = TRUE, advice = "; use more nodes$"))
  for (cs in cases) {
    f0 <- ns$optim_run(ns$next_state(s0, settings = ns$optim_settings(utils::modifyList(fit$control, list(maxit = cs$maxit)))),
                       r0)
    f <- ns$refine_quad(f0, 20L)
    expect_identical(f$result$converged, cs$converged)
    expect_identical(c(f$state$rule$nodes, f$state$rule$adaptive), c(cs$H, cs$adaptive))
    expect_gt(sum(f$result$iterations), sum(f0$result$iterations))
    expect_match(ns$quad_warning(ns$amend_result(f, quad_check = 0.01)), cs$advice)
    if (cs$converged) {
      expect_lt(f$result$quad_check, 1e-4)
      expect_length(f$result$warnings, 0L)
    } else {
      expect_identical(f$state$theta, f0$state$theta)
      expect_match(f$result$warnings, "refit with 40 adaptive nodes from the estimates did not converge within 2 iterations")
    }
  }
})

test_that("the quadrature check's shift is the move of the estimates to the richer rule's maximum, in standard errors", {
  # a fixed rule of 10 nodes, checked at 40, and the fit at 40: the shift
  # of the check (one Newton step) against the distance between the two
  # maxima in the metric of the covariance, sqrt(d' V^-1 d), which bounds
  # every coefficient's move in its own standard errors
  for (sg in c(1, 1.5)) {
    d <- tovald_simulate(m = 200, sizes = 5:15, sigma = sg, seed = 1)
    fit <- function(H) suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, time = "obs_time", cluster = "id",
                                               nodes = H, adaptive = FALSE, lambda = 5,
                                               control = tovald.control(multistart = FALSE, workers = 1, tol = 1e-10,
                                                                        gtol = 1e-6)))
    f10 <- fit(10)
    f40 <- fit(40)
    dd <- coef(f40) - coef(f10)
    V <- vcov(f10)
    dist <- sqrt(drop(dd %*% solve(V, dd)))
    expect_gt(dist, 1e-3)
    expect_equal(f10$quad_shift, dist, tolerance = 0.1)
    expect_lte(max(abs(dd) / sqrt(diag(V))), 1.1 * f10$quad_shift)
    expect_equal(f10$quad_check, abs(f40$loglik - f10$loglik), tolerance = 0.1)
  }
})

test_that("the quadrature check passes on the absolute target, or on large data on the log-likelihood and the shift", {
  ns <- asNamespace("TOVALD")
  cases <- list(list(N = 1000, qc = 5e-5, shift = Inf, slack = 1, miss = FALSE),
                list(N = 1000, qc = 5e-3, shift = 0, slack = 1, miss = TRUE),
                list(N = 1000, qc = 5e-4, shift = 0, slack = 10, miss = FALSE),
                list(N = 1e6, qc = 5e-3, shift = 0.005, slack = 1, miss = FALSE),
                list(N = 1e6, qc = 5e-3, shift = 0.02, slack = 1, miss = TRUE),
                list(N = 1e6, qc = 0.02, shift = 0.001, slack = 1, miss = TRUE),
                list(N = 1e6, qc = 0.05, shift = 0.05, slack = 10, miss = FALSE),
                list(N = 1e6, qc = 5e-3, shift = Inf, slack = 1, miss = TRUE),
                list(N = 1e6, qc = 5e-3, shift = NULL, slack = 1, miss = TRUE),
                list(N = 1e6, qc = NA_real_, shift = 0, slack = 1, miss = TRUE))
  for (cs in cases) {
    f <- list(state = list(mod = list(N = cs$N)), result = list(quad_check = cs$qc, quad_shift = cs$shift))
    expect_identical(ns$quad_misses(f, cs$slack), cs$miss, info = paste(cs[c("N", "qc", "slack")], collapse = " "))
  }
  # sqrt(g' I^-1 g) over the free parameters; Inf without a positive definite information
  expect_equal(ns$quad_shift(c(2, 1), diag(c(4, 1))), sqrt(2))
  expect_equal(ns$quad_shift(c(2, 1), diag(c(4, 1)), fixed = c(FALSE, TRUE)), 1)
  expect_identical(ns$quad_shift(c(2, 1), diag(c(4, -1))), Inf)
  expect_identical(ns$quad_shift(c(2, 1), NULL), Inf)
})

test_that("the quadrature check from every tenth block of clusters bounds the one on all of them", {
  # (on more than a million subjects the check is formed so; here on 2e5
  # subjects, 24 blocks, with the threshold lowered): at the estimates of
  # a fit, rules that miss by much or little, with sd 0.7 and 2
  ns <- asNamespace("TOVALD")
  for (sg in c(0.7, 2)) {
    d <- tovald_simulate(m = 2e4, sizes = 10, r = 1, sigma = sg, seed = 5)
    f <- suppressMessages(tovald(event ~ x1 + x2 | z1 + z2, d, time = "obs_time", cluster = "id", r = 1,
                                 control = tovald.control(workers = 2, multistart = FALSE, hazard0 = "zero")))
    th <- ns$optimiser_theta(f)
    mod <- ns$standardised_model(f)$mod
    eng <- ns$engine_open(mod, 2L)
    s <- ns$optim_state(mod, 1, theta = th, engine = eng)
    expect_null(ns$sampled_check(s, list(quad = ns$fixed_quad(20L), last = list(score = 0)), ns$fixed_quad(80L)))
    for (H in c(6L, 10L, 20L)) {
      q <- ns$fixed_quad(H)
      ref <- ns$fixed_quad(4L * H)
      last <- ns$eval_fit(s, th, q, 2L)
      full <- ns$eval_fit(s, th, ref, 1L)
      got <- ns$sampled_check(s, list(loglik = last$loglik, quad = q, last = last), ref, above = 0)
      want <- c(change = abs(full$loglik - last$loglik), shift = ns$quad_shift(full$score, last$info))
      info <- sprintf("sd %g, %d nodes", sg, H)
      # never below the check on all the clusters, and near it where the
      # rule misses clearly
      expect_true(all(c(got$change, got$shift) >= want), info = info)
      if (want[["change"]] > 1) expect_lt(got$change, 2 * want[["change"]], label = info)
    }
  }
})
