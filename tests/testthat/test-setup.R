# The set-up of a fit on large data: the aliasing check, the check of the
# cluster covariates, the subjects the start values come from.

test_that("the aliasing check drops the columns lm() finds aliased", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 80, sizes = 2:6, seed = 3)
  cases <- list(
    list(add = function(d) d, f = event ~ x1 + x2 | z1 + z2),
    list(add = function(d) transform(d, x3 = 2 * x1), f = event ~ x1 + x3 + x2 | z1),
    list(add = function(d) transform(d, x3 = z1), f = event ~ x1 + x3 | z1 + z2),
    list(add = function(d) transform(d, x3 = x1 + z1 - 2), f = event ~ x1 + x3 | z1 + z2),
    list(add = function(d) transform(d, x3 = 5, z3 = -1), f = event ~ x1 + x3 | z1 + z3 + z2),
    list(add = function(d) transform(d, g = factor(id %% 3), h = factor(id %% 3)), f = event ~ x1 + g | z1 + h))
  for (i in seq_along(cases)) {
    dd <- cases[[i]]$add(d)
    dat <- suppressMessages(ns$drop_aliased(ns$tovald_frame(cases[[i]]$f, dd, "obs_time", "id", "na.omit")))
    full <- ns$tovald_frame(cases[[i]]$f, dd, "obs_time", "id", "na.omit")
    M <- cbind(full$X, full$Z)
    b <- stats::lm.fit(cbind(1, M), dd$obs_time)$coefficients
    lm_aliased <- colnames(M)[is.na(b[-1])]
    expect_equal(sort(c(dat$aliased$X, dat$aliased$Z)), sort(lm_aliased), info = paste("case", i))
    expect_equal(colnames(cbind(dat$X, dat$Z)), setdiff(colnames(M), lm_aliased), info = paste("case", i))
  }
  # a covariate of small spread about a large mean is kept (the columns are
  # centred and scaled before the check), where lm() would take it for the
  # intercept
  dd <- transform(d, x3 = 1e6 + 1e-3 * x2)
  dat <- ns$drop_aliased(ns$tovald_frame(event ~ x1 + x3 | z1, dd, "obs_time", "id", "na.omit"))
  expect_equal(dat$aliased, list(X = character(0), Z = character(0), cure = character(0)))
})

test_that("a cluster covariate varying within clusters names them in their order", {
  d <- tovald_simulate(m = 12, sizes = 2:4, seed = 2)
  rows <- c(which(d$id == 10)[2], which(d$id == 2)[1])
  d$z1[rows] <- d$z1[rows] + 1
  expect_error(tovald(event ~ x1 | z1, d, time = "obs_time", cluster = "id"), "varies within clusters 2, 10 of 'id'")
  d$z2 <- factor(ifelse(seq_len(nrow(d)) == which(d$id == 3)[1], "a", "b"))
  expect_error(tovald(event ~ x1 | z2, d, time = "obs_time", cluster = "id"), "cluster covariate 'z2' varies within cluster 3 of 'id'")
})

test_that("start values on large data come from the subjects of every tenth block", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 300, sizes = 2:6, seed = 5)
  mod <- model_of(event ~ x1 | z1, d)
  expect_equal(ns$start_subjects(mod), seq_len(mod$N))
  bid <- ns$cluster_blocks(mod, size = 40L)
  nb <- max(bid)
  expect_gte(nb, 20L)
  # blocks are runs of whole clusters in cluster order
  expect_false(is.unsorted(bid))
  cl <- which(bid %in% seq(1L, nb, by = 10L))
  i <- ns$start_subjects(mod, size = 40L)
  expect_equal(sort(unique(mod$cid[i])), sort(cl))
  expect_equal(sum(mod$cid %in% cl), length(i))
  expect_true(all(is.finite(ns$start_values(mod))))
})

test_that("designs of plain numeric covariates are model.matrix()'s columns, and the other set-up shortcuts agree with R's forms", {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = 30, sizes = 2:4, seed = 5)
  d$f <- factor(d$id %% 3); d$i <- as.integer(d$id %% 4); d$l <- d$x1 > 0
  # plain double columns take the short way; integers, factors, logicals,
  # interactions and transformations model.matrix()'s
  for (f in list(~ x1 + x2, ~ x2 + x1, ~ log(obs_time), ~ x1 + f, ~ i + x1, ~ l, ~ x1:x2, ~ x1 * x2, ~ 1, ~ x1 - 1)) {
    mm <- stats::model.matrix(f, d)
    mm <- mm[, colnames(mm) != "(Intercept)", drop = FALSE]
    dimnames(mm) <- list(NULL, colnames(mm))
    attr(mm, "assign") <- attr(mm, "contrasts") <- NULL
    p <- ns$part_design(f, d, "subject", threads = 2L)
    expect_identical(p$M, mm, info = deparse(f))
    expect_identical(is.null(p$contrasts), !("f" %in% all.vars(f) || "l" %in% all.vars(f)), info = deparse(f))
  }
  expect_identical(ns$part_design(~ x1 + f, d, "subject")$xlev, list(f = c("0", "1", "2")))
  # integer events are checked by their range
  expect_identical(ns$event_indicator(c(0L, 1L, 1L), "e"), c(0, 1, 1))
  expect_identical(ns$event_indicator(integer(0), "e"), numeric(0))
  for (bad in list(c(0L, 2L), c(-1L, 1L), c(0L, NA)))
    expect_error(ns$event_indicator(bad, "e"), "must be 0/1", info = deparse(bad))
  # quantiles of sorted values, as quantile() gives them
  for (x in list(sort(rnorm(101)), c(1, 1, 1, 2), 5, c(0.5, 2)))
    for (p in list(c(0, 0.25, 0.5, 0.75), seq(0, 0.9, by = 0.1), 1 / 3))
      expect_identical(ns$sorted_quantile(x, p), unname(stats::quantile(x, p, type = 7)))
  # the rows of clusters, in and out of order
  mod <- list(m = 5L, nvec = c(2, 1, 3, 1, 2), cid = rep(1:5, c(2, 1, 3, 1, 2)))
  by_r <- function(keep) which(mod$cid %in% keep)
  for (keep in list(c(1L, 3L, 5L), 2L, integer(0), 1:5, c(4L, 2L), c(3L, 3L)))
    expect_identical(ns$cluster_rows(mod, keep), by_r(keep), info = deparse(keep))
  mod$cid <- c(2L, 2L, 1L, 3L, 3L, 3L, 4L, 5L, 5L); mod$nvec <- c(1, 2, 3, 1, 2)
  expect_identical(ns$cluster_rows(mod, c(1L, 2L)), by_r(1:2))
})
