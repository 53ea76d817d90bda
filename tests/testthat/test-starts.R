# Starting points: the swapped-sign starts reach a maximum the default start
# misses; the table of starts and its note; workers do not change the fit.

# 100 clusters of 2-8 at r = 1, where the default start ends at a lower
# maximum (x1's effect shared the wrong way between the cure and hazard parts).
two_modes <- function() {
  tovald_simulate(m = 100, sizes = 2:8, r = 1, sigma = exp(-0.36), p = 2, q = 1,
                  cure = c(-0.5, 0.5, -0.5, 0.4), hazard = c(0.5, -0.5, -0.4),
                  baseline = function(t) 0.5 * t^1.2, obs_range = c(0.1, 4), seed = 1)
}

test_that("a swapped-sign start finds a higher maximum than the default start", {
  d <- two_modes()
  one <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, control = tovald.control(multistart = FALSE))
  expect_null(one$starts)
  expect_length(TOVALD:::starts_note(one), 0L)
  # the model and estimates the optimiser saw (standardised covariates)
  mod <- TOVALD:::optimiser_model(one)
  th <- TOVALD:::optimiser_theta(one)
  sw <- TOVALD:::swapped_starts(mod, th)
  expect_equal(sw[["x1 swapped"]][c(2, 5)], -th[c(2, 5)])
  expect_equal(sw[["x1 swapped"]][-c(2, 5)], th[-c(2, 5)])
  g <- TOVALD:::fit_r(optim_at(mod, 1, one$quad$H, one$quad$adaptive, one$control, sw[["x1 swapped"]]))$result
  expect_true(g$converged)
  expect_gt(g$loglik, one$loglik + 1)

  # the fit from all starts reaches that maximum (at a lambda chosen there;
  # g holds the one chosen at the default start's)
  best <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1)
  expect_lt(abs(best$loglik - g$loglik), 0.01)
  expect_true(best$converged)
  expect_true(all(best$starts$logLik <= best$loglik + 1e-8, na.rm = TRUE))
  expect_true(any(best$starts$logLik < best$loglik - 1))
  note <- TOVALD:::starts_note(best)
  expect_match(note[1], "different maxima")
  expect_true(any(grepl("'default' ended 1.5", note)))
  # the kept fit is the swapped one: x1's hazard effect changes sign
  expect_lt(coef(best)[["hazard:x1"]] * coef(one)[["hazard:x1"]], 0)
})

test_that("the fit from several starts does not depend on the number of workers", {
  d <- two_modes()
  c2 <- tovald.control(se = FALSE, workers = 2)
  f1 <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, control = tovald.control(se = FALSE))
  f2 <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, control = c2)
  expect_identical(coef(f1), coef(f2))
  expect_identical(f1$starts, f2$starts)
})

test_that("screened starts reach the maximum that full fits from every start reach", {
  d <- two_modes()
  best <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, control = tovald.control(se = FALSE))
  mod <- TOVALD:::optimiser_model(best)
  th <- TOVALD:::optimiser_theta(best)
  ctl <- tovald.control(se = FALSE, multistart = FALSE)
  # every start of the screening fitted in full at the chosen lambda: the
  # first starts and the swapped ones from each maximum they reach
  first <- TOVALD:::first_starts(mod)
  f1 <- lapply(first, function(s) suppressWarnings(TOVALD:::fit_r(optim_at(mod, 1, best$quad$H, best$quad$adaptive, ctl, s))))
  sw <- unlist(lapply(f1, function(f) TOVALD:::swapped_starts(mod, f$state$theta)), recursive = FALSE)
  f2 <- lapply(sw, function(s) suppressWarnings(TOVALD:::fit_r(optim_at(mod, 1, best$quad$H, best$quad$adaptive, ctl, s))))
  ll <- vapply(c(f1, f2), function(f) if (isTRUE(f$result$converged)) f$result$loglik else -Inf, 0)
  expect_lt(abs(best$loglik - max(ll)), 1e-6)
  # the table: every start's value is that of a full fit at the same lambda
  st <- best$starts
  expect_true(all(c("logLik", "converged", "maximum", "screen_logLik") %in% names(st)))
  expect_equal(max(st$logLik, na.rm = TRUE), best$loglik)
  expect_true(all(st$maximum[which(abs(st$logLik - best$loglik) < 1e-6)] == 1L))
})

test_that("the screening model of a subset of clusters is those clusters' likelihood", {
  d <- tovald_simulate(m = 40, sizes = 2:6, seed = 3)
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", lambda = 1, control = tovald.control(se = FALSE, multistart = FALSE))
  mod <- TOVALD:::optimiser_model(fit)
  th <- TOVALD:::optimiser_theta(fit)
  keep <- seq(1L, mod$m, by = 3L)
  sm <- TOVALD:::sub_model(mod, keep)
  expect_equal(sm$m, length(keep))
  expect_equal(sm$N, sum(mod$nvec[keep]))
  q <- TOVALD:::fixed_quad(fit$quad$H)
  per_cluster <- function(m) {
    eng <- TOVALD:::engine_open(m, 1L)
    TOVALD:::engine_eval(eng, th, 0, q, 0L, cluster_ll = TRUE)$cluster_ll
  }
  expect_equal(per_cluster(sm), per_cluster(mod)[keep])
})
