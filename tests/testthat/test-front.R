# The front end: standardised covariates for the optimiser, safe prediction,
# na.exclude, update(), subset =, labels and the effective degrees of freedom.

ns <- asNamespace("TOVALD")
d <- tovald_simulate(m = 60, sizes = 2:6, seed = 51)
f <- event ~ x1 + x2 | z1 + z2

# The engine's evaluation at theta: log-likelihood, score (level 1) and
# information (level 2).
engine_eval <- function(th, mod, quad, level = 1L) {
  eng <- ns$engine_open(mod, 1L)
  on.exit(ns$engine_close(eng))
  if (quad$adaptive) ns$engine_run(eng, "set_quad", NULL, quad)
  eval_at(eng, th, mod, mod$r, quad, level)
}
score_at <- function(th, mod, quad) engine_eval(th, mod, quad)$score

test_that("a covariate in units of 1e6 gives the same fit, reported on the user's scale", {
  f1 <- tovald(f, d, time = "obs_time", cluster = "id")
  d6 <- d; d6$x1 <- d6$x1 * 1e6; d6$z1 <- d6$z1 * 10 + 50
  f6 <- tovald(f, d6, time = "obs_time", cluster = "id")
  expect_true(f6$converged)
  s <- c(1, 1e-6, 1, 0.1, 1)     # coefficient scales of the cure block; hazard the same without intercept
  cf1 <- coef(f1); cf6 <- coef(f6)
  expect_equal(cf6[1:5][-1], cf1[1:5][-1] * s[-1], tolerance = 1e-6)
  expect_equal(cf6[6:9], cf1[6:9] * s[-1], tolerance = 1e-6)
  expect_equal(cf6["log(sigma)"], cf1["log(sigma)"], tolerance = 1e-6)
  expect_equal(logLik(f6), logLik(f1), tolerance = 1e-8)
  k <- c("cure:x1", "hazard:x1")
  expect_equal(sqrt(diag(vcov(f6))[k]), sqrt(diag(vcov(f1))[k]) * 1e-6, tolerance = 1e-4)
  nd <- data.frame(x1 = c(-1, 1), x2 = 0:1, z1 = c(0, 1), z2 = 1:0)
  nd6 <- transform(nd, x1 = x1 * 1e6, z1 = z1 * 10 + 50)
  expect_equal(predict(f6, nd6, type = "population", times = c(1, 2)),
               predict(f1, nd, type = "population", times = c(1, 2)), tolerance = 1e-6)
})

test_that("the map of the standardisation carries likelihood and score over exactly", {
  set.seed(4)
  dd <- transform(d, x1 = 3 + 40 * x1, w = 100 + 30 * stats::rnorm(nrow(d)))
  # the cure part with the hazard's columns, none, or a design of its own
  for (cure in list("covariates", "intercept", ~ x1 + w)) {
    dat <- ns$drop_aliased(ns$tovald_frame(f, dd, "obs_time", "id", na.omit, cure = cure))
    bs <- ns$make_basis_spec(dat$time, NULL, tovald.control())
    scaling <- ns$standardise_spec(dat$X, dat$Z, dat$C)
    expect_equal(scaling$scale[c(2, 4)], c(1, 1))            # 0/1 columns left as they are
    mod <- ns$build_model(dat, bs, cure, 1, FALSE)
    smod <- ns$build_model(ns$standardise_data(dat, scaling), bs, cure, 1, FALSE)
    mod$r <- smod$r <- 0.5
    Tm <- ns$standardise_map(scaling, smod)
    set.seed(1)
    th <- ns$start_values(smod) + stats::rnorm(smod$ix$npar, 0, 0.2)
    q <- ns$fixed_quad(10L)
    expect_equal(marginal_loglik(ns$map_theta(Tm, th), mod, q), marginal_loglik(th, smod, q),
                 tolerance = 1e-10)
    expect_equal(score_at(ns$map_theta(Tm, th), mod, q), ns$map_score(Tm, score_at(th, smod, q)),
                 tolerance = 1e-7)
    # a score element that is not finite reaches only the user-scale scores
    # that depend on it: column k of T^-1 is where element k goes
    s <- score_at(th, smod, q)
    for (k in c(smod$ix$betax[1], smod$ix$gamma[1], smod$ix$logsigma)) {
      sk <- replace(s, k, NaN)
      expect_identical(is.na(ns$map_score(Tm, sk)), solve(t(Tm))[, k] != 0)
    }
    expect_equal(ns$map_score_rows(Tm, rbind(s, 2 * s)), rbind(s, 2 * s) %*% solve(Tm),
                 tolerance = 1e-12, ignore_attr = TRUE)
    # the information on the user's scale is the inverse of the mapped
    # inverse information of the optimiser's scale
    expect_equal(engine_eval(ns$map_theta(Tm, th), mod, q, 2L)$info,
                 solve(ns$map_vcov(Tm, solve(engine_eval(th, smod, q, 2L)$info))), tolerance = 1e-6)
  }
})

test_that("the optimiser's model and estimates of a fit give back its penalised log-likelihood", {
  d6 <- transform(d, x1 = 1e3 * x1 + 20)
  d6$x3 <- 2 * d6$x1
  fit <- suppressMessages(tovald(event ~ x1 + x2 + x3 | z1 + z2, d6, time = "obs_time", cluster = "id"))
  mod <- ns$optimiser_model(fit)
  mod$r <- fit$r
  th <- ns$optimiser_theta(fit)
  expect_equal(marginal_loglik(th, mod, fit$quad), fit$loglik, tolerance = 1e-10)
  expect_equal(ns$user_theta(fit, th), unname(fit$coefficients))
  expect_equal(max(abs(score_at(th, mod, fit$quad))), 0, tolerance = 1e-2)
  # the fit keeps no spline basis of its subjects; made again from the
  # times it is the optimiser's
  expect_null(fit$model$B)
  expect_identical(ns$with_basis(fit$model)$B, mod$B)
})

test_that("safe prediction: poly(), scale() and factors predict new data as the fitted rows", {
  d2 <- d; d2$g <- factor(c("a", "b", "c")[1 + d2$id %% 3]); d2$ok <- d2$x2 == 1
  fit <- tovald(event ~ poly(x1, 2) + scale(obs_time) + ok | z1 + g, d2, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
  for (type in c("cure", "susceptible", "population")) {
    tt <- if (type != "cure") c(0.5, 2)
    expect_equal(predict(fit, d2, type = type, times = tt), predict(fit, type = type, times = tt))
  }
  p1 <- predict(fit, d2[7, ], type = "population", times = 2)      # one row: scale() from the fit
  expect_equal(p1, predict(fit, type = "population", times = 2)[7, , drop = FALSE], ignore_attr = TRUE)
  nd <- transform(d2[7, ], ok = as.character(ok))                   # logical given as text
  expect_equal(predict(fit, nd), predict(fit)[7])
  png(tf <- tempfile(fileext = ".png"))
  # without standard errors the panel says why it has no band
  expect_message(plot(fit, which = "population"), "'population' panel is drawn without confidence bands: standard errors were not computed")
  grDevices::dev.off()
  unlink(tf)
})

test_that("na.exclude pads predictions with NA as lm does", {
  d2 <- d; d2$x1[c(3, 10)] <- NA
  fe <- suppressMessages(tovald(f, d2, time = "obs_time", cluster = "id", na.action = na.exclude, control = tovald.control(se = FALSE)))
  fo <- suppressMessages(tovald(f, d2, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)))
  pe <- predict(fe)
  expect_length(pe, nrow(d2))
  expect_true(all(is.na(pe[c(3, 10)])))
  expect_equal(unname(pe[-c(3, 10)]), predict(fo), ignore_attr = TRUE)
  P <- predict(fe, type = "population", times = c(1, 2))
  expect_equal(dim(P), c(nrow(d2), 2L))
  expect_true(all(is.na(P[10, ])))
  expect_length(predict(fo), nrow(d2) - 2L)
})

test_that("update() changes either part of the formula and equals a direct fit", {
  ctl <- tovald.control(se = FALSE)
  fit <- tovald(f, d, time = "obs_time", cluster = "id", control = ctl)
  expect_equal(coef(update(fit, . ~ x1 | z1)), coef(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = ctl)))
  expect_equal(coef(update(fit, . ~ . - x2 | . - z2, r = 1)),
               coef(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = 1, control = ctl)))
  uf <- ns$update_formula
  expect_equal(uf(f, . ~ . + x3), event ~ x1 + x2 + x3 | z1 + z2, ignore_attr = TRUE)
  expect_equal(uf(f, . ~ . | . + z3), event ~ x1 + x2 | z1 + z2 + z3, ignore_attr = TRUE)
  expect_equal(uf(f, ev2 ~ .), ev2 ~ x1 + x2 | z1 + z2, ignore_attr = TRUE)
  expect_equal(update(fit, cure = "intercept", evaluate = FALSE)$cure, "intercept")
})

test_that("subset = selects rows as in lm", {
  ctl <- tovald.control(se = FALSE)
  fs <- tovald(f, d, time = "obs_time", cluster = "id", subset = id <= 40 & obs_time > 0.5, control = ctl)
  expect_equal(coef(fs), coef(tovald(f, d[d$id <= 40 & d$obs_time > 0.5, ], time = "obs_time", cluster = "id", control = ctl)))
  expect_equal(nobs(fs), sum(d$id <= 40 & d$obs_time > 0.5))
  keep <- which(d$id %% 2 == 0)
  expect_equal(coef(tovald(f, d, time = "obs_time", cluster = "id", subset = keep, control = ctl)), coef(tovald(f, d[keep, ], time = "obs_time", cluster = "id", control = ctl)))
})

test_that("the hazard block is labelled for its r; counts have their grammar", {
  expect_equal(ns$hazard_label(0), "log hazard ratio")
  expect_match(ns$hazard_label(1), "log odds ratio of the event")
  expect_match(ns$hazard_label(0.5), "log\\(\\(S\\^-r - 1\\)/r\\) at r = 0.5")
  expect_equal(ns$counts_line(c(subjects = 1, clusters = 1, events = 1)), "1 subject in 1 cluster, 1 event")
  expect_equal(ns$counts_line(c(subjects = 5, clusters = 2, events = 0)), "5 subjects in 2 clusters, 0 events")
  expect_equal(ns$iterations_text(c(EM = 0L, quasi_Newton = 0L, Newton = 1L)), "1 iteration (Newton)")
  expect_equal(ns$iterations_text(c(EM = 2L, quasi_Newton = 0L, Newton = 9L)), "11 iterations (2 EM, 9 Newton)")
  f1 <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", r = c(0.5, 1), control = tovald.control(se = FALSE))
  expect_true(all(c("r", "penalised_logLik", "converged") %in% names(f1$profile)))
  expect_false("logLik" %in% names(f1$profile))
  expect_output(print(f1), "log odds ratio|log\\(\\(S")
  expect_output(print(summary(f1)), "Standard errors were not computed")
})

test_that("the effective degrees of freedom are tr(I_pen^-1 I) with I the unpenalised information", {
  fit <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id")
  mod <- fit$model
  m0 <- mod; m0$cauchy <- FALSE; m0$lambda <- 0; m0$r <- fit$r
  th <- unname(fit$coefficients)
  # information of the unpenalised log-likelihood on the user's scale, by central
  # differences of its score
  J <- vapply(seq_along(th), function(i) {
    h <- 1e-5 * max(1, abs(th[i]))
    e <- replace(numeric(length(th)), i, h)
    (score_at(th + e, m0, fit$quad) - score_at(th - e, m0, fit$quad)) / (2 * h)
  }, numeric(length(th)))
  edf <- sum(diag(fit$vcov %*% (-(J + t(J)) / 2)))
  expect_equal(fit$edf, edf, tolerance = 1e-3)
  expect_lt(fit$edf, length(th))
  expect_equal(attr(logLik(fit), "df"), fit$edf)
})
