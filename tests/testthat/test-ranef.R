# Predicted cluster effects against a direct quadrature of one cluster's
# posterior, written from the model with the fit's own predictions.

fit_small <- function(...) {
  tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id", ...)
}

# Posterior mean and sd of sigma * u for the rows `d` of one cluster:
# likelihood at u from the cure probabilities and the survival at u = 0,
# S0, through the cumulative hazard H0 it implies (S = exp(-H) at r = 0,
# (1 + r H)^(-1/r) otherwise), times the N(0, 1) density.
direct_posterior <- function(fit, d) {
  r <- fit$r
  pc <- predict(fit, d, type = "cure")
  S0 <- diag(predict(fit, d, type = "susceptible", times = d$obs_time), names = FALSE)
  H0 <- if (r > 0) (S0^(-r) - 1) / r else -log(S0)
  sg <- exp(coef(fit)[["log(sigma)"]])
  lik <- function(u) vapply(u, function(ui) {
    H <- H0 * exp(sg * ui)
    S <- if (r > 0) (1 + r * H)^(-1 / r) else exp(-H)
    prod(ifelse(d$event == 1, (1 - pc) * (1 - S), pc + (1 - pc) * S))
  }, 0) * dnorm(u)
  mom <- function(k) stats::integrate(function(u) u^k * lik(u), -9, 9, rel.tol = 1e-10, subdivisions = 500L)$value
  m0 <- mom(0); m1 <- mom(1) / m0; m2 <- mom(2) / m0
  c(mean = sg * m1, sd = sg * sqrt(m2 - m1^2))
}

test_that("ranef() gives each cluster's posterior mean and sd of sigma * u", {
  ids <- unique(tovald_example$id)
  ev <- tapply(tovald_example$event, tovald_example$id, sum)
  sz <- table(tovald_example$id)
  # clusters with many events, none, and the largest one
  pick <- unique(c(names(which.max(ev)), names(which(ev == 0))[1], names(which.max(sz))))
  cases <- list(list(r = 0, cure = "covariates"), list(r = 1, cure = "intercept"))
  for (cs in cases) {
    fit <- fit_small(r = cs$r, cure = cs$cure)
    re <- ranef(fit)
    expect_s3_class(re, "ranef.tovald")
    expect_equal(nrow(re), fit$model$m)
    for (j in pick) {
      ref <- direct_posterior(fit, tovald_example[tovald_example$id == j, ])
      lab <- sprintf("cluster %s at r = %g, cure %s", j, cs$r, cs$cure)
      expect_equal(re[j, "mean"], ref[["mean"]], tolerance = 1e-8, label = paste("mean of", lab))
      expect_equal(re[j, "sd"], ref[["sd"]], tolerance = 1e-8, label = paste("sd of", lab))
    }
  }
  expect_equal(attr(re, "postVar"), re$sd^2)
  expect_equal(re$n, as.integer(sz[as.character(ids)]))
  # the standardised scale is the linear one over sigma
  rs <- ranef(fit, scale = "standardised")
  expect_equal(rs$mean * attr(re, "sigma"), re$mean)
})

test_that("plot_ranef() draws from a fit or from ranef() and checks its arguments", {
  fit <- fit_small()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_s3_class(plot_ranef(fit), "ranef.tovald")
  expect_s3_class(plot(ranef(fit), level = 0.9), "ranef.tovald")
  expect_error(plot_ranef(fit, level = 2), "'level'")
  expect_error(plot_ranef(1), "'x' must be a tovald fit")
})
