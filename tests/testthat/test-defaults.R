# Defaults that converge on the data users bring, and fits that do not
# converge saying why.

# Clusters of one (a prevalence curve by age, ages 1 to 15) where half of the
# subjects have had the event by the earliest age: with a baseline hazard of
# 0 at time 0 the random-effect sd runs off to mimic the early rise.
early_events <- function(seed, n = 300) {
  set.seed(seed)
  age <- sample(1:15, n, TRUE)
  cured <- runif(n) < plogis(-3)
  S <- exp(-(0.7 + 0.05 * age) * exp(0.5 * rnorm(n)))
  data.frame(id = seq_len(n), age = age, event = as.numeric(!cured & runif(n) > S))
}

test_that("many events by the earliest time fit with the defaults, the hazard free at time 0", {
  d <- early_events(9)
  expect_gt(mean(d$event[d$age == 1]), 0.4)
  # with the hazard 0 at time 0 the fit does not converge and says why,
  # pointing at no warning that is not there
  w <- character(0)
  zero <- withCallingHandlers(tovald(event ~ 1, d, time = age, cluster = id,
                                     control = tovald.control(hazard0 = "zero")),
                              warning = function(cond) { w <<- c(w, conditionMessage(cond)); invokeRestart("muffleWarning") })
  expect_false(zero$converged)
  expect_match(w, "did not converge: the random-effect sd ran off to .*hazard0 = \"free\"", all = FALSE)
  expect_false(any(grepl("other warnings", w)))
  expect_output(print(summary(zero)), "Note: The fit did not converge: the random-effect sd ran off")
  expect_message(fit <- tovald(event ~ 1, d, time = age, cluster = id), "refitted with the hazard free at time 0")
  expect_true(fit$converged)
  expect_true(fit$model$basis_spec$intercept)
  free <- tovald(event ~ 1, d, time = age, cluster = id, control = tovald.control(hazard0 = "free"))
  expect_equal(coef(fit), coef(free))
})
