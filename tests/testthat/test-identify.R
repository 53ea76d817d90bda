# What the data can estimate: aliased columns dropped (as lm() does), estimates
# at a boundary named, notes where sigma is weakly identified.

d <- tovald_simulate(m = 60, sizes = 2:6, seed = 41)
ctl <- tovald.control(se = TRUE)

test_that("an aliased column is dropped with a message and its coefficients are NA, as lm does", {
  d2 <- d; d2$x3 <- 2 * d2$x1
  expect_message(fa <- tovald(event ~ x1 + x2 + x3 | z1 + z2, d2, time = "obs_time", cluster = "id"), "'x3' = 2 \\* x1")
  f0 <- tovald(event ~ x1 + x2 | z1 + z2, d, time = "obs_time", cluster = "id")
  ca <- coef(fa)
  expect_true(all(is.na(ca[c("cure:x3", "hazard:x3")])))
  expect_equal(ca[!is.na(ca)], coef(f0))
  V <- vcov(fa)
  expect_equal(dim(V), c(length(ca), length(ca)))
  expect_true(all(is.na(V["hazard:x3", ])) && all(is.na(V[, "cure:x3"])))
  expect_equal(V[names(coef(f0)), names(coef(f0))], vcov(f0))
  s <- summary(fa)
  expect_true(is.na(s$hazard["hazard:x3", "Estimate"]) && is.na(s$cure["cure:x3", "Std. Error"]))
  expect_output(print(s), "Not estimable \\(aliased")
  nd <- data.frame(x1 = c(0, 1), x2 = c(1, 0), x3 = c(0, 2), z1 = c(0.3, -1), z2 = c(0, 1))
  expect_equal(predict(fa, nd, type = "population", times = c(1, 3)),
               predict(f0, nd, type = "population", times = c(1, 3)))
  expect_equal(predict(fa), predict(f0))
  expect_true(all(is.na(confint(fa, method = "Wald")["cure:x3", ])))
  expect_equal(logLik(fa), logLik(f0))
})

test_that("aliasing across the two parts and constant columns are named", {
  d2 <- d; d2$x3 <- d2$z1; d2$x4 <- 5; d2$z3 <- 1
  msg <- tryCatch(tovald(event ~ x1 + x3 + x4 | z1 + z2 + z3, d2, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)),
                  message = conditionMessage)
  expect_match(msg, "3 covariate columns are not estimable")
  expect_match(msg, "'z1' = 1 \\* x3")
  expect_match(msg, "'x4' is constant")
  expect_match(msg, "'z3' is constant \\(it does not vary between clusters\\)")
  fa <- suppressMessages(tovald(event ~ x1 + x3 + x4 | z1 + z2 + z3, d2, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)))
  expect_equal(fa$aliased, list(X = "x4", Z = c("z1", "z3"), cure = c("x4", "z1", "z3")))
  expect_true(all(is.na(coef(fa)[c("cure:z1", "hazard:z1", "cure:x4", "hazard:z3")])))
  expect_false(anyNA(coef(fa)[c("cure:x3", "hazard:z2")]))
})

test_that("separation gives a warning naming the parameter, and summary marks it", {
  d2 <- d; d2$event <- as.numeric(d2$x1 > 0)
  ws <- character(0)
  fs <- withCallingHandlers(tovald(event ~ x1 + x2 | z1 + z2, d2, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE)),
                            warning = function(w) { ws <<- c(ws, conditionMessage(w)); invokeRestart("muffleWarning") })
  expect_match(ws, "x1 at a boundary \\(the data separate the outcomes", all = FALSE)
  expect_true(any(grepl(":x1$", fs$boundary)))
  expect_output(print(summary(fs)), "At a boundary.*x1")
  expect_output(print(fs), "NOT converged|At a boundary")
  # without the prior nothing but the fit's stopping point holds the estimate
  mod <- list(ix = list(alpha = 1:3, betax = 4:5, betaz = integer(0), logsigma = 6L))
  for (cs in list(list(cauchy = TRUE, says = "held finite only by the Cauchy prior"),
                  list(cauchy = FALSE, says = "finite only where the fit stopped \\(cauchy = FALSE\\)"))) {
    mod$cauchy <- cs$cauchy
    w <- character(0)
    withCallingHandlers(asNamespace("TOVALD")$check_boundary(c(12, 0, 0, 15, 0, 0), mod, letters[1:6]),
                        warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
    expect_length(w, 2L)
    expect_match(w, cs$says)
  }
})

test_that("sigma at zero is named; sigma with one subject per cluster gets a note", {
  d0 <- tovald_simulate(m = 60, sizes = 2:6, sigma = 0, seed = 42)
  expect_warning(f0 <- tovald(event ~ x1 + x2 | z1 + z2, d0, time = "obs_time", cluster = "id", cauchy = FALSE,
                             control = tovald.control(multistart = FALSE)),
                 "random-effect sd is at its boundary 0")
  expect_true("log(sigma)" %in% f0$boundary)
  d1 <- tovald_simulate(m = 100, sizes = 1, seed = 43)
  f1 <- tovald(event ~ x1 | z1, d1, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
  expect_true(all(f1$model$nvec == 1))
  expect_output(print(f1), "Every cluster has one subject: sigma is identified only by the form of the model")
  expect_output(print(summary(f1)), "Every cluster has one subject")
})

# ---- spline coefficients the data do not determine

test_that("spline coefficients the data do not determine are held, and the others keep their SEs", {
  ns <- asNamespace("TOVALD")
  # a made-up information: 3 leading parameters, 4 spline terms of which
  # only the sum of the last two is seen (a zero eigenvalue in the spline block)
  ix <- list(alpha = 1L, betax = 2L, betaz = integer(0), logsigma = 3L, gamma = 4:7, npar = 7L)
  set.seed(3)
  A <- crossprod(matrix(rnorm(70), 10, 7))
  D <- diag(7); D[6, 7] <- 1; D <- D[-7, ]            # parameter 7 only through 6 + 7
  I <- t(D) %*% A[1:6, 1:6] %*% D
  expect_false(ns$info_ok(I))
  ch <- ns$covariance_held(I, ix)
  expect_length(ch$held, 1L)
  expect_true(ch$held %in% 6:7)
  free <- setdiff(1:7, ch$held)
  expect_equal(ch$V[free, free], solve(I[free, free]))
  expect_true(all(ch$V[ch$held, ] == 0))
  # a flat direction through a regression coefficient is not held away
  D2 <- diag(7); D2[2, 7] <- 1; D2 <- D2[-7, ]
  expect_null(ns$covariance_held(t(D2) %*% A[1:6, 1:6] %*% D2, ix)$V)
  # a positive definite information is inverted as it is
  expect_equal(ns$covariance_held(A, ix), list(V = solve(A), held = integer(0)))
})

test_that("an undetermined spline tail leaves SEs for the regression coefficients and sigma, and the band", {
  # three subjects seen far beyond the rest, knots in between, no smoothing:
  # the terms that rise between 2 and 4 are seen only through their sum
  d5 <- tovald_simulate(m = 60, sizes = 2:6, p = 1, q = 1, obs_range = c(0.1, 2), seed = 5)
  set.seed(5)
  d5$obs_time[sample(nrow(d5), 3)] <- 4 + (1:3) / 100
  expect_warning(f <- tovald(event ~ x1 | z1, d5, time = "obs_time", cluster = "id",
                             knots = c(0.5, 1, 1.5, 2.5, 3, 3.5), lambda = 0),
                 "the data do not determine spline")
  expect_equal(f$vcov_status, "ok")
  expect_true(length(f$held) > 0 && all(startsWith(f$held, "spline")))
  se <- sqrt(diag(vcov(f)))[c("cure:(Intercept)", "cure:x1", "cure:z1", "hazard:x1", "hazard:z1", "log(sigma)")]
  expect_true(all(is.finite(se) & se > 0 & se < 10))
  # the held ones have no standard error of their own
  expect_true(all(is.na(diag(vcov(f))[f$held])))
  expect_false(anyNA(diag(vcov(f))[setdiff(names(coef(f)), f$held)]))
  expect_output(print(summary(f)), "Held \\(not determined by the data\\): spline")
  png(tf <- tempfile(fileext = ".png")); on.exit(unlink(tf))
  expect_silent(m <- plot(f, which = "marginal", ngrid = 12))
  grDevices::dev.off()
  band <- m[m$curve == "fitted" & m$time > 0, ]
  expect_true(all(is.finite(band$lower) & is.finite(band$upper)))
  expect_true(all(band$lower <= band$estimate & band$estimate <= band$upper))
  expect_true(any(band$upper - band$lower > 0.01))
  # with the smoothing weight chosen from the data the penalty holds them
  fl <- tovald(event ~ x1 | z1, d5, time = "obs_time", cluster = "id", knots = c(0.5, 1, 1.5, 2.5, 3, 3.5))
  expect_length(fl$held, 0L)
  expect_true(all(is.finite(sqrt(diag(vcov(fl))))))
})

test_that("a panel without standard errors says why it has no band", {
  f <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
  png(tf <- tempfile(fileext = ".png")); on.exit(unlink(tf))
  expect_message(plot(f, which = c("marginal", "cure")),
                 "the 'marginal', 'cure' panels are drawn without confidence bands: standard errors were not computed")
  grDevices::dev.off()
})

# ---- sigma with clusters of one subject

test_that("with one subject per cluster the fit at sigma = 0 tells what the data say of sigma", {
  d1 <- tovald_simulate(m = 300, sizes = 1, seed = 43)
  f1 <- tovald(event ~ x1 | z1, d1, time = "obs_time", cluster = "id")
  sz <- f1$sigma_zero
  expect_named(sz, c("sigma", "loglik", "loglik_zero", "prior"))
  expect_equal(sz[["loglik"]], as.numeric(logLik(f1)))
  expect_equal(sz[["sigma"]], exp(coef(f1)[["log(sigma)"]]))
  expect_equal(sz[["prior"]], -log1p(coef(f1)[["log(sigma)"]]^2 / asNamespace("TOVALD")$CAUCHY_SCALE2))
  # the data alone: the log-likelihood at sigma = 0 is within 0.5 of that
  # at the estimate (clusters of one carry no information on sigma beyond
  # the model's form)
  expect_gt(sz[["loglik_zero"]], sz[["loglik"]] - 0.5)
  out <- capture.output(print(summary(f1)))
  expect_match(out, "Every cluster has one subject: sigma is identified only by the form of the model", all = FALSE)
  expect_match(out, "its value comes from the prior \\(the Cauchy term on log\\(sigma\\)", all = FALSE)
  # nearly every cluster: one pair among 60 clusters
  d2 <- d1[1:61, ]; d2$id[61] <- d2$id[60]
  f2 <- tovald(event ~ x1, d2, time = "obs_time", cluster = "id", cure = "intercept")
  expect_false(is.null(f2$sigma_zero))
  expect_output(print(f2), "Nearly every cluster has one subject")
  # clusters of several subjects: no such fit
  expect_null(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id")$sigma_zero)
})
