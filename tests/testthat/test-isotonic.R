# The nonparametric estimate of the event-time distribution from
# current-status data: pool-adjacent-violators with ties, blocks, intervals.

test_that("the estimate pools ties first and then adjacent violators, as by hand", {
  # distinct times 1..5 with (events / subjects) 1/2, 0/1, 2/3, 0/1, 1/1;
  # 1/2 > 0/1 pool to 1/3 (weight 3); 2/3 > 0/1 pool to 2/4; then 1
  tm <- c(1, 1, 2, 3, 3, 3, 4, 5)
  ev <- c(1, 0, 0, 1, 1, 0, 0, 1)
  e <- current_status_npmle(tm, ev)
  expect_equal(e$time, 1:5)
  expect_equal(e$n, c(2, 1, 3, 1, 1))
  expect_equal(e$estimate, c(1 / 3, 1 / 3, 1 / 2, 1 / 2, 1))
  expect_equal(e$block, c(1, 1, 2, 2, 3))
  expect_equal(e$block_n, c(3, 3, 4, 4, 1))
  expect_equal(e$block_events, c(1, 1, 2, 2, 1))
  # the same data in another order
  p <- c(5, 2, 8, 1, 7, 3, 6, 4)
  expect_equal(current_status_npmle(tm[p], ev[p]), e)
})

test_that("binomial intervals are Clopper-Pearson over the runs of equal estimates", {
  # runs of 0 and of 1 are one block each; for 0 events out of n the upper
  # limit is 1 - (alpha/2)^(1/n), for n out of n the lower limit (alpha/2)^(1/n)
  e <- current_status_npmle(1:5, c(0, 0, 0, 1, 1), level = 0.9)
  expect_equal(e$block, c(1, 1, 1, 2, 2))
  expect_equal(e$lower, c(0, 0, 0, 0.05^(1 / 2), 0.05^(1 / 2)))
  expect_equal(e$upper, c(1 - 0.05^(1 / 3), 1 - 0.05^(1 / 3), 1 - 0.05^(1 / 3), 1, 1))
  e2 <- current_status_npmle(c(1, 2, 3, 4), c(0, 1, 1, 0))
  expect_equal(e2$estimate, c(0, 2 / 3, 2 / 3, 2 / 3))
  expect_equal(e2$lower[2], stats::binom.test(2, 3)$conf.int[1])
  expect_equal(e2$upper[2], stats::binom.test(2, 3)$conf.int[2])
})

test_that("cluster bootstrap intervals lie in [0, 1] and around the estimate; bad input is refused", {
  d <- tovald_example
  set.seed(3)
  e <- current_status_npmle(d$obs_time, d$event, d$id, interval = "bootstrap", B = 50)
  expect_true(all(e$lower >= 0 & e$upper <= 1 & e$lower <= e$upper))
  mid <- e$time > 1 & e$time < 4
  expect_gt(mean(e$lower[mid] <= e$estimate[mid] & e$estimate[mid] <= e$upper[mid]), 0.9)
  expect_error(current_status_npmle(1:3, c(0, 2, 1)), "'event' must be 0/1")
  expect_error(current_status_npmle(1:3, c(0, 1)), "one value per time")
  expect_error(current_status_npmle(1:3, c(0, 1, 1), interval = "bootstrap", B = 3), "'B' must be")
})

test_that("the last level set from final runs equals the isotonic regression's", {
  set.seed(11)
  cases <- list(
    ties = list(t = sample(1:30, 200, TRUE), w = NULL),
    continuous = list(t = runif(300), w = NULL),
    weighted = list(t = sample(1:15, 80, TRUE), w = rpois(80, 3)),
    rising = list(t = 1:40, w = NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    e <- rbinom(length(cs$t), 1, if (nm == "rising") 0.02 * seq_along(cs$t) else plogis(cs$t / max(cs$t) - 0.2))
    np <- current_status_npmle(cs$t, e, weights = cs$w)
    last <- np[nrow(np), ]
    got <- TOVALD:::npmle_last_block(cs$t, e, cs$w)
    expect_equal(got$estimate, last$estimate, tolerance = 1e-12, label = nm)
    expect_equal(got$time, np$time[np$block == last$block][1L], label = nm)
    expect_equal(c(got$block_n, got$lower, got$upper), c(last$block_n, last$lower, last$upper),
                 tolerance = 1e-12, label = nm)
  }
})
