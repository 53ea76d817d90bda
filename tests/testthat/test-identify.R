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
