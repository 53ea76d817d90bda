# summary() and print(): what they show, against the fit's own values.

d <- tovald_simulate(m = 30, sizes = 2:5, p = 1, q = 1, seed = 21)
fit_at <- function(r) {
  suppressWarnings(tovald(event ~ x1 | z1, d, time = obs_time, cluster = id, r = r, lambda = 1,
                          control = tovald.control(multistart = FALSE)))
}

test_that("print() and summary() name the family of r alike", {
  cases <- data.frame(r = c(0, 1, 0.5), family = c("proportional hazards", "proportional odds", "odds-type family"))
  for (i in seq_len(nrow(cases))) {
    f <- fit_at(cases$r[i])
    line <- sprintf("r = %g (%s)", cases$r[i], cases$family[i])
    expect_output(print(f), line, fixed = TRUE)
    expect_output(print(summary(f)), line, fixed = TRUE)
  }
})

test_that("summary() gives sigma with its delta-method SE, no test of log(sigma), and each figure once", {
  f <- fit_at(0)
  s <- summary(f)
  ls <- coef(f)[["log(sigma)"]]
  se <- sqrt(vcov(f)["log(sigma)", "log(sigma)"])
  expect_true(all(is.na(coef(s)["log(sigma)", c("z value", "Pr(>|z|)")])))
  expect_false(anyNA(coef(s)[grep("^(cure|hazard):", rownames(coef(s))), ]))
  # the derivative of exp at log(sigma) by a central difference
  h <- 1e-5
  expect_equal(unname(s$random["sigma", ]), c(exp(ls), (exp(ls + h) - exp(ls - h)) / (2 * h) * se),
               tolerance = 1e-8)
  out <- capture.output(print(s))
  # the row of log(sigma): its estimate and SE only
  row <- strsplit(trimws(grep("^log\\(sigma\\)", out, value = TRUE)), " +")[[1]]
  expect_equal(as.numeric(row[-1]), c(ls, se), tolerance = 1e-3)
  body <- out[-seq_len(which(out == "")[1])]   # below the call
  expect_length(grep("lambda = ", body), 1L)
  expect_match(out, "Smoothing: lambda = 1 (not chosen from the data)", fixed = TRUE, all = FALSE)
  # AIC as glm prints it: digits + 1 significant digits
  expect_length(grep("AIC", body), 1L)
  expect_length(grep("Signif. codes", body), 1L)
  expect_match(out, sprintf("AIC %s$", format(AIC(f), digits = 5)), all = FALSE)
  expect_match(out, sprintf("^%d subjects in %d clusters, %d events$", nobs(f), length(unique(d$id)), sum(d$event)), all = FALSE)
})
