# Inference: the cluster sandwich, the cluster bootstrap, profile intervals.

small_fit <- function(seed = 3, m = 40, ...) {
  d <- tovald_simulate(m = m, sizes = 2:6, r = 0, sigma = 0.6, p = 1, q = 1,
                       cure = c(-0.5, 0.8, -0.5), hazard = c(0.7, -0.5), seed = seed)
  tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", adaptive = FALSE, ...)
}

# The per-cluster lists the compiled routines take, from a model's stacked
# arrays (subjects in cluster order).
routine_lists <- function(mo) {
  sp <- split(seq_len(mo$N), mo$cid)
  list(deltaF = lapply(sp, function(i) mo$delta[i]),
       xF = lapply(sp, function(i) mo$X[i, , drop = FALSE]),
       xF1 = lapply(sp, function(i) mo$X[i, 1]),
       basisF = lapply(sp, function(i) t(mo$B[i, , drop = FALSE])))
}

# Marginal log-likelihood of every cluster (log of its quadrature sum),
# written out from the compiled normalising constants of the fit's data.
cluster_logliks <- function(fit, theta) {
  mo <- TOVALD:::with_basis(fit$model)
  ix <- mo$ix
  L <- routine_lists(mo)
  drop(log(NormalConstant(gauss_hermite(fit$nodes), theta[ix$betax], theta[ix$betaz],
                          theta[ix$alpha], theta[ix$logsigma], L$deltaF, mo$p, mo$q, mo$m,
                          mo$nvec, L$xF, mo$zmat, theta[ix$gamma], L$basisF, fit$r)))
}

test_that("the robust covariance is the sandwich of the clusters' scores", {
  fit <- small_fit()
  th <- unname(coef(fit))
  # the clusters' scores by central differences of their log-likelihoods
  S <- sapply(seq_along(th), function(k) {
    h <- 1e-5 * max(1, abs(th[k]))
    tp <- tm <- th
    tp[k] <- tp[k] + h; tm[k] <- tm[k] - h
    (cluster_logliks(fit, tp) - cluster_logliks(fit, tm)) / (2 * h)
  })
  expect_equal(unname(fit$score_clusters), S, tolerance = 1e-5)
  V <- vcov(fit)
  hand <- V %*% crossprod(S) %*% V
  expect_equal(unname(vcov(fit, type = "robust")), unname(hand), tolerance = 1e-5)
  expect_identical(dimnames(vcov(fit, type = "robust")), dimnames(V))
  # the sandwich and the model-based matrix estimate the same thing here
  # (roughly, with 40 clusters)
  ratio <- sqrt(diag(vcov(fit, type = "robust")) / diag(V))[1:5]
  expect_true(all(ratio > 1 / 3 & ratio < 3))
})

test_that("the cluster bootstrap is reproducible and independent of the number of workers", {
  fit <- small_fit(m = 30)
  b1 <- tovald_boot(fit, R = 4, seed = 11, workers = 1, progress = FALSE)
  b2 <- tovald_boot(fit, R = 4, seed = 11, workers = 2, progress = FALSE)
  expect_false(anyNA(b1$t))
  expect_identical(b1$t, b2$t)
  set.seed(5); b3 <- tovald_boot(fit, R = 2, progress = FALSE)
  set.seed(5); b4 <- tovald_boot(fit, R = 2, progress = FALSE, workers = 2)
  expect_identical(b3$t, b4$t)
  expect_false(isTRUE(all.equal(b1$t[1:2, ], b3$t)))
  # a seed leaves the session's stream where it was
  set.seed(9); u1 <- runif(1)
  set.seed(9); tovald_boot(fit, R = 1, seed = 2, progress = FALSE); u2 <- runif(1)
  expect_identical(u1, u2)
  # the intervals are the quantiles of the replicates
  ci <- confint(fit, "hazard:x1", method = "boot", boot = b1, level = 0.8)
  q <- quantile(b1$t[, "hazard:x1"], c(0.1, 0.9), names = FALSE)
  expect_equal(unname(ci[1, ]), q)
  cb <- confint(fit, "hazard:x1", method = "boot", boot = b1, level = 0.8, boot.type = "basic")
  expect_equal(unname(cb[1, ]), 2 * coef(fit)[["hazard:x1"]] - rev(q))
})

test_that("printing a bootstrap gives its bias and standard error over the replicates that converged", {
  # replicate 2 failed; the others give a: 1, 2 and b: 2, 5
  b <- structure(list(t = rbind(c(a = 1, b = 2), c(NA, NA), c(2, 5)), t0 = c(a = 1.5, b = 4), R = 3L,
                      seed = 7, failed = 1L), class = "tovald_boot")
  out <- capture.output(print(b))
  expect_match(out[1], "2 of 3 replicates converged (seed 7)", fixed = TRUE)
  expect_match(out, "^a +1\\.5 +0\\.0 +0\\.7071$", all = FALSE)
  expect_match(out, "^b +4\\.0 +-0\\.5 +2\\.1213$", all = FALSE)
})

test_that("a resample is made of whole clusters, a cluster drawn twice counting twice", {
  fit <- small_fit(m = 30)
  d2 <- TOVALD:::resample_data(fit, c(3, 3, 7))
  n <- fit$model$nvec
  expect_identical(as.numeric(table(d2$id)), n[c(3, 3, 7)])
  mo <- TOVALD:::refit_model(fit, d2)
  expect_identical(mo$m, 3L)
  # the resample of every cluster once is the data: the refit stays at the estimates
  same <- TOVALD:::boot_replicate(fit, seq_len(fit$m), fit$control)
  expect_equal(same, unname(coef(fit)), tolerance = 1e-4)
})

test_that("profile intervals agree with a direct scan of the profile log-likelihood", {
  fit <- small_fit(lambda = 1, control = tovald.control(nknots = 2))
  # the penalised log-likelihood the fit maximised: that of the model on the
  # optimiser's (standardised) scale, at the user's parameters mapped to it
  mo <- TOVALD:::optimiser_model(fit)
  Tm <- TOVALD:::fit_map(fit)
  gh <- gauss_hermite(fit$nodes)
  th0 <- unname(coef(fit))
  L <- routine_lists(mo)
  ll <- function(th) Loglikelihood(solve(Tm, th), gh, L$deltaF, L$xF1, mo$zmat, mo$m,
                                   mo$nvec, fit$r, L$basisF, 1L, 1L, mo$lambda, mo$omega, TRUE)
  expect_equal(ll(th0), fit$loglik, tolerance = 1e-5)
  pars <- c("hazard:x1", "log(sigma)", "cure:(Intercept)")
  ci <- confint(fit, pars, method = "profile")
  wald <- confint(fit, pars)
  for (nm in rownames(ci)) {
    k <- match(nm, names(coef(fit)))
    # the profile on a grid from the estimate outwards, each point maximised
    # by nlminb without gradients from the point before
    scan <- function(to) {
      grid <- seq(th0[k], to, length.out = 16)
      start <- th0[-k]
      prof <- numeric(length(grid))
      for (g in seq_along(grid)) {
        o <- nlminb(start, function(u) { th <- th0; th[-k] <- u; th[k] <- grid[g]; -ll(th) },
                    control = list(rel.tol = 1e-12, iter.max = 500, eval.max = 2000))
        prof[g] <- -o$objective
        start <- o$par
      }
      drop2 <- 2 * (fit$loglik - prof) - qchisq(0.95, 1)
      i <- which(drop2 > 0)[1]
      approx(drop2[c(i - 1, i)], grid[c(i - 1, i)], 0)$y
    }
    lo <- scan(ci[nm, 1] - 0.1 * diff(ci[nm, ]))
    hi <- scan(ci[nm, 2] + 0.1 * diff(ci[nm, ]))
    expect_equal(unname(ci[nm, ]), c(lo, hi), tolerance = 0.01 * diff(ci[nm, ]))
    expect_false(isTRUE(all.equal(unname(ci[nm, ]), unname(wald[nm, ]), tolerance = 1e-2)))
  }
})

test_that("a profile interval reaches beyond a second maximum inside the confidence set", {
  # 100 clusters of 2-8 at r = 1: the starts end at two maxima 0.3 apart,
  # with x1's cure effect of opposite signs; both lie inside the 95% set
  d <- tovald_simulate(m = 100, sizes = 2:8, r = 1, sigma = exp(-0.36), p = 2, q = 1,
                       cure = c(-0.5, 0.5, -0.5, 0.4), hazard = c(0.5, -0.5, -0.4),
                       baseline = function(t) 0.5 * t^1.2, obs_range = c(0.1, 4), seed = 14)
  fit <- suppressWarnings(tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, adaptive = FALSE))
  gap <- fit$loglik - fit$starts$logLik
  i <- which(fit$starts$converged & gap > 1e-3)[1]
  expect_lt(gap[i], qchisq(0.95, 1) / 2)
  other <- TOVALD:::user_theta(fit, attr(fit$starts, "theta")[i, ])
  k <- match("cure:x1", names(coef(fit)))
  th0 <- unname(coef(fit))
  expect_gt(abs(other[k] - th0[k]), 1)
  ci <- confint(fit, "cure:x1", method = "profile")
  expect_true(ci[1, 1] < min(th0[k], other[k]) && max(th0[k], other[k]) < ci[1, 2])
  # the drop of the profile at each bound, maximised by nlminb from the
  # maximum on that side: the chi-squared cutoff (p = 2: the log-likelihood
  # of the engine, checked against the compiled one elsewhere)
  mo <- TOVALD:::optimiser_model(fit)
  mo$r <- fit$r
  Tm <- TOVALD:::fit_map(fit)
  quad <- TOVALD:::make_quad(solve(Tm, th0), mo, fit$nodes, FALSE)
  ll <- function(th) TOVALD:::marginal_loglik(solve(Tm, th), mo, quad)
  expect_equal(ll(th0), fit$loglik, tolerance = 1e-6)
  side <- if (other[k] > th0[k]) c(1, 2) else c(2, 1)
  starts <- list(th0, other)
  for (j in 1:2) {
    st <- starts[[side[j]]]
    o <- nlminb(st[-k], function(u) { th <- st; th[-k] <- u; th[k] <- ci[1, j]; -ll(th) },
                control = list(rel.tol = 1e-12, iter.max = 1000, eval.max = 5000))
    expect_equal(2 * (fit$loglik + o$objective), qchisq(0.95, 1), tolerance = 0.05)
  }
})
