# Predictions with their covariance: contrasts against a hand delta method
# (central differences of predict() in the parameters), the emmeans methods
# against predict() and coef(), rows at their own times, and the refusal of
# results larger than memory.

dv <- tovald_simulate(m = 50, sizes = 2:6, p = 1, q = 1, seed = 29)
dv$g <- factor(ifelse(dv$x1 > 0, "high", "low"), levels = c("low", "high"))
fv <- tovald(event ~ x1 + g | z1, dv, time = obs_time, cluster = id)
ndv <- data.frame(x1 = c(-0.5, 0.5, 0.5), g = c("low", "low", "high"), z1 = c(0, 0, 1),
                  row.names = c("a", "b", "c"))

# Central-difference gradient of a function of the parameters of the fit.
num_grad <- function(fit, f, h = 1e-5) {
  th <- fit$coefficients
  vapply(seq_along(th), function(k) {
    up <- dn <- fit
    up$coefficients[k] <- th[k] + h; dn$coefficients[k] <- th[k] - h
    (f(up) - f(dn)) / (2 * h)
  }, 0)
}

test_that("a contrast's standard error from predict(vcov = TRUE) is the hand delta method's", {
  k <- c(-1, 1, 0)
  for (tp in c("cure", "population")) {
    p <- predict(fv, ndv, type = tp, times = if (tp != "cure") 2, vcov = TRUE, se.fit = TRUE)
    contrast <- function(f) sum(k * predict(f, ndv, type = tp, times = if (tp != "cure") 2))
    g <- num_grad(fv, contrast)
    se_hand <- sqrt(drop(g %*% fv$vcov %*% g))
    expect_equal(sqrt(drop(k %*% p$vcov %*% k)), se_hand, tolerance = 1e-5, info = tp)
    expect_equal(unname(sqrt(diag(p$vcov))), unname(as.vector(p$se.fit)), tolerance = 1e-10)
    expect_equal(p$vcov, p$jacobian %*% fv$vcov %*% t(p$jacobian), tolerance = 1e-10, ignore_attr = TRUE)
  }
  # an average marginal effect of x1 on the population survival at two times
  nd0 <- dv[1:20, ]; nd1 <- transform(nd0, x1 = x1 + 1)
  p <- predict(fv, rbind(nd0, nd1), type = "population", times = c(1, 3), vcov = TRUE)
  w <- rep(c(-1, 1), each = 20) / 20
  A <- cbind(c(w, 0 * w), c(0 * w, w))
  ame <- function(f) colMeans(predict(f, nd1, type = "population", times = c(1, 3)) -
                                predict(f, nd0, type = "population", times = c(1, 3)))
  expect_equal(drop(crossprod(A, as.vector(p$fit))), unname(ame(fv)), tolerance = 1e-12)
  g <- num_grad(fv, function(f) ame(f)[2])
  expect_equal(sqrt(drop(t(A[, 2]) %*% p$vcov %*% A[, 2])), sqrt(drop(g %*% fv$vcov %*% g)), tolerance = 1e-5)
})

test_that("predictions keep the row names of newdata", {
  expect_identical(names(predict(fv, ndv)), c("a", "b", "c"))
  expect_identical(rownames(predict(fv, ndv, type = "population", times = 1:2)), c("a", "b", "c"))
  p <- predict(fv, ndv, type = "susceptible", times = 1:2, vcov = TRUE)
  expect_identical(rownames(p$vcov), paste0(rep(c("a", "b", "c"), 2), ", t = ", rep(1:2, each = 3)))
})

test_that("each row at its own time is the diagonal of the grid", {
  tt <- c(0.5, 1.5, 3)
  full <- predict(fv, ndv, type = "population", times = tt, marginal = TRUE, se.fit = TRUE)
  pw <- predict(fv, ndv, type = "population", times = tt, marginal = TRUE, se.fit = TRUE, pairwise = TRUE)
  expect_equal(pw$fit, diag(full$fit), ignore_attr = TRUE, tolerance = 1e-14)
  expect_equal(pw$se.fit, diag(full$se.fit), ignore_attr = TRUE, tolerance = 1e-12)
  expect_identical(names(pw$fit), c("a", "b", "c"))
  # a column name: every subject at its own observation time
  own <- predict(fv, dv[1:4, ], type = "population", times = "obs_time", marginal = TRUE)
  expect_equal(unname(1 - own), unname(fitted(fv)[1:4]), tolerance = 1e-6)
  expect_error(predict(fv, ndv, type = "population", times = 1:2, pairwise = TRUE),
               "'times' has 2 values; with pairwise = TRUE it needs one per row of 'newdata' \\(3\\)")
  expect_error(predict(fv, ndv, type = "population", times = "when"), "'times' = \"when\" is not a column of 'newdata'")
})

test_that("a prediction larger than memory allows is refused before it is computed", {
  big <- dv[rep(seq_len(nrow(dv)), length.out = 1e4), ]
  old <- options(TOVALD.max_bytes = 1e9)
  on.exit(options(old))
  expect_error(predict(fv, big, type = "population", times = seq(0.1, 4, length.out = 1e4), se.fit = TRUE),
               "10000 rows at 10000 times with standard errors need about [0-9.]+ GB of memory, more than the 1 GB.*pairwise = TRUE")
  expect_length(predict(fv, big, type = "population", times = big$obs_time, pairwise = TRUE, se.fit = TRUE)$se.fit, 1e4)
})

test_that("emmeans gives the cure probabilities of predict() and the hazard part's contrasts of coef()", {
  skip_if_not_installed("emmeans")
  at <- list(x1 = 0.5, z1 = 1)
  em <- summary(emmeans::emmeans(fv, "g", at = at, type = "response"))
  p <- predict(fv, data.frame(x1 = 0.5, z1 = 1, g = c("low", "high")), type = "cure", se.fit = TRUE)
  expect_equal(em$response, unname(p$fit), tolerance = 1e-10)
  expect_equal(em$SE, unname(p$se.fit), tolerance = 1e-8)
  # the hazard part: the contrast of g is its coefficient
  pr <- summary(pairs(emmeans::emmeans(fv, "g", part = "hazard")))
  expect_equal(pr$estimate, -unname(coef(fv)["hazard:ghigh"]), tolerance = 1e-10)
  expect_equal(pr$SE, sqrt(vcov(fv)["hazard:ghigh", "hazard:ghigh"]), tolerance = 1e-10)
  # a cure contrast on the logit scale against predict()'s covariance through the logit
  ct <- summary(pairs(emmeans::emmeans(fv, "g", at = at)))
  pv <- predict(fv, data.frame(x1 = 0.5, z1 = 1, g = c("low", "high")), type = "cure", vcov = TRUE)
  J <- diag(1 / (pv$fit * (1 - pv$fit))) %*% pv$vcov %*% diag(1 / (pv$fit * (1 - pv$fit)))
  expect_equal(ct$SE, sqrt(J[1, 1] + J[2, 2] - 2 * J[1, 2]), tolerance = 1e-8)
})

test_that("emmeans reads a cure formula of its own, the other part's covariates aside", {
  skip_if_not_installed("emmeans")
  fc <- tovald(event ~ x1 | z1, dv, time = obs_time, cluster = id, cure = ~ g)
  em <- summary(emmeans::emmeans(fc, "g", type = "response"))
  p <- predict(fc, data.frame(x1 = 9, z1 = -9, g = c("low", "high")), type = "cure", se.fit = TRUE)
  expect_equal(em$response, unname(p$fit), tolerance = 1e-10)
  expect_equal(em$SE, unname(p$se.fit), tolerance = 1e-8)
  hz <- summary(emmeans::emmeans(fc, "x1", at = list(x1 = c(0, 1)), part = "hazard"))
  expect_equal(diff(hz$emmean), unname(coef(fc)["hazard:x1"]), tolerance = 1e-10)
})
