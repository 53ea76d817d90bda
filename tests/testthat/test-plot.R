# Plots: every panel draws to a PNG device and returns its numbers; the
# fitted marginal curve is the average of the subjects' predictions; the
# curves are named from newdata.

fit_plot <- local({
  f <- NULL
  function() {
    if (is.null(f)) f <<- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
                                 time = "obs_time", cluster = "id")
    f
  }
})

# Draws into a PNG file that is removed afterwards; returns the plot's value.
on_png <- function(expr) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 900, height = 600)
  on.exit({ grDevices::dev.off(); unlink(f) })
  expr
}

test_that("every panel draws to a PNG device and returns a data frame with its columns", {
  fit <- fit_plot()
  fitr <- tovald(event ~ x1 | z1, tovald_simulate(m = 30, sizes = 2:5, seed = 5), time = "obs_time", cluster = "id", r = c(0, 1),
                 control = tovald.control(se = FALSE))
  nd <- data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0)
  curves <- c("curve", "row", "time", "estimate", "lower", "upper", "cure")
  cases <- list(
    list(which = "marginal", cols = c("group", "curve", "time", "estimate", "lower", "upper", "n")),
    list(which = "survival", cols = curves),
    list(which = "population", cols = curves),
    list(which = "susceptible", cols = curves),
    list(which = "cure", cols = c("curve", "row", "estimate", "lower", "upper")),
    list(which = "baseline", cols = c("time", "estimate", "lower", "upper")),
    list(which = "profile", cols = c("r", "penalised_logLik", "grid", "converged", "hazard0"), fit = fitr),
    list(which = "ranef", cols = NULL),
    list(which = "calibration", cols = NULL))
  for (cs in cases) {
    out <- on_png(plot(if (is.null(cs$fit)) fit else cs$fit, which = cs$which, newdata = nd, ngrid = 30))
    expect_s3_class(out, "data.frame")
    if (!is.null(cs$cols)) expect_named(out, cs$cols)
    num <- intersect(c("estimate", "lower", "upper"), names(out))
    if (cs$which != "profile")
      expect_true(all(out[num] >= 0 & out[num] <= 1, na.rm = TRUE), info = cs$which)
  }
  # several panels at once: a named list
  out <- on_png(plot(fit, which = c("marginal", "survival", "cure"), newdata = nd, ngrid = 20))
  expect_named(out, c("marginal", "survival", "cure"))
  expect_silent(on_png(plot(fit, ngrid = 20)))
})

test_that("the fitted marginal curve is the average over subjects of the predicted event probabilities", {
  fit <- fit_plot()
  d <- tovald_example
  out <- on_png(plot(fit, which = "marginal", by = "x2", ngrid = 15))
  tt <- seq(0, max(d$obs_time), length.out = 15)
  P <- predict(fit, d, type = "population", times = tt, marginal = TRUE)
  for (g in 0:1) {
    f <- out[out$curve == "fitted" & out$group == paste("x2 =", g), ]
    expect_equal(f$time, tt)
    expect_equal(f$estimate, 1 - colMeans(P[d$x2 == g, ]), ignore_attr = TRUE)
    expect_true(all(f$lower <= f$estimate & f$estimate <= f$upper))
    e <- out[out$curve == "npmle" & out$group == paste("x2 =", g), ]
    ref <- current_status_npmle(d$obs_time[d$x2 == g], d$event[d$x2 == g])
    expect_equal(e$estimate, ref$estimate)
    expect_equal(e$lower, ref$lower)
  }
  # a numeric variable with many values is cut at its tertiles; a vector
  # with one value per subject is a grouping too
  o1 <- on_png(plot(fit, which = "marginal", by = "x1", ngrid = 10))
  expect_length(unique(o1$group), 3L)
  o2 <- on_png(plot(fit, which = "marginal", by = d$id %% 2, ngrid = 10))
  expect_length(unique(o2$group), 2L)
  set.seed(1)
  ob <- on_png(plot(fit, which = "marginal", interval = "bootstrap", B = 20, ngrid = 10))
  expect_true(all(ob$lower <= ob$upper))
  expect_error(plot(fit, which = "marginal", by = "w"), "'by': no variable 'w'")
  expect_error(plot(fit, which = "marginal", by = 1:3), "'by' must name a variable")
})

test_that("curves are named by newdata's row names, or by the columns that differ", {
  fit <- fit_plot()
  labs <- function(nd, which = "survival") unique(on_png(plot(fit, which = which, newdata = nd, ngrid = 5))$curve)
  cases <- list(
    list(nd = data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0), want = c("x2 = 0", "x2 = 1")),
    list(nd = data.frame(x1 = c(0.5, 0.5, -1.25), x2 = c(0, 1, 1), z1 = 0, z2 = 1),
         want = c("x1 = 0.5, x2 = 0", "x1 = 0.5, x2 = 1", "x1 = -1.25, x2 = 1")),
    list(nd = data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0, row.names = c("control", "treated")),
         want = c("control", "treated")),
    list(nd = data.frame(x1 = 1, x2 = 0, z1 = 0, z2 = 1), want = "x1 = 1, x2 = 0, z1 = 0, z2 = 1"),
    # rows picked from the data keep their numbers as row names, which name nothing
    list(nd = tovald_example[c(3, 10), ], want = c("x1 = 0.621, x2 = 1, z1 = -1.48",
                                                   "x1 = -1.55, x2 = 0, z1 = 1.37")))
  for (cs in cases) expect_equal(labs(cs$nd), cs$want)
  expect_equal(labs(cases[[1]]$nd, "cure"), c("x2 = 0", "x2 = 1"))
  out <- on_png(plot(fit, which = "survival", newdata = cases[[1]]$nd, ngrid = 5))
  expect_equal(unique(out$cure), predict(fit, cases[[1]]$nd, type = "cure"), ignore_attr = TRUE)
})

test_that("bands of the marginal distribution near time 0 shrink with it", {
  # a hazard of 0 at time 0: F(t) is proportional to t^2 near 0, and a band
  # on the logit scale keeps the same relative width there
  ns <- asNamespace("TOVALD")
  fit <- fit_plot()
  b <- ns$fitted_marginal(fit, ns$marginal_groups(fit, NULL, NULL), c(1e-7, 1e-6), 0.95)[[1]]
  expect_equal(b$estimate[1] / b$estimate[2], 0.01, tolerance = 1e-4)
  expect_equal(b$upper / b$estimate, rep(b$upper[2] / b$estimate[2], 2), tolerance = 1e-4)
  expect_true(all(b$lower > 0 & b$lower < b$estimate & b$upper < 1e-6))
  # the plotted band is monotone, as the distribution function is, and holds
  # the fitted curve
  out <- on_png(plot(fit, which = "marginal", ngrid = 40))
  fm <- out[out$curve == "fitted", ]
  expect_true(all(diff(fm$lower) >= 0 & diff(fm$upper) >= 0))
  expect_true(all(fm$lower <= fm$estimate & fm$estimate <= fm$upper))
})
