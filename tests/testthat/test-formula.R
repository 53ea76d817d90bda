# The formula as R users write it: with or without '|', parts of 1, the
# cluster as lme4's (1 | id), time and cluster unquoted; cure formulas.

ns <- asNamespace("TOVALD")
d <- tovald_simulate(m = 50, sizes = 2:6, seed = 71)
quick <- tovald.control(multistart = FALSE)
fit_q <- function(f, ...) tovald(f, d, lambda = 1, control = quick, ...)

test_that("every way of writing a model gives the fit of its '|' and cluster = form", {
  cases <- list(
    list(quote(fit_q(event ~ x1 + x2 | z1 + (1 | id), time = "obs_time")),
         quote(fit_q(event ~ x1 + x2 | z1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ x1 + z1 + x2 + (1 | id), time = obs_time)),
         quote(fit_q(event ~ x1 + x2 | z1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ x1 + z1 + x2, time = obs_time, cluster = id)),
         quote(fit_q(event ~ x1 + x2 | z1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ x1 + x2, time = obs_time, cluster = id)),
         quote(fit_q(event ~ x1 + x2 | 1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ z1 + (1 | id), time = obs_time)),
         quote(fit_q(event ~ 1 | z1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ x1 | z1, time = obs_time, cluster = id, cure = ~ x1 + z1)),
         quote(fit_q(event ~ x1 | z1, time = "obs_time", cluster = "id"))),
    list(quote(fit_q(event ~ x1 | z1, time = obs_time, cluster = id, cure = ~ 1)),
         quote(fit_q(event ~ x1 | z1, time = "obs_time", cluster = "id", cure = "intercept")))
  )
  for (cs in cases) {
    a <- eval(cs[[1]]); b <- eval(cs[[2]])
    expect_equal(coef(a), coef(b), tolerance = 1e-8, info = deparse(cs[[1]]))
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10, info = deparse(cs[[1]]))
  }
})

test_that("models without subject or cluster covariates fit, summarise and predict", {
  f0 <- tovald(event ~ 1, d, time = obs_time, cluster = id)
  expect_true(f0$converged)
  expect_identical(names(coef(f0))[1:2], c("cure:(Intercept)", "log(sigma)"))
  # with no covariates the cure probability is plogis of the intercept
  nd <- data.frame(x1 = c(-1, 2))
  expect_equal(predict(f0, nd, type = "cure"), rep(plogis(coef(f0)[[1]]), 2), ignore_attr = TRUE)
  expect_equal(dim(predict(f0, nd, type = "population", times = c(1, 2), se.fit = TRUE)$se.fit), c(2L, 2L))
  expect_output(print(summary(f0)), "Hazard part")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (w in c("survival", "cure", "baseline")) expect_silent(plot(f0, which = w))
  f1 <- tovald(event ~ x1, d, time = obs_time, cluster = id, lambda = f0$model$lambda)
  a <- anova(suppressWarnings(update(f0, lambda = f0$model$lambda)), f1)
  expect_equal(a$Df[2], 2)
  expect_equal(nrow(ranef(f1)), 50L)
  expect_length(residuals(f1), nrow(d))
  expect_silent(plot(f1, which = "marginal"))
})

test_that("cure coefficients left out of the cure formula are held at 0", {
  fc <- fit_q(event ~ x1 + x2 | z1, time = obs_time, cluster = id, cure = ~ x1)
  expect_identical(grep("^cure:", names(coef(fc)), value = TRUE), c("cure:(Intercept)", "cure:x1"))
  # the full model with cure:x2 and cure:z1 fixed at 0 on the optimiser's
  # scale, from a point away from the estimates, reaches the same maximum
  full <- fit_q(event ~ x1 + x2 | z1, time = obs_time, cluster = id)
  mod <- ns$optimiser_model(full)
  th <- stats::setNames(numeric(length(coef(full))), names(coef(full)))
  th[names(coef(fc))] <- ns$optimiser_theta(fc)
  fixed <- names(th) %in% c("cure:x2", "cure:z1")
  th0 <- th + ifelse(fixed, 0, 0.2)
  fr <- ns$fit_r(optim_at(mod, 0, 20L, FALSE, quick, th0, fixed = fixed, lambda = fc$model$lambda))
  expect_true(fr$result$converged)
  expect_equal(fr$result$loglik, fc$loglik, tolerance = 1e-7)
  expect_equal(stats::setNames(fr$state$theta, names(th))[names(coef(fc))], th[names(coef(fc))], tolerance = 1e-4)
})

test_that("formula, time, cluster and cure mistakes are named", {
  dd <- transform(d, ge = id %% 3)
  cases <- list(
    list(quote(tovald(event ~ ge | ge, dd, time = obs_time, cluster = id)), "'ge' is in both parts"),
    list(quote(tovald(event ~ x1 + (x1 | id), d, time = obs_time)), "random intercept only, written \\(1 \\| id\\)"),
    list(quote(tovald(event ~ x1 + (1 | id) + (1 | z1), d, time = obs_time)), "2 cluster terms"),
    list(quote(tovald(event ~ x1 + (1 | id), d, time = obs_time, cluster = "x2")), "names the cluster 'id'.*'x2'"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time)), "no cluster given: .*cluster = id"),
    list(quote(tovald(event ~ x1 | z1, d, cluster = id)), "'time' is missing"),
    list(quote(tovald(event ~ x1 | z1, d, time = t_obs, cluster = id)), "'time': no column 't_obs'"),
    list(quote(tovald(event ~ x1 | z1, d, time = 3, cluster = id)), "'time' must name a column"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = ~ x9)),
         "'cure': the cure covariate 'x9' is not found in 'data'"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = ~ x1 - 1)), "always has an intercept"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, cure = "x1")), "'cure' must be \"covariates\", \"intercept\", \"none\" or a one-sided formula")
  )
  for (cs in cases) {
    e <- error_of(eval(cs[[1]]))
    expect_match(conditionMessage(e), cs[[2]], info = deparse(cs[[1]]))
  }
})

test_that("update() changes a formula written without '|'", {
  a <- tovald(event ~ x1 + (1 | id), d, time = obs_time, lambda = 1, control = quick)
  b <- update(a, . ~ . + z1)
  expect_identical(names(coef(b))[1:3], c("cure:(Intercept)", "cure:x1", "cure:z1"))
  expect_identical(attr(terms(b), "term.labels"), c("x1", "z1"))
  # a formula with '|' and (1 | id) keeps its cluster term
  c2 <- update(b, . ~ . | . + z2, evaluate = FALSE)
  expect_identical(deparse1(c2$formula), "event ~ x1 + z1 | z2 + (1 | id)")
})

test_that("update() with one part drops a term from the part that holds it", {
  f <- event ~ x1 + x2 | z1 + z2 + (1 | id)
  cases <- list(list(. ~ . - z1, "event ~ x1 + x2 | z2 + (1 | id)"),
                list(. ~ . - x1 - z2 + x3, "event ~ x2 + x3 | z1 + (1 | id)"),
                list(. ~ . | . - z1, "event ~ x1 + x2 | z2 + (1 | id)"),
                list(. ~ x1, "event ~ x1 | z1 + z2 + (1 | id)"))
  for (cs in cases) expect_identical(deparse1(TOVALD:::update_formula(f, cs[[1]])), cs[[2]], info = deparse1(cs[[1]]))
  fit <- tovald(event ~ x1 | z1 + (1 | id), d, time = obs_time, lambda = 1, control = quick)
  expect_false("cure:z1" %in% names(coef(update(fit, . ~ . - z1))))
})
