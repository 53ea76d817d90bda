# The compiled kernel on its own: cluster log-integrals against
# stats::integrate(), the score and observed information against central
# differences, over cluster sizes from 1 to 5,000, random-effect sds up to
# 4, the common table up to 200 nodes and adaptive rules.

kernel_case <- function(sizes, sigma, r = 1, cure = "covariates", seed = 1) {
  ns <- asNamespace("TOVALD")
  set.seed(seed)
  m <- length(sizes)
  id <- rep(seq_len(m), sizes)
  n <- length(id)
  d <- data.frame(id = id, x1 = rnorm(n), z1 = rnorm(m)[id], obs_time = runif(n, 0.2, 4))
  u <- rnorm(m, 0, sigma)[id]
  d$event <- as.numeric(runif(n) > 0.3 & runif(n) < 1 - exp(-0.5 * d$obs_time * exp(0.5 * d$x1 + u)))
  mod <- model_of(event ~ x1 | z1, d, cure = cure)
  mod$r <- r
  th <- ns$start_values(mod)
  th[mod$ix$logsigma] <- log(sigma)
  list(mod = mod, theta = th, eng = ns$engine_open(mod, 1L))
}

# log of cluster j's integral by integrate(), scaled by its value at the
# posterior mode and cut at the mode +- (1, 3, 6) posterior scales
integrate_cluster <- function(theta, mod, j, mu, s) {
  at <- function(bb) vapply(bb, function(x) {
    b <- numeric(mod$m); b[j] <- x
    ref_cluster_logf(theta, mod, b)[j]
  }, 0)
  f0 <- at(mu)
  br <- sort(unique(c(-40, mu + s * c(-6, -3, -1, 0, 1, 3, 6), 40)))
  parts <- vapply(seq_along(br)[-1], function(i)
    stats::integrate(function(b) exp(at(b) - f0), br[i - 1], br[i], rel.tol = 1e-12,
                     subdivisions = 2000L)$value, 0)
  log(sum(parts)) + f0
}

test_that("cluster log-integrals agree with integrate() for clusters of 1 to 5,000 and sd up to 4", {
  ns <- asNamespace("TOVALD")
  cases <- list(list(sizes = c(1, 1, 2, 5), sigma = 0.5, H = 20L, adaptive = FALSE, tol = 1e-6),
                list(sizes = c(1, 3, 40), sigma = 4, H = 200L, adaptive = FALSE, tol = 1e-4),
                list(sizes = c(1, 3, 40), sigma = 4, H = 40L, adaptive = TRUE, tol = 1e-6),
                list(sizes = c(5000, 2), sigma = 2, H = 40L, adaptive = TRUE, tol = 1e-5))
  for (cs in cases) {
    e <- kernel_case(cs$sizes, cs$sigma)
    q <- ns$place_quad(e$eng, e$theta, e$mod, 1, cs$H, cs$adaptive)
    got <- ns$engine_eval(e$eng, e$theta, 1, q, 0L, cluster_ll = TRUE)$cluster_ll
    md <- ns$engine_modes(e$eng, e$theta, 1)
    want <- vapply(seq_along(cs$sizes), function(j) integrate_cluster(e$theta, e$mod, j, md$mu[j], md$s[j]), 0)
    expect_lt(max(abs(got - want)), cs$tol, label = paste("error with sizes", paste(cs$sizes, collapse = ",")))
  }
})

test_that("the kernel's score and information are the derivatives of its log-likelihood", {
  ns <- asNamespace("TOVALD")
  cases <- expand.grid(r = c(0, 1), cure = c("covariates", "intercept"), adaptive = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    e <- kernel_case(c(1, 2, 6, 30), 1.5, cs$r, cs$cure, seed = i)
    q <- ns$place_quad(e$eng, e$theta, e$mod, cs$r, 30L, cs$adaptive)
    at <- function(th, lev) ns$engine_eval(e$eng, th, cs$r, q, lev)
    ev <- ns$engine_eval(e$eng, e$theta, cs$r, q, 2L, clusters = TRUE)
    h <- 1e-5
    np <- length(e$theta)
    fd_s <- numeric(np); fd_h <- matrix(0, np, np)
    for (k in seq_len(np)) {
      tp <- replace(e$theta, k, e$theta[k] + h); tm <- replace(e$theta, k, e$theta[k] - h)
      fd_s[k] <- (at(tp, 0L)$ll - at(tm, 0L)$ll) / (2 * h)
      fd_h[, k] <- (at(tp, 1L)$score - at(tm, 1L)$score) / (2 * h)
    }
    info <- paste(cs, collapse = " ")
    expect_equal(ev$score, fd_s, tolerance = 1e-6, info = info)
    expect_equal(ev$hess, fd_h, tolerance = 1e-5, info = info)
    expect_equal(colSums(ev$clusters), ev$score, tolerance = 1e-12, info = info)
    # the log-likelihood and score do not depend on whether the information
    # is formed with them (on large data a fit forms it at every point)
    l1 <- at(e$theta, 1L)
    expect_identical(c(l1$ll, l1$score), c(ev$ll, ev$score), info = info)
    # the cross-product of the clusters' scores that the kernel forms as it
    # goes (on the nodes of a cluster) is that of their rows
    kc <- TOVALDengine::kernel_eval(e$theta, cs$r, e$eng$data, e$eng$idx, ns$kernel_rule(q), 1L, cross = TRUE)
    expect_equal(kc$cross, crossprod(ev$clusters), tolerance = 1e-12, info = info)
    # posterior weights of each cluster sum to 1
    p <- ns$engine_eval(e$eng, e$theta, cs$r, q, 0L, posterior = TRUE)
    expect_equal(rowSums(p$weights), rep(1, e$mod$m), tolerance = 1e-12)
  }
})

test_that("the kernel refuses malformed data with an error instead of reading outside it", {
  e <- kernel_case(c(4, 6), 1, seed = 3)
  ns <- asNamespace("TOVALD")
  q <- ns$kernel_rule(ns$fixed_quad(10L))
  # the data as matrices (the engine of threads holds its covariates as a
  # list of matrices, checked below)
  d <- ns$kernel_data(e$mod)
  idx <- e$eng$idx
  ev <- function(theta = e$theta, data = d, index = idx, rule = q)
    TOVALDengine::kernel_eval(theta, 1, data, index, rule, 2L)
  cases <- list(
    list(call = quote(ev(theta = e$theta[-1])), msg = "indexes outside theta"),
    list(call = quote(ev(data = replace(d, "start", list(c(0L, 4L, 9L))))), msg = "from 0 to N"),
    list(call = quote(ev(data = replace(d, "start", list(c(0L, 4L, 4L, 10L))))), msg = "every cluster needs a subject"),
    list(call = quote(ev(data = replace(d, "xh", list(d$xh[-1, , drop = FALSE])))), msg = "'xh' must be a matrix with 10 rows"),
    list(call = quote(ev(data = replace(d, "delta", list(1:10)))), msg = "'delta' must be a double vector"),
    list(call = quote(ev(data = replace(d, "delta", list(replace(d$delta, 3, NA))))), msg = "'delta' must hold 0 or 1 \\(element 3\\)"),
    list(call = quote(ev(data = replace(d, "delta", list(replace(d$delta, 5, 0.5))))), msg = "'delta' must hold 0 or 1 \\(element 5\\)"),
    list(call = quote(ev(index = replace(idx, "spline", list(idx$spline[-1])))), msg = "'spline' must be an integer vector"),
    list(call = quote(ev(rule = replace(q, "node", list(q$node[-1])))), msg = "'node' must be a double vector of length 10"),
    list(call = quote(ev(rule = replace(q, "adaptive", list(TRUE)))), msg = "element 'mu' is missing"),
    list(call = quote(ev(data = replace(d, "xh", list(list(d$xh[, 1, drop = FALSE], d$xh[-1, 2, drop = FALSE]))))),
         msg = "'xh' must be a matrix with 10 rows"),
    list(call = quote(ev(data = replace(d, "xc", list(list(d$xc, 1:10))))), msg = "'xc' must be a double matrix"),
    # the optional frequency weights and offsets: type, length, NA, sign
    list(call = quote(ev(data = c(d, list(weight = rep(1L, 10))))), msg = "'weight' must be a double vector of length 10"),
    list(call = quote(ev(data = c(d, list(weight = rep(1, 9))))), msg = "'weight' must be a double vector of length 10"),
    list(call = quote(ev(data = c(d, list(weight = replace(rep(1, 10), 4, NA))))), msg = "'weight' must be positive"),
    list(call = quote(ev(data = c(d, list(weight = replace(rep(1, 10), 4, 0))))), msg = "'weight' must be positive"),
    list(call = quote(ev(data = c(d, list(weight = replace(rep(1, 10), 4, Inf))))), msg = "'weight' must be positive"),
    list(call = quote(ev(data = c(d, list(offset_cure = "a")))), msg = "'offset_cure' must be a double vector"),
    list(call = quote(ev(data = c(d, list(offset_cure = rep(0, 11))))), msg = "'offset_cure' must be a double vector of length 10"),
    list(call = quote(ev(data = c(d, list(offset_hazard = replace(rep(0, 10), 2, -Inf))))), msg = "'offset_hazard' must be finite"),
    list(call = quote(TOVALDengine::kernel_eval(e$theta, 1, d, idx, q, 2L, threads = NA)), msg = "'threads' must be one integer"),
    list(call = quote(TOVALDengine::kernel_modes(e$theta, 1, c(d, list(weight = rep(1, 3))), idx)),
         msg = "'weight' must be a double vector of length 10"),
    list(call = quote(TOVALDengine::kernel_logf(e$theta, 1, c(d, list(offset_cure = NA)), idx, rep(0, 2))),
         msg = "'offset_cure' must be a double vector of length 10"))
  for (cs in cases) expect_error(eval(cs$call), cs$msg, info = deparse(cs$call))
  # the covariates as one matrix or as the list of the engine: the same sums
  expect_identical(ev(data = e$eng$data), ev())
})

test_that("the engine's moments of a design are the column means, ranges and centred cross-products", {
  # two blocks of rows (the blocks are 65,536 rows), a 0/1 column, a
  # column of small spread around a large mean
  set.seed(8)
  n <- 70000L
  X <- cbind(rnorm(n, 1e6, 1e-2), rbinom(n, 1, 0.3))
  Z <- matrix(runif(n * 2), n, 2)
  W <- cbind(X, Z)
  m1 <- TOVALDengine::kernel_moments(list(X, Z), 1L)
  expect_identical(TOVALDengine::kernel_moments(list(X, Z), 2L), m1)
  expect_equal(m1$n, n)
  expect_equal(m1$mean, colMeans(W), tolerance = 1e-14)
  expect_equal(m1$min, apply(W, 2, min))
  expect_equal(m1$max, apply(W, 2, max))
  expect_identical(m1$binary, c(FALSE, TRUE, FALSE, FALSE))
  expect_equal(m1$cross, crossprod(sweep(W, 2, colMeans(W))), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(sqrt(diag(m1$cross) / (n - 1)), apply(W, 2, stats::sd), tolerance = 1e-10)
  # values that are not finite are counted, and spoil their column only
  m2 <- TOVALDengine::kernel_moments(cbind(c(1, NA, 3), c(0, 1, 1)))
  expect_identical(m2$nonfinite, c(1L, 0L))
  expect_false(is.finite(m2$mean[1]))
  expect_identical(m2$binary, c(FALSE, TRUE))
  bad <- list(list(x = 1:3, msg = "double matrix"), list(x = matrix(1L, 2, 2), msg = "double matrix"),
              list(x = list(matrix(1, 2, 2), matrix(1, 3, 1)), msg = "same number of rows"),
              list(x = list(1), msg = "must be a matrix"), list(x = "a", msg = "double matrix"))
  for (b in bad) expect_error(TOVALDengine::kernel_moments(b$x), b$msg)
  expect_error(TOVALDengine::kernel_moments(X, 0L), "threads")
  expect_error(TOVALDengine::kernel_moments(X, NA), "threads")
})

test_that("the engine's I-spline basis is splines2's, and it refuses malformed knots", {
  skip_if_not_installed("splines2")
  set.seed(3)
  x <- c(0, 4, 1.3, -1, 5, runif(300, 0, 4))
  for (d in 1:3) for (ic in c(TRUE, FALSE)) for (kn in list(numeric(0), c(0.5, 1.3, 2.2), sort(runif(11, 0.1, 3.9)))) {
    ref <- unclass(splines2::iSpline(pmin(pmax(x, 0), 4), knots = kn, Boundary.knots = c(0, 4), degree = d,
                                     intercept = ic))
    B <- TOVALDengine::kernel_ispline(x, kn, c(0, 4), d, ic)
    expect_equal(B, ref, tolerance = 1e-13, ignore_attr = TRUE, info = paste(d, ic, length(kn)))
    expect_identical(dim(B), dim(ref))
  }
  expect_identical(TOVALDengine::kernel_ispline(rep(x, 300), kn, c(0, 4), 2, FALSE, 2L),
                   TOVALDengine::kernel_ispline(rep(x, 300), kn, c(0, 4), 2, FALSE, 1L))
  expect_true(all(is.na(TOVALDengine::kernel_ispline(c(1, NA), 2, c(0, 4), 2)[2, ])))
  bad <- list(list(k = c(2, 1), b = c(0, 4)), list(k = 4, b = c(0, 4)), list(k = NA, b = c(0, 4)),
              list(k = 1, b = c(4, 0)), list(k = 1, b = c(0, Inf)), list(k = 1, b = 1))
  for (b in bad) expect_error(TOVALDengine::kernel_ispline(1, b$k, b$b, 2), "knots|boundary")
  expect_error(TOVALDengine::kernel_ispline(1L, 1, c(0, 4), 2), "'x' must be a double")
  expect_error(TOVALDengine::kernel_ispline(1, 1, c(0, 4), -1), "degree")
  expect_error(TOVALDengine::kernel_ispline(1, 1, c(0, 4), NA), "'degree' must be one integer")
  expect_error(TOVALDengine::kernel_ispline(1, 1, c(0, 4), 2, intercept = NA), "'intercept' must be TRUE or FALSE")
  expect_error(TOVALDengine::kernel_ispline(list(1), 1, c(0, 4), 2), "'x' must be a double")
  expect_error(suppressWarnings(TOVALDengine::kernel_ispline(1, "a", c(0, 4), 2)), "'knots' must be")
  expect_error(TOVALDengine::kernel_ispline(1, 1, c(0, 4), 2, threads = 0L), "threads")
  # times outside the boundary are held at it; infinite ones too
  expect_identical(TOVALDengine::kernel_ispline(c(-Inf, Inf), 1, c(0, 4), 2),
                   TOVALDengine::kernel_ispline(c(0, 4), 1, c(0, 4), 2))
})

test_that("the engine's time table is R's sort and reversed cumulative sums, whatever the threads", {
  # ties within and across the sorted runs (the runs are 65,536 subjects:
  # four of them), weights that round differently when summed in another order
  set.seed(12)
  n <- 3e5
  x <- c(round(runif(n / 2, 0, 100), 1), runif(n / 2, 0, 100))
  ev <- rbinom(n, 1, 0.4) + 0
  w <- runif(n, 0.1, 3)
  o <- order(x); ts <- x[o]
  first <- which(c(TRUE, ts[-1L] != ts[-n]))
  by_r <- function(w) list(time = unique(sort(x)), n = rev(cumsum(rev(w[o])))[first],
                           events = rev(cumsum(rev(w[o] * ev[o])))[first], ends = c(max(x[ev == 0]), min(x[ev == 1])))
  for (th in c(1L, 3L)) {
    expect_identical(TOVALDengine::kernel_times(x, ev, w, th), by_r(w))
    expect_identical(TOVALDengine::kernel_times(x, ev, NULL, th), by_r(rep(1, n)))
    expect_identical(TOVALDengine::kernel_times(x, threads = th), list(time = unique(sort(x)), n = NULL, events = NULL,
                                                                      ends = NULL))
  }
  expect_identical(TOVALDengine::kernel_times(numeric(0), numeric(0))$time, numeric(0))
  expect_identical(TOVALDengine::kernel_times(c(2, 1), c(1, 1))$ends, c(-Inf, 1))
  bad <- list(list(x = c(1, NA), msg = "finite times"), list(x = c(1, Inf), msg = "finite times"),
              list(x = 1:2, msg = "'x' must be a double"), list(x = list(1), msg = "'x' must be a double"),
              list(x = c(1, 2), e = 1, msg = "'event' must be a double vector of length 2"),
              list(x = c(1, 2), e = 1:2, msg = "'event' must be a double"),
              list(x = c(1, 2), e = c(0, 1), w = 1, msg = "'weight' must be a double vector of length 2"),
              list(x = c(1, 2), w = c(1, 1), msg = "'weight' needs 'event'"))
  for (b in bad) expect_error(TOVALDengine::kernel_times(b$x, b$e, b$w), b$msg)
  expect_error(TOVALDengine::kernel_times(1, threads = 0L), "threads")
})

test_that("the engine's runs of sorted identifiers are unique() and match(), and NULL for others", {
  for (id in list(rep(c(3L, 7L, 8L), c(2, 1, 4)), c(0.5, 0.5, 2, -0 + 3, 3), 1L, integer(0))) {
    r <- TOVALDengine::kernel_runs(id)
    expect_identical(id[r$first], unique(id))
    expect_identical(r$index, match(id, unique(id)))
  }
  for (id in list(c(2L, 1L), c(1, NA), c(NaN, 1), c(1L, NA))) expect_null(TOVALDengine::kernel_runs(id))
  for (b in list("a", TRUE, list(1), NULL)) expect_error(TOVALDengine::kernel_runs(b), "integer or double vector")
  # the fit's cluster index from them where it can, by hashing otherwise
  f <- factor(c("b", "b", "a", "c"), levels = c("b", "a", "c", "z"))
  for (id in list(f, factor(c("b", "a", "b")), c("u", "u", "t"), c(2L, 2L, 1L), c(x = 1, y = 1, z = 2),
                  as.Date(c(1, 1, 3), origin = "2000-01-01"), c(1, NA, NA))) {
    expect_identical(TOVALD:::cluster_index(id), list(levels = unique(id), index = match(id, unique(id))))
  }
})

test_that("the engine finds a value that differs from its cluster's first as varies_within() does", {
  ns <- asNamespace("TOVALD")
  g <- c(1L, 2L, 1L, 2L, 3L)  # numbered in the order of first appearance, as match(id, unique(id))
  cases <- list(c(1, 5, 1, 5, 0), c(1, 5, 1, 6, 0), c(NA, 5, NaN, 5, 0), c(NA, 5, 1, 5, 0), c(1, NA, 1, 5, 0),
                c(2L, NA, 2L, NA, 1L), c(TRUE, FALSE, FALSE, FALSE, NA), c(-0, 1, 0, 1, 2))
  for (v in cases) {
    r <- which(ns$varies_within(v, g, !duplicated(g)))
    expect_identical(TOVALDengine::kernel_varies(v, g, 3L), if (length(r)) r[1L] else 0L, info = deparse(v))
  }
  expect_identical(TOVALDengine::kernel_varies(numeric(0), integer(0), 0L), 0L)
  bad <- list(list(x = "a", msg = "logical, integer or double"), list(x = list(1), msg = "logical, integer or double"),
              list(g = c(1L, 2L), msg = "'g' must be an integer vector of length 3"),
              list(g = c(1, 1, 2), msg = "'g' must be an integer vector"),
              list(g = c(1L, 4L, 1L), msg = "groups 1 to m"), list(g = c(0L, 1L, 1L), msg = "groups 1 to m"),
              list(g = c(NA, 1L, 1L), msg = "groups 1 to m"), list(m = NA, msg = "'m' must be one integer"),
              list(m = -1L, msg = "'m' must be at least 0"))
  for (b in bad) {
    a <- utils::modifyList(list(x = c(1, 2, 3), g = c(1L, 2L, 1L), m = 3L), b[names(b) != "msg"])
    expect_error(TOVALDengine::kernel_varies(a$x, a$g, a$m), b$msg)
  }
})

test_that("the engine's scaling and taking of columns are the column-by-column formulas, and they refuse malformed input", {
  set.seed(4)
  n <- 70000L
  M <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  centre <- c(0, 1.5, NaN, 0); sc <- c(1, 2, 1, NA)
  by_r <- M
  for (j in which(centre != 0 | sc != 1)) by_r[, j] <- (M[, j] - centre[j]) / sc[j]
  expect_identical(TOVALDengine::kernel_scale(M, centre, sc, 1L), by_r)
  expect_identical(TOVALDengine::kernel_scale(M, centre, sc, 3L), by_r)
  expect_identical(TOVALDengine::kernel_scale(unname(M), centre, sc), unname(by_r))
  expect_identical(dim(TOVALDengine::kernel_scale(matrix(0, 3, 0), numeric(0), numeric(0))), c(3L, 0L))
  bad <- list(list(x = 1:4, msg = "double matrix"), list(x = matrix(1L, 2, 2), msg = "double matrix"),
              list(x = c(1, 2), msg = "must be a matrix"), list(c = 0, msg = "'centre' must be a double vector of length 2"),
              list(s = c(1, 1, 1), msg = "'scale' must be a double vector of length 2"))
  for (b in bad) {
    a <- utils::modifyList(list(x = matrix(1, 2, 2), c = c(0, 0), s = c(1, 1)), b[names(b) != "msg"])
    expect_error(TOVALDengine::kernel_scale(a$x, a$c, a$s), b$msg)
  }
  expect_error(TOVALDengine::kernel_scale(matrix(1, 2, 2), c(0, 0), c(1, 1), 0L), "threads")
  # columns taken without the dimnames
  expect_identical(TOVALDengine::kernel_take(M, c(3L, 1L)), unname(M[, c(3, 1)]))
  expect_identical(dim(TOVALDengine::kernel_take(M, integer(0))), c(n, 0L))
  for (b in list(list(x = 1:4, c = 1L, msg = "double matrix"), list(x = c(1, 2), c = 1L, msg = "must be a matrix"),
                 list(x = M, c = 5L, msg = "columns of 'x'"), list(x = M, c = 0L, msg = "columns of 'x'"),
                 list(x = M, c = NA, msg = "columns of 'x'"), list(x = M, c = "a", msg = "columns")))
    expect_error(suppressWarnings(TOVALDengine::kernel_take(b$x, b$c)), b$msg)
})

test_that("tcp_nodelay() refuses what is not a connected TCP socket", {
  # NA, negative, closed or not a socket (standard input): nothing is set
  expect_identical(TOVALDengine::tcp_nodelay(c(NA, -1L, 0L, 1e6L)), rep(FALSE, 4))
  expect_identical(TOVALDengine::tcp_nodelay(integer(0)), logical(0))
  expect_error(.Call(TOVALDengine:::C_tovald_engine_tcp_nodelay, 1.5), "'fds' must be integer")
  s <- TOVALDengine::tcp_sockets()
  expect_true(is.integer(s) && identical(colnames(s), c("fd", "local", "peer", "nodelay")))
})

test_that("the engine's columns side by side and its map of rows are the products in R, and they refuse malformed input", {
  set.seed(6)
  n <- 70000L
  a <- rnorm(n); b <- runif(n); e <- rep(c(0, 1), n / 2)
  for (th in c(1L, 3L)) expect_identical(TOVALDengine::kernel_bind(list(a, b, e), th), unname(cbind(a, b, e)))
  expect_identical(dim(TOVALDengine::kernel_bind(list())), c(0L, 0L))
  expect_identical(dim(TOVALDengine::kernel_bind(list(numeric(0), numeric(0)))), c(0L, 2L))
  for (b2 in list(list(x = 1:3, msg = "list of double vectors"), list(x = list(1, 1:2), msg = "of one length"),
                  list(x = list(c(1, 2), 3), msg = "of one length"), list(x = list(c(1, 2), "a"), msg = "double vectors")))
    expect_error(TOVALDengine::kernel_bind(b2$x), b2$msg)
  expect_error(TOVALDengine::kernel_bind(list(1), 0L), "threads")
  # scores mapped through the nonzero elements of a map: the same sums as
  # the product of those columns in R, and a value that is not finite only
  # where its column is used
  S <- matrix(rnorm(n * 6) * 10^runif(n * 6, -6, 6), n, 6)
  S[c(5, 9), c(2, 6)] <- c(NaN, Inf, NA, -Inf)
  M <- diag(c(2, 1, 0.5, 3, 1, 0.25))
  M[4:6, 1] <- c(-1 / 3, 7, 1e-3); M[2, 3] <- 0.1; M[, 5] <- 0
  by_r <- matrix(0, n, 6)
  for (j in 1:6) { nz <- M[, j] != 0; by_r[, j] <- S[, nz, drop = FALSE] %*% M[nz, j] }
  for (th in c(1L, 4L)) expect_identical(TOVALDengine::kernel_map_rows(S, M, th), by_r)
  mapped <- TOVALDengine::kernel_map_rows(S, M)
  # (columns 1, 2, 3 and 6 use the columns 2 and 6 of S, which hold them)
  used <- c(FALSE, FALSE, FALSE, TRUE, TRUE, FALSE)
  expect_identical(is.finite(mapped[c(5, 9), ]), rbind(used, used, deparse.level = 0))
  expect_identical(TOVALDengine::kernel_map_rows(S[0, ], M), matrix(0, 0, 6))
  expect_identical(TOVALDengine::kernel_map_rows(S, M[, 0]), matrix(0, n, 0))
  for (b2 in list(list(s = S, m = M[-1, ], msg = "'map' must have as many rows as 's' has columns"), list(s = 1:4, m = M, msg = "double matrix"),
                  list(s = S, m = c(1, 2), msg = "must be a matrix"), list(s = S, m = matrix(1L, 6, 6), msg = "double matrix")))
    expect_error(TOVALDengine::kernel_map_rows(b2$s, b2$m), b2$msg)
  expect_error(TOVALDengine::kernel_map_rows(S, M, NA), "threads")
})
