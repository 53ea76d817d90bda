# Data split by cluster across socket workers (tovald_shards()): the fit on
# the shares is the fit of their rows bound in memory; the nodes read their
# own files; what a fit that holds no data refuses.

shard_cluster <- function() {
  cl <- parallel::makePSOCKcluster(2)
  set_lib <- function(p) .libPaths(p)
  environment(set_lib) <- globalenv()
  parallel::clusterCall(cl, set_lib, .libPaths())
  cl
}

rds_files <- function(parts) vapply(parts, function(p) {
  f <- tempfile(fileext = ".rds")
  saveRDS(p, f)
  f
}, "")

# 120 clusters in three files, the first two for node 1; a text covariate
# whose level "c" is in the first file only
shard_data <- function() {
  d <- tovald_simulate(m = 120, sizes = 2:8, seed = 5)
  ids <- unique(d$id)
  set.seed(6)
  first <- d$id %in% ids[1:30]
  d$g <- ifelse(first, sample(c("a", "b", "c"), nrow(d), TRUE), sample(c("a", "b"), nrow(d), TRUE))
  list(d[first, ], d[d$id %in% ids[31:50], ], d[d$id %in% ids[51:120], ])
}

test_that("a fit on shards read by the nodes equals the fit of the bound data (to 1e-8)", {
  skip_on_os("windows")
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parts <- shard_data()
  f <- rds_files(parts)
  on.exit(unlink(f), add = TRUE)
  sh <- tovald_shards(cl, list(f[1:2], f[3]))
  expect_equal(sh$rows, c(nrow(parts[[1]]) + nrow(parts[[2]]), nrow(parts[[3]])))
  # the nodes read the files themselves: each holds its own rows only
  held <- unlist(parallel::clusterCall(cl, function(k) nrow(get(k, envir = asNamespace("TOVALD")$.tovald_engine)$raw),
                                       sh$key))
  expect_equal(held, sh$rows)
  dd <- do.call(rbind, parts)
  cases <- list(
    list(formula = event ~ x1 + x2 | z1, cure = "covariates"),
    # without '|' (z1 found constant within the clusters of every share), a
    # text factor with a level missing from one share, a cure formula
    list(formula = event ~ x1 + g + z1, cure = ~ x2 + g),
    # an adaptive rule, whose placement stays on the nodes
    list(formula = event ~ x1 + x2 | z1, cure = "intercept", adaptive = TRUE),
    list(formula = event ~ x1 | z1, cure = "none"))
  for (cs in cases) {
    f0 <- suppressMessages(tovald(cs$formula, data = dd, time = obs_time, cluster = id, cure = cs$cure,
                                  adaptive = cs$adaptive))
    f1 <- tovald(cs$formula, data = sh, time = obs_time, cluster = id, cure = cs$cure, adaptive = cs$adaptive)
    expect_equal(coef(f1), coef(f0), tolerance = 1e-8)
    expect_equal(vcov(f1), vcov(f0), tolerance = 1e-8)
    # the robust covariance from the cross-product the nodes form
    expect_null(f1$score_clusters)
    expect_equal(vcov(f1, type = "robust"), vcov(f0, type = "robust"), tolerance = 1e-8)
    expect_equal(f1$loglik, f0$loglik, tolerance = 1e-10)
    expect_equal(f1$model$basis_spec, f0$model$basis_spec, tolerance = 1e-12)
    expect_equal(deparse(f1$split), deparse(f0$split))
    expect_equal(nobs(f1), nobs(f0))
    nd <- dd[c(1, 50, 400), ]
    expect_equal(predict(f1, nd, type = "population", times = c(0.5, 1)),
                 predict(f0, nd, type = "population", times = c(0.5, 1)), tolerance = 1e-8)
    # the fit holds no subject, nor the clusters' placement of an adaptive rule
    if (isTRUE(cs$adaptive)) expect_s3_class(f1$quad$mu, "tovald_placement")
    expect_null(f1$model$frame)
    expect_null(f1$model$X)
  }
  # what needs the subjects says so
  for (call in list(quote(residuals(f1)), quote(ranef(f1)), quote(confint(f1, "hazard:x1")), quote(predict(f1)),
                    quote(tovald_boot(f1, R = 2)), quote(plot(f1))))
    expect_error(eval(call), "stayed on the nodes of tovald_shards")
})

test_that("shares held by the nodes as data frames give the same fit", {
  skip_on_os("windows")
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parts <- shard_data()
  two <- list(rbind(parts[[1]], parts[[2]]), parts[[3]])
  keep <- function(p) {
    assign("share", p, envir = globalenv())
    TRUE
  }
  environment(keep) <- globalenv()
  parallel::clusterApply(cl, two, keep)
  sh <- tovald_shards(cl, name = "share")
  ctl <- tovald.control(multistart = FALSE)
  f0 <- suppressMessages(tovald(event ~ x1 | z1, data = do.call(rbind, two), time = "obs_time", cluster = "id",
                                lambda = 1, control = ctl))
  f1 <- tovald(event ~ x1 | z1, data = sh, time = "obs_time", cluster = "id", lambda = 1, control = ctl)
  expect_equal(coef(f1), coef(f0), tolerance = 1e-8)
  # update() refits on the shares while the cluster runs; anova() compares such fits
  f2 <- update(f1, cure = "intercept")
  a1 <- anova(f2, f1)
  expect_equal(a1, anova(suppressMessages(update(f0, cure = "intercept")), f0), tolerance = 1e-6, ignore_attr = TRUE)
  # a column aliased over all shares (from the moments the nodes return)
  # is dropped as in memory, with the same message
  add <- function(name) {
    d <- get(name, envir = globalenv())
    d$x3 <- 1 + 2 * d$x1
    assign(name, d, envir = globalenv())
    TRUE
  }
  environment(add) <- globalenv()
  parallel::clusterCall(cl, add, "share")
  two <- lapply(two, function(d) transform(d, x3 = 1 + 2 * x1))
  m0 <- capture_messages(f0 <- tovald(event ~ x1 + x3 | z1, data = do.call(rbind, two), time = "obs_time",
                                      cluster = "id", lambda = 1, control = ctl))
  expect_message(f1 <- tovald(event ~ x1 + x3 | z1, data = tovald_shards(cl, name = "share"), time = "obs_time",
                              cluster = "id", lambda = 1, control = ctl), "'x3' = 1 \\+ 2 \\* x1")
  expect_match(m0, "'x3' = 1 \\+ 2 \\* x1", all = FALSE)
  expect_equal(coef(f1), coef(f0), tolerance = 1e-8)
})

test_that("shares that split a cluster, data-dependent terms and a grid of r are refused", {
  skip_on_os("windows")
  cl <- shard_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parts <- shard_data()
  d <- do.call(rbind, parts)
  # cluster 1's rows in both files
  one <- d$id == d$id[1]
  f <- rds_files(list(d[!one | seq_len(nrow(d)) %% 2 == 0, ], d[one & seq_len(nrow(d)) %% 2 == 1, ]))
  on.exit(unlink(f), add = TRUE)
  sh <- tovald_shards(cl, as.list(f))
  expect_error(tovald(event ~ x1 | z1, data = sh, time = obs_time, cluster = id),
               "has rows in more than one share")
  f2 <- rds_files(list(rbind(parts[[1]], parts[[2]]), parts[[3]]))
  on.exit(unlink(f2), add = TRUE)
  sh2 <- tovald_shards(cl, as.list(f2))
  expect_error(tovald(event ~ poly(x1, 2) | z1, data = sh2, time = obs_time, cluster = id),
               "computed from the data")
  expect_error(tovald(event ~ x1 | z1, data = sh2, time = obs_time, cluster = id, r = c(0, 1)),
               "'r' must be one number")
  expect_error(tovald(event ~ x1 | z1, data = sh2, time = obs_time, cluster = id, subset = x1 > 0),
               "'subset' is not taken")
  expect_error(tovald(event ~ x1 | z1, data = sh2, time = obs_time, cluster = id, weights = x2), "'weights' is not taken")
  expect_error(tovald(event ~ x1 + offset(x2) | z1, data = sh2, time = obs_time, cluster = id),
               "offset\\(\\) terms are not taken")
  expect_error(tovald_shards(cl, as.list(f2[1])), "one element per node")
  expect_error(tovald_shards(cl), "either 'files'")
})
