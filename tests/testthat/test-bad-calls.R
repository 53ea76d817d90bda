# Calls a hostile user makes: each gives a clear error naming the argument,
# an honest warning with its result, or a result without a stray warning.

d <- tovald_simulate(m = 40, sizes = 2:5, p = 1, q = 1, seed = 91)
f0 <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)
late <- transform(d, event = as.numeric(obs_time > quantile(obs_time, 0.8)))
one_time <- transform(d, obs_time = 2)
f1 <- suppressWarnings(tovald(event ~ x1 | z1, one_time, time = obs_time, cluster = id))
f6 <- suppressWarnings(tovald(event ~ x1 | z1, d[d$id <= 6, ], time = obs_time, cluster = id))
nd <- d[1:2, ]

test_that("each bad call gives its error or warning, or none", {
  cases <- list(
    list(quote(tovald(event ~ x1 | z1, late, time = obs_time, cluster = id)), "error",
         "the events are separated by time: every subject observed up to obs_time"),
    list(quote(tovald(event ~ x1 | z1, late, time = obs_time, cluster = id,
                      control = tovald.control(multistart = FALSE))), "error", "separated by time"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, control = "fast")), "error",
         "'control' must be a list from tovald.control\\(\\)"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, subset = "x1 > 0")), "error",
         "'subset' is the text \"x1 > 0\".*subset = x1 > 0"),
    list(quote(tovald_simulate(m = 5, baseline = function(t) 10 - t)), "error",
         "'baseline' must be a cumulative hazard: 0 at time 0 and non-decreasing"),
    list(quote(tovald_simulate(m = 5, p = 1, q = 1, cure = c(a = 1, b = 2, c = 3))), "error",
         "'cure' has names 'a', 'b', 'c'; name its elements '\\(Intercept\\)', 'x1', 'z1'"),
    list(quote(tovald(event ~ x1 | z1, one_time, time = obs_time, cluster = id)), "warning",
         "every subject was observed at obs_time = 2: the data determine the baseline at that time only"),
    list(quote(predict(f1, nd, type = "population", times = c(1, 2, 3))), "warning",
         "every subject of the fit was observed at time 2: predictions at other times \\(here 1, 3\\)"),
    list(quote(vcov(f6, type = "robust")), "warning", "robust covariance rests on 6 clusters for [0-9]+ parameters: it is singular"),
    list(quote(predict(f0, d[0, ])), "silent", NA),
    list(quote(predict(f0, d[0, ], type = "population", times = 1, se.fit = TRUE, interval = "confidence")),
         "silent", NA),
    list(quote(anova(f0, f0)), "silent", NA),
    list(quote(anova(f0, update(f0, data = d[rev(seq_len(nrow(d))), ], lambda = f0$model$lambda))), "silent", NA),
    # every row at every time, far beyond memory: refused before it is computed
    list(quote(predict(f0, d[rep(seq_len(nrow(d)), length.out = 1e4), ], type = "population",
                       times = seq(0.01, 3, length.out = 1e5), se.fit = TRUE)), "error",
         "10000 rows at 100000 times with standard errors need about [0-9.]+ [GT]B of memory.*pairwise = TRUE"),
    list(quote(predict(f0, nd, type = "population", times = c(1, 2, 3), pairwise = TRUE)), "error",
         "'times' has 3 values; with pairwise = TRUE it needs one per row of 'newdata' \\(2\\)"),
    list(quote(confint(f0, "x1", method = "Wald")), "error", "did you mean 'cure:x1' or 'hazard:x1'"),
    list(quote(tidy(f0, conf.int = TRUE, conf.type = "Wald")), "error", "tidy\\(\\): unknown argument 'conf.type'")
  )
  for (cs in cases) {
    lab <- deparse1(cs[[1]])
    if (cs[[2]] == "error") expect_error(eval(cs[[1]]), cs[[3]], info = lab)
    else if (cs[[2]] == "warning") expect_warning(eval(cs[[1]]), cs[[3]], info = lab)
    else expect_silent(eval(cs[[1]]))
  }
})

test_that("the results of the mended calls are right", {
  expect_identical(dim(predict(f0, d[0, ], type = "population", times = 1:2, se.fit = TRUE)$se.fit), c(0L, 2L))
  a <- anova(f0, f0)
  expect_identical(rownames(a), c("f0", "f0.1"))
  # the same subjects in another row order are the same fit
  fr <- update(f0, data = d[rev(seq_len(nrow(d))), ], lambda = f0$model$lambda)
  expect_equal(coef(fr), coef(f0), tolerance = 1e-6)
  # coefficients by name, in any order, are read by name
  tr <- attr(tovald_simulate(m = 5, p = 1, q = 1, cure = c(x1 = 5, "(Intercept)" = -0.4, z1 = 1),
                             hazard = c(z1 = 2, x1 = 3)), "truth")
  expect_identical(tr$cure, c("(Intercept)" = -0.4, x1 = 5, z1 = 1))
  expect_identical(tr$hazard, c(x1 = 3, z1 = 2))
})

test_that("summary() flags a covariate whose cure and hazard effects the data cannot tell apart", {
  expect_false(any(grepl("cannot tell", capture.output(summary(f0)))))
  g <- f0
  i <- c("cure:x1", "hazard:x1")
  s <- sqrt(diag(g$vcov)[i])
  g$vcov[i[1], i[2]] <- g$vcov[i[2], i[1]] <- 0.9 * prod(s)
  expect_equal(summary(g)$entangled, c(x1 = 0.9))
  expect_output(print(summary(g)), "'x1' are correlated \\(r = 0.90\\): the data cannot tell its two effects apart")
})
