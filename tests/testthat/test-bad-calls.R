# Calls a hostile user makes: each gives a clear error naming the argument,
# an honest warning with its result, or a result without a stray warning.

d <- tovald_simulate(m = 40, sizes = 2:5, p = 1, q = 1, seed = 91)
f0 <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)
late <- transform(d, event = as.numeric(obs_time > quantile(obs_time, 0.8)))
one_time <- transform(d, obs_time = 2)
f1 <- suppressWarnings(tovald(event ~ x1 | z1, one_time, time = obs_time, cluster = id))
f6 <- suppressWarnings(tovald(event ~ x1 | z1, d[d$id <= 6, ], time = obs_time, cluster = id))
nd <- d[1:2, ]
# a text and a factor response; inline factor(), poly() and ns(), in the formula
# and the cure formula
txt <- transform(d, status = ifelse(event == 1, "survived", "died"), g = rep(c("a", "b"), length.out = nrow(d)),
                 x2 = rep(0:2, length.out = nrow(d)))
fct <- transform(txt, status = factor(status, levels = c("survived", "died")))
ff <- tovald(event ~ factor(x2) + poly(x1, 2) | z1, txt, time = obs_time, cluster = id)
fg <- tovald(event ~ x1 | z1, txt, time = obs_time, cluster = id, cure = ~ factor(g) + splines::ns(x1, df = 2))
fm <- suppressWarnings(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, control = tovald.control(maxit = 3)))
fb <- tovald(event ~ x1 | z1, d[d$id <= 20, ], time = obs_time, cluster = id)
bb <- tovald_boot(fb, R = 5, profile = "hazard:x1", seed = 1, progress = FALSE)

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
    # the same data in another row order: lambda chosen again, equal to the last digits
    list(quote(anova(f0, update(f0, data = d[rev(seq_len(nrow(d))), ]))), "silent", NA),
    list(quote(tovald(status ~ x1 | z1, txt, time = obs_time, cluster = id)), "message",
         "'status' is text; taking \"survived\" as the event \\(the second of its sorted values\\) and \"died\" as no event"),
    # (with "died" the event the information is singular: its warning aside)
    list(quote(suppressWarnings(tovald(status ~ x1 | z1, fct, time = obs_time, cluster = id))), "message",
         "'status' is a factor; taking \"died\" as the event \\(its second level\\)"),
    list(quote(predict(ff, data.frame(x1 = 0, x2 = 1, z1 = 0))), "silent", NA),
    list(quote(predict(fg, data.frame(x1 = 0, g = "b", z1 = 0))), "silent", NA),
    list(quote(augment(fg, newdata = txt[1:3, ])), "silent", NA),
    list(quote(predict(ff, data.frame(x1 = 0, x2 = 3, z1 = 0))), "error", "factor\\(x2\\) has new levels? 3"),
    list(quote(tovald(event ~ x1 | z1, transform(d, obs_time = obs_time + 1000), time = obs_time, cluster = id)),
         "silent", NA),
    list(quote(tovald(event ~ x1 | z1, transform(d, x1 = x1 + 1e8), time = obs_time, cluster = id)), "silent", NA),
    list(quote(confint(fb, "log(sigma)", method = "boot", boot = bb, boot.type = "profile")), "error",
         "'log\\(sigma\\)' was not profiled in this bootstrap \\(its profile drops are of 'hazard:x1'\\)"),
    list(quote(confint(f0, character(0))), "silent", NA),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, nodes = 2, adaptive = TRUE)), "error",
         "'nodes' = 2 is too few for the adaptive rule, whose four panels take at least one node each; use nodes >= 4"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, nodes = 3, adaptive = TRUE)), "error",
         "'nodes' = 3 is too few for the adaptive rule"),
    list(quote(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, control = tovald.control(penalty.order = 9))),
         "warning", "'penalty.order' = 9 is more than the 6 spline terms of the baseline allow \\(at most 5\\); the penalty of order 5 is used"),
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
    else if (cs[[2]] == "message") expect_message(eval(cs[[1]]), cs[[3]], info = lab)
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
  # the default baseline does not carry the simulation's frame into the data
  big <- tovald_simulate(m = 2000, sizes = 10, seed = 1)
  expect_lt(length(serialize(big, NULL)), 2 * length(serialize(as.data.frame(as.list(big)), NULL)))
  expect_equal(attr(big, "truth")$baseline(2), 0.3 * 2^1.5)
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

test_that("the mended calls of the campaign give the right results", {
  # new data through factor() and poly() as the fit's own rows
  expect_equal(predict(ff, txt[5:7, ], type = "cure"), predict(ff, type = "cure")[5:7], ignore_attr = TRUE)
  expect_equal(predict(fg, txt[5:7, ], type = "cure"), predict(fg, type = "cure")[5:7], ignore_attr = TRUE)
  expect_equal(augment(fg, newdata = txt[5:7, ])$.cure, unname(predict(fg, type = "cure")[5:7]))
  # a text response is the 0/1 event of its second sorted value
  ft <- suppressMessages(tovald(status ~ x1 | z1, txt, time = obs_time, cluster = id))
  expect_equal(coef(ft), coef(f0))
  # a covariate's location does not change the model: mean 1e8, sd 1
  f8 <- tovald(event ~ x1 | z1, transform(d, x1 = x1 + 1e8), time = obs_time, cluster = id)
  k <- c("cure:x1", "cure:z1", "hazard:x1", "hazard:z1", "log(sigma)")
  expect_equal(coef(f8)[k], coef(f0)[k], tolerance = 1e-5)
  expect_equal(f8$loglik, f0$loglik, tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(f8)))[k], sqrt(diag(vcov(f0)))[k], tolerance = 1e-4)
  expect_equal(predict(f8, transform(d[1:4, ], x1 = x1 + 1e8), type = "population", times = 2),
               predict(f0, d[1:4, ], type = "population", times = 2), tolerance = 1e-6)
  # the profile of the intercept, which takes up the centre 1e8, is searched
  # on the standardised scale: an interval about the estimate as wide as Wald's
  ci <- expect_silent(confint(f8, "cure:(Intercept)"))
  wald <- confint(f8, "cure:(Intercept)", method = "Wald")
  expect_true(ci[1] < coef(f8)[["cure:(Intercept)"]] && coef(f8)[["cure:(Intercept)"]] < ci[2])
  expect_equal(diff(ci[1, ]), diff(wald[1, ]), tolerance = 0.5)
  # times far from 0 against their spread (shifted by 1000, or epoch seconds) are fitted
  for (dd in list(transform(d, obs_time = obs_time + 1000), transform(d, obs_time = 1.7e9 + 86400 * obs_time))) {
    fs <- tovald(event ~ x1 | z1, dd, time = obs_time, cluster = id)
    expect_true(fs$converged)
    expect_true(all(is.finite(diag(vcov(fs)))))
    expect_true(all(is.finite(predict(fs, dd[1:3, ], type = "population", times = median(dd$obs_time)))))
  }
  # a fit that fails on times far from 0 says where they lie, not that a covariate separates
  expect_match(TOVALD:::fit_failed("every starting point", c(1000.1, 1005)),
               "the observation times lie between 1000.1 and 1005, far from 0 against their spread")
  expect_no_match(TOVALD:::fit_failed("every starting point", c(1000.1, 1005)), "separates")
  expect_match(TOVALD:::fit_failed("every starting point", c(0.1, 5)), "a covariate separates")
  # a fit stopped at maxit says so in $why
  expect_false(fm$converged)
  expect_match(fm$why, "did not converge: 'maxit' \\(3 iterations\\) was reached")
  expect_identical(dim(confint(f0, character(0))), c(0L, 2L))
  # the reference rule of the quadrature check has at least twice the nodes
  expect_identical(TOVALD:::quad_check_nodes(c(20L, 150L, 500L)), c(80L, 400L, 1000L))
  # penalty.order cut to the spline terms is recorded as used
  fp <- suppressWarnings(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, control = tovald.control(penalty.order = 9)))
  expect_identical(fp$model$basis_spec$penalty.order, fp$model$K - 1L)
})
