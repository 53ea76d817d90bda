# Bad inputs to tovald(), its methods and tovald_simulate(): each gives an
# error, or a warning, that names the problem in the user's terms.

d <- tovald_simulate(m = 40, sizes = 2:5, seed = 31)
f <- event ~ x1 + x2 | z1 + z2
fit <- tovald(f, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))

with_data <- function(...) { out <- d; mods <- list(...); out[names(mods)] <- mods; out }
first_of_clusters <- d[!duplicated(d$id), ][1:6, ]

# All warnings of a call, as one string per warning.
warnings_of <- function(expr) {
  ws <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    ws <<- c(ws, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  ws
}

test_that("bad inputs give errors naming the problem", {
  cases <- list(
    list(quote(tovald(event ~ x1 | z1 | z2, d, time = "obs_time", cluster = "id")), "has 2 '\\|': one '\\|' separates"),
    list(quote(tovald(event ~ x1 + offset(log(x2)) | z1, d, time = "obs_time", cluster = "id")), "offset\\(log\\(x2\\)\\) of the hazard part must give one finite number per row"),
    list(quote(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", cure = ~ x1 + offset(log(x2)))), "offset\\(log\\(x2\\)\\) of the cure part must give one finite number per row"),
    list(quote(tovald(cbind(1 - event, event, event) ~ x1 | z1, d, time = "obs_time", cluster = "id")), "one event indicator \\(0/1, logical or a two-level factor\\)"),
    list(quote(tovald(cbind(event - 0.5, 1 - event) ~ x1 | z1, d, time = "obs_time", cluster = "id")), "must hold two columns of counts"),
    list(quote(tovald(cbind(event, 1 - event) ~ x1 | z1, transform(d, x1 = replace(x1, 1, NA)), time = "obs_time", cluster = "id", na.action = na.exclude)), "use na.omit"),
    list(quote(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", weights = -d$x2)), "'weights' must be positive"),
    list(quote(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", weights = 1:3)), "'weights' must be a numeric vector with one value per row"),
    list(quote(tovald(Surv(obs_time, event) ~ x1 | z1, d, time = "obs_time", cluster = "id")), "the observation time goes in 'time ='"),
    list(quote(tovald(ev ~ x1 | z1, with_data(ev = c("a", "b", "c")[d$event + 1 + d$event * (d$id %% 2)]), time = "obs_time", cluster = "id")),
         "3 values \\(a, b, c\\); it must have two"),
    list(quote(tovald(ev ~ x1 | z1, with_data(ev = rep("yes", nrow(d))), time = "obs_time", cluster = "id")), "1 value \\(yes\\)"),
    list(quote(tovald(event ~ x1 | z1, with_data(event = d$event * 2), time = "obs_time", cluster = "id")), "must be 0/1.*found 2"),
    list(quote(tovald(ev ~ x1 | z1, with_data(ev = as.Date("2020-01-01") + d$event), time = "obs_time", cluster = "id")), "class 'Date'"),
    list(quote(tovald(f, with_data(event = 0), time = "obs_time", cluster = "id")), "no events among the"),
    list(quote(tovald(f, with_data(event = 1), time = "obs_time", cluster = "id")), "every subject had the event.*boundary 0"),
    list(quote(tovald(event ~ x1 + x2 | z1, with_data(id = 1, z1 = 0.5), time = "obs_time", cluster = "id")), "only 1 cluster.*sigma"),
    list(quote(tovald(f, first_of_clusters, time = "obs_time", cluster = "id")), "6 subjects cannot determine 16 parameters"),
    list(quote(tovald(event ~ x1 | x1, d, time = "obs_time", cluster = "id")), "'x1' is in both parts"),
    list(quote(tovald(f, d, time = "obs_time", cluster = "id", r = 1e6)), "'r' = 1e\\+06 is too large"),
    list(quote(tovald.control(hazard0 = "positive")), "'hazard0' must be NULL, \"zero\" or \"free\""),
    list(quote(tovald.control(hazard0 = NA)), "'hazard0' must be"),
    list(quote(tovald(f, d, time = "obs_time", cluster = "id", subset = id < 0)), "'subset' selects no rows"),
    list(quote(tovald(f, d, time = "obs_time", cluster = "id", subset = c(TRUE, FALSE))), "'subset' must be a logical vector of length"),
    list(quote(confint(fit, level = 2)), "'level' must be a single number between 0 and 1"),
    list(quote(confint(fit, level = c(0.9, 0.95))), "'level' must be a single number"),
    list(quote(predict(fit, type = "population", times = numeric(0))), "'times' must be given"),
    list(quote(predict(fit, data.frame(x1 = 0, x2 = 1, z1 = "a", z2 = 0))), "variable 'z1'"),
    list(quote(plot(fit, ngrid = 0)), "'ngrid' must be a whole number >= 2"),
    list(quote(tovald_simulate(obs_range = c(5, 0.1))), "'obs_range' must be c\\(lo, hi\\)"),
    list(quote(tovald_simulate(obs_range = c(-2, -1))), "'obs_range'"),
    list(quote(tovald_simulate(obs_range = 3)), "'obs_range'"),
    list(quote(tovald_simulate(sizes = numeric(0))), "'sizes' must hold one or more"),
    list(quote(tovald_simulate(sizes = -1:2)), "'sizes'"),
    list(quote(tovald_simulate(baseline = 3)), "'baseline' must be a function of time"),
    list(quote(tovald_simulate(m = 5, baseline = function(t) -t)), "'baseline' must return one finite cumulative hazard >= 0"),
    list(quote(tovald_simulate(m = 5, baseline = function(t) 1)), "'baseline' must return one"),
    list(quote(tovald_simulate(cure = c(1, 2))), "'cure' must hold 1 \\+ p \\+ q = 5"),
    list(quote(tovald_simulate(hazard = c(NA, 1, 1, 1))), "'hazard' must hold p \\+ q = 4 finite"),
    list(quote(tovald_simulate(p = 1:2)), "'p' must be 1 or 2")
  )
  for (cs in cases) {
    e <- error_of(suppressWarnings(suppressMessages(eval(cs[[1]]))))
    expect_match(conditionMessage(e), cs[[2]], info = deparse(cs[[1]]))
    expect_null(conditionCall(e), info = deparse(cs[[1]]))
  }
})

test_that("thin data give warnings naming what cannot be estimated and what to do", {
  one <- with_data(event = replace(numeric(nrow(d)), 3, 1))
  ws <- warnings_of(tovald(f, one, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE, maxit = 30)))
  expect_match(ws, "only 1 event among 136 subjects for 10 regression parameters.*use fewer covariates", all = FALSE)
  three <- d[d$id <= 3, ]
  three <- three[order(three$id), ]
  three <- three[rep(seq_len(nrow(three)), 4), ]
  ws <- warnings_of(tovald(event ~ x1 | z1, three, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE, maxit = 30)))
  expect_match(ws, "only 3 clusters: the random-effect sd", all = FALSE)
})

test_that("a two-level factor, text or logical event is the 0/1 event of its second level", {
  base <- tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
  alt <- list(factor(d$event, labels = c("censored", "event")),
              ifelse(d$event == 1, "dead", "alive"),   # sorted: "dead" second
              d$event == 1)
  for (ev in alt) {
    g <- tovald(ev ~ x1 | z1, with_data(ev = ev), time = "obs_time", cluster = "id", control = tovald.control(se = FALSE))
    expect_equal(coef(g), coef(base))
  }
})
