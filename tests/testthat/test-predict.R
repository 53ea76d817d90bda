# Predictions: delta-method standard errors against finite differences,
# intervals in [0, 1], the average over the random effect against
# integrate(), and the conditional predictions at a cluster's effect
# against a direct quadrature of its posterior.

fit_pred <- local({
  f <- NULL
  function() {
    if (is.null(f)) f <<- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
                                 time = "obs_time", cluster = "id")
    f
  }
})

# The prediction at other parameter values (the same fit otherwise).
pred_at <- function(fit, theta, ...) {
  fit$coefficients[] <- theta
  predict(fit, ...)
}

# Standard errors and intervals of `fit` for rows `nd` against the delta
# method of a central-difference gradient of predict() itself.
check_delta <- function(fit, nd, tt) {
  cases <- list(list(type = "cure", re.form = NA, marginal = FALSE),
                list(type = "susceptible", re.form = NA, marginal = FALSE),
                list(type = "susceptible", re.form = NA, marginal = TRUE),
                list(type = "population", re.form = NA, marginal = TRUE),
                list(type = "population", re.form = NULL, marginal = FALSE))
  th <- fit$coefficients
  V <- fit$vcov
  h <- 1e-5
  for (cs in cases) {
    args <- list(newdata = nd, type = cs$type, times = tt, re.form = cs$re.form, marginal = cs$marginal)
    pr <- do.call(predict, c(list(fit), args, se.fit = TRUE, interval = "confidence"))
    G <- vapply(seq_along(th), function(k) {
      e <- replace(numeric(length(th)), k, h)
      as.vector(do.call(pred_at, c(list(fit, th + e), args)) -
                  do.call(pred_at, c(list(fit, th - e), args))) / (2 * h)
    }, numeric(length(pr$fit)))
    se_fd <- sqrt(rowSums((G %*% V) * G))
    expect_equal(as.vector(pr$se.fit), se_fd, tolerance = 1e-5, info = cs$type)
    # the interval is symmetric on its scale, of half-width z times the
    # standard error carried to that scale
    p <- as.vector(pr$fit); z <- qnorm(0.975)
    if (pr$scale == "logit") {
      half <- z * se_fd / (p * (1 - p)); lo <- plogis(qlogis(p) - half); hi <- plogis(qlogis(p) + half)
    } else {
      half <- z * se_fd / abs(p * log(p)); lo <- exp(-exp(log(-log(p)) + half)); hi <- exp(-exp(log(-log(p)) - half))
    }
    expect_equal(as.vector(pr$lower), lo, tolerance = 1e-5, info = cs$type)
    expect_equal(as.vector(pr$upper), hi, tolerance = 1e-5, info = cs$type)
  }
}

test_that("standard errors are the delta method of a finite-difference gradient", {
  # cure on covariates, proportional hazards, fixed quadrature; a cluster of
  # the fit (its predicted effect moves with the parameters) and a new one
  nd <- data.frame(x1 = c(0, 1.2), x2 = c(0, 1), z1 = c(-0.5, 0.8), z2 = c(1, 0), id = c(3, 9999))
  check_delta(fit_pred(), nd, c(0.7, 2.5, 4.5))
  # one cure probability, proportional odds, adaptive quadrature
  d <- tovald_simulate(m = 40, sizes = 2:6, r = 1, seed = 8)
  f1 <- tovald(event ~ x1 + x2 | z1, d, time = "obs_time", cluster = "id", r = 1, cure = "intercept", adaptive = TRUE)
  check_delta(f1, data.frame(x1 = c(-1, 0.5), x2 = c(1, 0), z1 = c(0, 1), id = d$id[c(1, 30)]), c(1, 3))
})

test_that("intervals stay inside [0, 1] and around the estimate, also at extreme covariates and times", {
  fit <- fit_pred()
  nd <- data.frame(x1 = c(-8, 0, 8), x2 = c(0, 1, 1), z1 = c(6, 0, -6), z2 = c(1, 0, 0))
  tt <- c(0, 0.01, 1, 5, 50)
  for (type in c("cure", "susceptible", "population")) for (mg in c(FALSE, TRUE)) {
    pr <- predict(fit, nd, type = type, times = tt, marginal = mg, interval = "confidence", level = 0.99)
    expect_true(all(pr$lower >= 0 & pr$upper <= 1), info = type)
    expect_true(all(pr$lower <= pr$fit + 1e-12 & pr$fit <= pr$upper + 1e-12), info = type)
    expect_false(anyNA(pr$lower), info = type)
  }
  # at time 0 nobody has had the event: the interval is the point 1
  pr <- predict(fit, nd, type = "population", times = 0, interval = "confidence")
  expect_equal(as.vector(pr$lower), c(1, 1, 1))
})

test_that("the average over the random effect equals integrate() over its normal distribution", {
  fit <- fit_pred()
  cf <- coef(fit)
  nd <- data.frame(x1 = 0.4, x2 = 1, z1 = -0.3, z2 = 1)
  tt <- c(1, 3)
  L0 <- drop(TOVALD:::spline_basis(tt, fit$model$basis_spec) %*% exp(cf[grep("^spline", names(cf))]))
  eta <- sum(cf[paste0("hazard:", names(nd))] * unlist(nd))
  sg <- exp(cf[["log(sigma)"]])
  S_int <- vapply(L0, function(L) integrate(function(u) exp(-L * exp(eta + sg * u)) * dnorm(u),
                                            -Inf, Inf, rel.tol = 1e-10)$value, 0)
  expect_equal(as.vector(predict(fit, nd, type = "susceptible", times = tt, marginal = TRUE)), S_int,
               tolerance = 1e-8)
  # at effect 0 (the default) it is the closed form
  expect_equal(as.vector(predict(fit, nd, type = "susceptible", times = tt)), exp(-L0 * exp(eta)))
})

test_that("re.form = NULL conditions on the posterior mean of the cluster's effect", {
  fit <- fit_pred()
  cf <- coef(fit)
  d <- tovald_example[tovald_example$id == 7, ]
  W <- as.matrix(d[, c("x1", "x2", "z1", "z2")])
  pi_ <- plogis(cf[1] + drop(W %*% cf[2:5]))
  eta <- drop(W %*% cf[6:9])
  sg <- exp(cf[["log(sigma)"]])
  gam <- exp(cf[grep("^spline", names(cf))])
  L0 <- drop(TOVALD:::spline_basis(d$obs_time, fit$model$basis_spec) %*% gam)
  lik <- function(u) vapply(u, function(v) {
    S <- exp(-L0 * exp(eta + sg * v))
    prod(ifelse(d$event == 1, (1 - pi_) * (1 - S), pi_ + (1 - pi_) * S))
  }, 0) * dnorm(u)
  uhat <- integrate(function(u) u * lik(u), -Inf, Inf)$value / integrate(lik, -Inf, Inf)$value
  nd <- data.frame(d[c(1, 1), c("x1", "x2", "z1", "z2")], id = c(7, -1), row.names = NULL)  # 7 and a new one
  tt <- c(1, 4)
  Lt <- drop(TOVALD:::spline_basis(tt, fit$model$basis_spec) %*% gam)
  P_hand <- pi_[1] + (1 - pi_[1]) * exp(-Lt * exp(eta[1] + sg * uhat))
  pr <- predict(fit, nd, type = "population", times = tt, re.form = NULL)
  expect_equal(pr[1, ], P_hand, tolerance = 1e-6, ignore_attr = TRUE)
  # a cluster not in the fit gets no effect (0, or the average with marginal = TRUE)
  expect_equal(pr[2, ], predict(fit, nd[2, ], type = "population", times = tt)[1, ])
  expect_equal(predict(fit, nd, type = "population", times = tt, re.form = NULL, marginal = TRUE)[2, ],
               predict(fit, nd[2, ], type = "population", times = tt, marginal = TRUE)[1, ])
  # ~0 is NA; the fitted data's own rows take their clusters
  expect_equal(predict(fit, nd, type = "population", times = tt, re.form = ~0),
               predict(fit, nd, type = "population", times = tt))
  own <- predict(fit, type = "population", times = tt, re.form = NULL)
  expect_equal(own[which(tovald_example$id == 7)[1], ], P_hand, tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("bad prediction arguments are refused with the argument named", {
  fit <- fit_pred()
  nd <- data.frame(x1 = 0, x2 = 0, z1 = 0, z2 = 0)
  expect_error(predict(fit, nd, type = "population", times = 1, re.form = ~ (1 | id)), "'re.form' must be")
  expect_error(predict(fit, nd, type = "population", times = 1, re.form = NULL), "needs the cluster column 'id'")
  expect_error(predict(fit, nd, type = "population"), "'times' must be given")
  expect_error(predict(fit, nd, se.fit = NA), "'se.fit' must be TRUE or FALSE")
  expect_error(predict(fit, nd, interval = "confidence", level = 95), "'level' must be")
})
