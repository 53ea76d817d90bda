# E-step node functions (uicure, g0bcure; ui and g0b through the weight
# functions) and weight functions (uijq, NormalConstant, g0bmat and their cure
# variants).

# ---------------------------------------------------------------------------
# Helpers

# Same value to 12 significant digits.
expect_digits <- function(got, want, digits = 12) {
  expect_identical(sprintf(paste0("%.", digits, "g"), got), sprintf(paste0("%.", digits, "g"), want))
}

msg_of <- function(expr) conditionMessage(error_of(expr))

size_msg <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %dx%d and %dx%d", op, a[1], a[2], b[1], b[2])

# The node functions computed by hand. alpha is the cure block (full layout) or
# the cure logit (cure = TRUE).
node_by_hand <- function(b, betax, betaz, alpha, logsigma, p, q, delta, x, z, gamma, basis, r, ni, cure = FALSE) {
  etac <- if (cure) rep(alpha, ni) else
    drop(x %*% alpha[1 + seq_len(p)]) + alpha[1] + sum(z * alpha[1 + p + seq_len(q)])
  pi_ <- 1 / (exp(-etac) + 1)
  eta <- drop(x %*% betax) + sum(betaz * z) + exp(logsigma) * b
  lam <- drop(t(basis) %*% exp(gamma))
  S <- if (r == 0) exp(-lam * exp(eta)) else (r * lam * exp(eta) + 1)^(-1 / r)
  k <- seq_len(max(ni, 0))
  L <- prod(((1 - pi_) * (1 - S))[k]^delta[k] * (pi_ + (1 - pi_) * S)[k]^(1 - delta[k]))
  list(ui = (1 - delta) * pi_ / (pi_ + (1 - pi_) * S), g0b = exp(b^2) * dnorm(b) * L, L = L)
}

# Several clusters with p subject and q cluster covariates and K spline terms.
estep_data <- function(m = 5, p = 2, q = 1, K = 3, seed = 1, sizes = NULL) {
  set.seed(seed)
  n <- if (is.null(sizes)) sample(1:5, m, replace = TRUE) else sizes
  list(m = as.integer(m), p = as.integer(p), q = as.integer(q), nvec = as.numeric(n),
       ghq = unname(gauss_hermite(7)),
       betax = rnorm(p, sd = 0.5), betaz = rnorm(q, sd = 0.5), alpha = rnorm(p + q + 1, sd = 0.5),
       alpha0 = 0.3, logsigma = log(0.7), gamma = log(runif(K, 0.2, 0.6)),
       deltaF = lapply(n, function(k) rbinom(k, 1, 0.5) * 1),
       xF = lapply(n, function(k) matrix(rnorm(k * p), k, p)),
       zmat = matrix(rnorm(m * q), m, q),
       basisF = lapply(n, function(k) matrix(runif(K * k), K, k)))
}

# Calls a weight function on d, with the named arguments replaced.
weights_call <- function(fn, d, ..., cure = FALSE) {
  a <- replace_args(d, list(...))
  fn(a$ghq, a$betax, a$betaz, if (cure) a$alpha0 else a$alpha, a$logsigma, a$deltaF, a$p, a$q, a$m, a$nvec,
     a$xF, a$zmat, a$gamma, a$basisF, a$r)
}

# One cluster of the worked example: one subject, everything zero, basis [1].
one_subject <- function(r, delta = 0, ni = 1) {
  list(m = 1L, p = 1L, q = 1L, nvec = ni, ghq = rbind(c(0, 1)), betax = 0, betaz = 0, alpha = c(0, 0, 0),
       alpha0 = 0, logsigma = 0, gamma = 0, deltaF = list(delta), xF = list(matrix(0)), zmat = matrix(0),
       basisF = list(matrix(1)), r = r)
}

node_call <- function(fn, b = 0, betax = 0, betaz = 0, alpha0 = 0, logsigma = 0, p = 1L, q = 1L, delta = 0,
                      x = matrix(0), z = 0, gamma = 0, basis = matrix(1), r = 0, ni = 1L) {
  fn(b, betax, betaz, alpha0, logsigma, p, q, delta, x, z, gamma, basis, r, ni)
}

# ---------------------------------------------------------------------------
# Worked examples

test_that("the single-subject examples of the node functions", {
  # cure variants, called directly
  expect_digits(node_call(uicure, r = 0), 0.731058578630)
  expect_digits(node_call(uicure, r = 1), 0.666666666667)
  expect_digits(node_call(g0bcure, r = 0), 0.272852471788)
  expect_digits(node_call(g0bcure, r = 1), 0.299206710301)
  expect_digits(node_call(g0bcure, r = 0, delta = 1), 0.126089808614)
  expect_identical(drop(node_call(uicure, r = 0, delta = 1)), 0)
  # ui and g0b, through the weight functions at the single node 0 of weight 1
  for (fns in list(list(uijq, g0bmat, NormalConstant, FALSE), list(uijqcure, g0bmatcure, NormalConstantcure, TRUE))) {
    u <- function(r, delta = 0) weights_call(fns[[1]], one_subject(r, delta), cure = fns[[4]])[[1]]
    g <- function(r, delta = 0) weights_call(fns[[2]], one_subject(r, delta), cure = fns[[4]])
    nc <- function(r, delta = 0) weights_call(fns[[3]], one_subject(r, delta), cure = fns[[4]])
    expect_digits(u(0), 0.731058578630)
    expect_digits(u(1), 0.666666666667)
    expect_identical(drop(u(0, 1)), 0)
    expect_digits(g(0), 0.272852471788)
    expect_digits(g(1), 0.299206710301)
    expect_digits(g(0, 1), 0.126089808614)
    expect_digits(nc(0), 0.272852471788)
  }
})

test_that("no subject multiplied gives exp(b^2) phi(b)", {
  for (b in c(0, 1)) {
    want <- c(`0` = 0.398942280401, `1` = 0.657744623479)[[as.character(b)]]
    expect_digits(node_call(g0bcure, b = b, ni = 0L), want)
    # ni <= 0 in g0b: nothing of delta is read
    d <- one_subject(0, delta = numeric(0), ni = 0)
    d$ghq <- rbind(c(b, 1))
    expect_digits(weights_call(g0bmat, d), want)
    expect_digits(weights_call(g0bmat, d, nvec = -3), want)
    expect_digits(weights_call(g0bmatcure, d, cure = TRUE), want)
  }
  # empty clusters: NormalConstant is phi(0) for every cluster
  m <- 3L
  d <- list(m = m, p = 2L, q = 1L, nvec = rep(0, m), ghq = rbind(c(0, 1)), betax = c(0.1, 0.2), betaz = 0.3,
            alpha = c(0.1, 0.2, 0.3, 0.4), alpha0 = 0.5, logsigma = 0.1, gamma = c(0.1, 0.2),
            deltaF = rep(list(numeric(0)), m), xF = rep(list(matrix(0, 0, 2)), m), zmat = matrix(1, m, 1),
            basisF = rep(list(matrix(0, 2, 0)), m), r = 1)
  for (cure in c(FALSE, TRUE)) {
    nc <- weights_call(if (cure) NormalConstantcure else NormalConstant, d, cure = cure)
    expect_identical(dim(nc), c(m, 1L))
    for (v in nc) expect_digits(v, 0.398942280401)
    g <- weights_call(if (cure) g0bmatcure else g0bmat, d, cure = cure)
    expect_identical(dim(g), c(1L, m))
    expect_identical(drop(g), drop(nc))
  }
})

# ---------------------------------------------------------------------------
# Identities between the pieces

test_that("NormalConstant is the weighted sum of the g0bmat column", {
  d <- estep_data(m = 6, p = 2, q = 2)
  for (r in c(0, 0.5, 1, 2, -0.2)) {
    for (cure in c(FALSE, TRUE)) {
      g <- weights_call(if (cure) g0bmatcure else g0bmat, d, r = r, cure = cure)
      nc <- weights_call(if (cure) NormalConstantcure else NormalConstant, d, r = r, cure = cure)
      expect_identical(dim(g), c(nrow(d$ghq), d$m))
      expect_equal(drop(nc), colSums(d$ghq[, 2] * g), tolerance = 1e-14)
    }
  }
})

test_that("the weight functions tabulate the node functions computed by hand", {
  d <- estep_data(m = 5, p = 2, q = 1)
  for (r in c(0, 1, 0.5, -0.3)) {
    u <- weights_call(uijq, d, r = r)
    g <- weights_call(g0bmat, d, r = r)
    expect_identical(dim(u), c(d$m, 1L))
    for (i in seq_len(d$m)) {
      expect_identical(dim(u[[i]]), c(as.integer(d$nvec[i]), nrow(d$ghq)))
      for (k in seq_len(nrow(d$ghq))) {
        h <- node_by_hand(d$ghq[k, 1], d$betax, d$betaz, d$alpha, d$logsigma, d$p, d$q, d$deltaF[[i]], d$xF[[i]],
                          d$zmat[i, ], d$gamma, d$basisF[[i]], r, d$nvec[i])
        expect_equal(u[[i]][, k], h$ui, tolerance = 1e-13)
        expect_equal(g[k, i], h$g0b, tolerance = 1e-13)
      }
    }
  }
})

test_that("the cure weight functions return exactly what uicure and g0bcure return", {
  d <- estep_data(m = 5, p = 1, q = 2)
  for (r in c(0, 1, 2.5, -0.1)) {
    u <- weights_call(uijqcure, d, r = r, cure = TRUE)
    g <- weights_call(g0bmatcure, d, r = r, cure = TRUE)
    for (i in seq_len(d$m)) {
      for (k in seq_len(nrow(d$ghq))) {
        args <- list(d$ghq[k, 1], d$betax, d$betaz, d$alpha0, d$logsigma, d$p, d$q, d$deltaF[[i]], d$xF[[i]],
                     d$zmat[i, ], d$gamma, d$basisF[[i]], r, as.integer(d$nvec[i]))
        expect_identical(u[[i]][, k], drop(do.call(uicure, args)))
        expect_identical(g[k, i], do.call(g0bcure, args))
        h <- do.call(node_by_hand, c(args, cure = TRUE))
        expect_equal(drop(do.call(uicure, args)), h$ui, tolerance = 1e-13)
        expect_equal(do.call(g0bcure, args), h$g0b, tolerance = 1e-13)
      }
    }
  }
})

test_that("the quadrature sum of g0b is the marginal likelihood of the cluster", {
  d <- estep_data(m = 1, p = 2, q = 1, sizes = 3, seed = 4)
  d$ghq <- unname(gauss_hermite(40))
  for (r in c(0, 1)) {
    lik <- function(b) vapply(b, function(bb) {
      h <- node_by_hand(bb, d$betax, d$betaz, d$alpha, d$logsigma, d$p, d$q, d$deltaF[[1]], d$xF[[1]],
                        d$zmat[1, ], d$gamma, d$basisF[[1]], r, 3)
      h$L * dnorm(bb)
    }, 0)
    want <- stats::integrate(lik, -Inf, Inf, rel.tol = 1e-12)$value
    expect_equal(drop(weights_call(NormalConstant, d, r = r)), want, tolerance = 1e-9)
  }
})

# ---------------------------------------------------------------------------
# Edge cases

test_that("r exactly 0 or -0 is proportional hazards; every other r the power form", {
  at <- function(r, fn = uicure) drop(node_call(fn, r = r, basis = matrix(0.5), delta = 0))
  expect_identical(at(-0), at(0))
  expect_identical(node_call(g0bcure, r = -0, basis = matrix(0.5)), node_call(g0bcure, r = 0, basis = matrix(0.5)))
  expect_equal(at(0), 0.5 / (0.5 + 0.5 * exp(-0.5)), tolerance = 1e-15)
  # r = -1: S = 1 - Lambda exp(eta) = 0.5, not the proportional-hazards value
  expect_equal(at(-1), 0.5 / (0.5 + 0.5 * 0.5), tolerance = 1e-15)
  expect_equal(node_call(g0bcure, r = -1, basis = matrix(0.5)), (0.5 + 0.5 * 0.5) * dnorm(0), tolerance = 1e-15)
  # no guard for a negative survival: with r = -1 it is used as it is, with a
  # fractional exponent the power is NaN
  expect_equal(drop(node_call(uicure, r = -1, basis = matrix(3))), 0.5 / (0.5 + 0.5 * (1 - 3)), tolerance = 1e-15)
  expect_true(is.nan(drop(node_call(uicure, r = -0.3, basis = matrix(5)))))
  expect_true(is.nan(at(NaN)))
  expect_true(is.nan(node_call(g0bcure, r = NaN)))
  # the full variants agree
  d <- one_subject(0)
  d$basisF <- list(matrix(0.5))
  expect_identical(drop(weights_call(uijq, d, r = -0)[[1]]), drop(weights_call(uijq, d, r = 0)[[1]]))
  expect_equal(drop(weights_call(uijq, d, r = -1)[[1]]), at(-1), tolerance = 1e-15)
  expect_true(is.nan(drop(weights_call(uijq, d, r = NaN)[[1]])))
})

test_that("a zero basis column gives S = 1, so ui is the cure probability", {
  basis <- cbind(c(0.3, 0.2), c(0, 0), c(0.5, 0.1))
  for (r in c(0, 1)) {
    u <- drop(node_call(uicure, alpha0 = 0.4, delta = c(0, 0, 1), x = matrix(c(1, 2, 3)), gamma = c(0.1, 0.2),
                        basis = basis, r = r, ni = 3L))
    expect_equal(u[2], 1 / (exp(-0.4) + 1), tolerance = 1e-15)
    expect_identical(u[3], 0)
    d <- estep_data(m = 1, p = 1, q = 1, K = 2, sizes = 3)
    d$basisF <- list(basis); d$deltaF <- list(c(0, 0, 1))
    uf <- weights_call(uijq, d, r = r)[[1]]
    etac <- d$alpha[1] + d$alpha[2] * d$xF[[1]][2, 1] + d$alpha[3] * d$zmat[1, 1]
    expect_equal(uf[2, ], rep(1 / (exp(-etac) + 1), nrow(d$ghq)), tolerance = 1e-15)
  }
})

test_that("m = 0 gives empty results without examining the data", {
  for (cure in c(FALSE, TRUE)) {
    ghq <- unname(gauss_hermite(4))
    call <- function(fn) fn(ghq, 0, 0, if (cure) 0 else numeric(0), 0, list(), 1L, 1L, 0L, numeric(0), list(),
                            matrix(0, 0, 0), 0, list(), 0)
    u <- call(if (cure) uijqcure else uijq)
    expect_identical(length(u), 0L)
    expect_identical(dim(u), c(0L, 1L))
    expect_identical(dim(call(if (cure) NormalConstantcure else NormalConstant)), c(0L, 1L))
    expect_identical(dim(call(if (cure) g0bmatcure else g0bmat)), c(4L, 0L))
  }
})

test_that("a ghq with no rows gives n x 0 matrices, a 0 x m matrix and zeros", {
  d <- estep_data(m = 3)
  d$ghq <- matrix(0, 0, 2)
  for (cure in c(FALSE, TRUE)) {
    u <- weights_call(if (cure) uijqcure else uijq, d, r = 1, cure = cure)
    expect_identical(lapply(u, dim), lapply(d$nvec, function(n) c(as.integer(n), 0L)))
    expect_identical(dim(weights_call(if (cure) g0bmatcure else g0bmat, d, r = 1, cure = cure)), c(0L, 3L))
    expect_identical(drop(weights_call(if (cure) NormalConstantcure else NormalConstant, d, r = 1, cure = cure)),
                     c(0, 0, 0))
    # no per-cluster argument is read (uijq reads nvec only)
    empty <- list(deltaF = list(), xF = list(), basisF = list(), zmat = matrix(0, 0, 0))
    expect_identical(dim(do.call(weights_call, c(list(if (cure) g0bmatcure else g0bmat, d), empty,
                                                 list(r = 1, cure = cure)))), c(0L, 3L))
    expect_identical(drop(do.call(weights_call, c(list(if (cure) NormalConstantcure else NormalConstant, d), empty,
                                                  list(r = 1, cure = cure)))), c(0, 0, 0))
    expect_identical(length(do.call(weights_call, c(list(if (cure) uijqcure else uijq, d), empty,
                                                    list(r = 1, cure = cure)))), 3L)
  }
})

test_that("a cluster size of 3.9 is used as 3 subjects", {
  d <- estep_data(m = 2, p = 2, q = 1, sizes = c(3, 4))
  d3 <- d
  d3$nvec <- c(3.9, 4)
  u <- weights_call(uijq, d3, r = 1)
  expect_identical(dim(u[[1]]), c(3L, nrow(d$ghq)))
  expect_identical(u[[1]], weights_call(uijq, d, r = 1)[[1]])
  # g0b with 3 of the 4 subjects of cluster 2: the data of the first three
  d4 <- d
  d4$nvec <- c(3, 3.9)
  short <- d
  short$nvec <- c(3, 3)
  short$deltaF[[2]] <- d$deltaF[[2]][1:3]
  short$xF[[2]] <- d$xF[[2]][1:3, , drop = FALSE]
  short$basisF[[2]] <- d$basisF[[2]][, 1:3, drop = FALSE]
  for (cure in c(FALSE, TRUE)) {
    g <- weights_call(if (cure) g0bmatcure else g0bmat, d4, r = 0.5, cure = cure)
    g_short <- weights_call(if (cure) g0bmatcure else g0bmat, short, r = 0.5, cure = cure)
    expect_equal(g, g_short, tolerance = 1e-15)
  }
  # but uijq then sees a vector of 4 entries for a 3-row matrix
  expect_identical(msg_of(weights_call(uijq, d4, r = 1)), size_msg("copy into submatrix", c(3, 1), c(4, 1)))
})

test_that("g0b multiplies only the first ni subjects", {
  x <- matrix(c(0.5, -1)); basis <- matrix(c(0.3, 0.8), 1)
  one <- node_call(g0bcure, alpha0 = 0.2, delta = c(1, 0), x = x, basis = basis, r = 1, ni = 1L)
  first <- node_call(g0bcure, alpha0 = 0.2, delta = 1, x = x[1, , drop = FALSE], basis = basis[, 1, drop = FALSE],
                     r = 1, ni = 1L)
  expect_identical(one, first)
  expect_identical(msg_of(node_call(g0bcure, delta = 1, x = x, basis = basis, ni = 2L)),
                   "Mat::operator(): index out of bounds")
  # full variant: nvec smaller than the rows of x
  d <- estep_data(m = 1, p = 2, q = 1, sizes = 4)
  h <- node_by_hand(d$ghq[2, 1], d$betax, d$betaz, d$alpha, d$logsigma, d$p, d$q, d$deltaF[[1]], d$xF[[1]],
                    d$zmat[1, ], d$gamma, d$basisF[[1]], 1, 2)
  expect_equal(weights_call(g0bmat, d, nvec = 2, r = 1)[2, 1], h$g0b, tolerance = 1e-13)
})

test_that("delta is used as a real weight and the cure variants accept any p and q", {
  got <- drop(node_call(uicure, delta = 0.25, r = 1))
  expect_equal(got, 0.75 * 0.5 / (0.5 + 0.5 * 0.5), tolerance = 1e-15)
  expect_equal(node_call(g0bcure, delta = 0.25, r = 1), (0.5 * 0.5)^0.25 * (0.75)^0.75 * dnorm(0),
               tolerance = 1e-15)
  expect_identical(node_call(uicure, p = -4L, q = 0L, r = 1), node_call(uicure, r = 1))
  expect_identical(node_call(g0bcure, p = 0L, q = 99L, r = 1), node_call(g0bcure, r = 1))
})

test_that("ui gives 0 for event subjects and does not clamp", {
  # pi = 1 exactly: the non-event subject gets 1; with S = 0 and pi = 0 the ratio is 0/0
  got <- drop(node_call(uicure, alpha0 = 800, delta = c(0, 1), x = matrix(0, 2, 1), basis = matrix(1, 1, 2),
                        r = 0, ni = 2L))
  expect_identical(got, c(1, 0))
  got <- drop(node_call(uicure, alpha0 = -800, betax = 800, delta = 0, x = matrix(1), r = 0))
  expect_true(is.nan(got))
  # the product may underflow to exactly 0
  n <- 400
  expect_identical(node_call(g0bcure, delta = rep(1, n), x = matrix(0, n, 1), basis = matrix(1e-3, 1, n),
                             r = 0, ni = as.integer(n)), 0)
})

# ---------------------------------------------------------------------------
# Failures

test_that("the node functions fail with the messages of their checks", {
  # one cluster of 2 subjects, p = 2, q = 1, K = 2; weight functions at one node
  base <- list(m = 1L, p = 2L, q = 1L, nvec = 2, ghq = rbind(c(0.3, 1)), betax = c(0.1, 0.2), betaz = 0.3,
               alpha = c(0.1, 0.2, 0.3, 0.4), alpha0 = 0.5, logsigma = 0.1, gamma = c(0.1, 0.2),
               deltaF = list(c(1, 0)), xF = list(matrix(1:4 / 4, 2, 2)), zmat = matrix(0.5),
               basisF = list(matrix(1:4 / 5, 2, 2)), r = 1)
  sub <- "Col::subvec(): indices out of bounds or incorrectly used"
  oob <- "Mat::operator(): index out of bounds"
  mm <- function(a, b) size_msg("matrix multiplication", a, b)
  em <- function(a, b) size_msg("element-wise multiplication", a, b)
  # change, message for ui and g0b (NA: they succeed), message for the cure variants (NA: they succeed)
  cases <- list(
    list(list(alpha = numeric(0)), oob, NA),
    list(list(p = 0L), sub, NA),
    list(list(q = 0L), sub, NA),
    list(list(p = -1L), sub, NA),
    list(list(alpha = c(0.1, 0.2, 0.3)), sub, NA),
    list(list(zmat = matrix(0.5, 1, 2), betaz = c(0.3, 0.3)), mm(c(1, 1), c(2, 1)), NA),
    list(list(xF = list(matrix(0.5, 2, 3)), betax = c(0.1, 0.2, 0.3)), mm(c(2, 3), c(2, 1)), NA),
    list(list(betaz = c(0.3, 0.4)), mm(c(1, 2), c(1, 1)), mm(c(1, 2), c(1, 1))),
    list(list(betax = c(0.1, 0.2, 0.3)), mm(c(2, 2), c(3, 1)), mm(c(2, 2), c(3, 1))),
    list(list(gamma = c(0.1, 0.2, 0.3)), mm(c(2, 2), c(3, 1)), mm(c(2, 2), c(3, 1))),
    list(list(basisF = list(matrix(0.1, 2, 3))), em(c(3, 1), c(2, 1)), em(c(3, 1), c(2, 1))),
    list(list(basisF = list(matrix(0.1, 3, 3)), gamma = c(0.1, 0.2, 0.3)), em(c(3, 1), c(2, 1)),
         em(c(3, 1), c(2, 1)))
  )
  for (cs in cases) {
    a <- replace_args(base, cs[[1]])
    label <- paste(names(cs[[1]]), collapse = ",")
    for (fn in list(uijq, g0bmat, NormalConstant)) {
      if (is.na(cs[[2]])) expect_silent(weights_call(fn, a)) else
        expect_identical(msg_of(weights_call(fn, a)), cs[[2]], label = label)
    }
    for (fn in list(uijqcure, g0bmatcure, NormalConstantcure)) {
      if (is.na(cs[[3]])) expect_silent(weights_call(fn, a, cure = TRUE)) else
        expect_identical(msg_of(weights_call(fn, a, cure = TRUE)), cs[[3]], label = label)
    }
    # the registered node functions
    args <- list(0.3, a$betax, a$betaz, a$alpha0, a$logsigma, a$p, a$q, a$deltaF[[1]], a$xF[[1]], a$zmat[1, ],
                 a$gamma, a$basisF[[1]], a$r, 2L)
    for (fn in list(uicure, g0bcure)) {
      if (is.na(cs[[3]])) expect_silent(do.call(fn, args)) else
        expect_identical(msg_of(do.call(fn, args)), cs[[3]], label = label)
    }
  }
  # a wrong shape of z is met before a wrong betaz; columns of x before betax
  expect_identical(msg_of(weights_call(uijq, base, zmat = matrix(0.5, 1, 3))), mm(c(1, 1), c(3, 1)))
  expect_identical(msg_of(weights_call(uijq, base, xF = list(matrix(0.5, 2, 1)))), mm(c(2, 1), c(2, 1)))

  # checks after the survival
  uargs <- function(...) {
    a <- list(0.3, base$betax, base$betaz, base$alpha0, base$logsigma, 2L, 1L, base$deltaF[[1]], base$xF[[1]],
              0.5, base$gamma, base$basisF[[1]], 1, 2L)
    new <- list(...)
    a[as.integer(names(new))] <- new
    a
  }
  # uicure: ni differs from the columns of basis (pi against S)
  expect_identical(msg_of(do.call(uicure, uargs(`14` = 3L))), em(c(3, 1), c(2, 1)))
  expect_identical(msg_of(do.call(uicure, uargs(`14` = 1L))), em(c(1, 1), c(2, 1)))
  # delta of another length than pi
  expect_identical(msg_of(do.call(uicure, uargs(`8` = c(1, 0, 1)))), em(c(3, 1), c(2, 1)))
  expect_identical(msg_of(weights_call(uijq, base, deltaF = list(1))), em(c(1, 1), c(2, 1)))
  # pi against S is checked before delta against pi
  expect_identical(msg_of(do.call(uicure, uargs(`14` = 3L, `8` = 1))), em(c(3, 1), c(2, 1)))
  # g0b reads delta, pi and S at each of the ni subjects
  expect_identical(msg_of(do.call(g0bcure, uargs(`14` = 3L))), oob)
  expect_identical(msg_of(do.call(g0bcure, uargs(`8` = 1))), oob)
  expect_identical(msg_of(weights_call(g0bmat, base, deltaF = list(1))), oob)
  expect_identical(msg_of(weights_call(NormalConstant, base, nvec = 3)), oob)
  expect_silent(do.call(g0bcure, uargs(`8` = c(1, 0, 1, 1))))
  # the class of a matrix library error
  expect_identical(class(error_of(do.call(uicure, uargs(`14` = 3L))))[1:2], c("std::logic_error", "C++Error"))
})

test_that("the weight functions fail with the messages of their fetches", {
  d <- estep_data(m = 3, p = 1, q = 1, sizes = c(2, 2, 2))
  d$r <- 1
  fns <- list(uijq = uijq, NormalConstant = NormalConstant, g0bmat = g0bmat)
  cfns <- list(uijqcure = uijqcure, NormalConstantcure = NormalConstantcure, g0bmatcure = g0bmatcure)
  oob <- "Mat::operator(): index out of bounds"
  fld <- "field::operator(): index out of bounds"
  cases <- list(
    list(list(nvec = c(2, 2)), oob),
    list(list(basisF = d$basisF[1:2]), fld),
    list(list(xF = d$xF[1:2]), fld),
    list(list(deltaF = d$deltaF[1:2]), fld),
    list(list(zmat = d$zmat[1:2, , drop = FALSE]), "Mat::row(): index out of bounds"),
    list(list(ghq = matrix(0, 3, 0)), oob)
  )
  for (cs in cases) {
    for (cure in c(FALSE, TRUE)) {
      for (fn in if (cure) cfns else fns) {
        expect_identical(msg_of(weights_call(fn, replace_args(d, cs[[1]]), cure = cure)), cs[[2]])
      }
    }
  }
  # NormalConstant needs the weights column
  for (cure in c(FALSE, TRUE)) {
    f <- if (cure) NormalConstantcure else NormalConstant
    expect_identical(msg_of(weights_call(f, d, ghq = d$ghq[, 1, drop = FALSE], cure = cure)),
                     "Mat::col(): index out of bounds")
    expect_identical(msg_of(weights_call(f, d, ghq = matrix(0, 0, 1), cure = cure)), "Mat::col(): index out of bounds")
    expect_silent(weights_call(if (cure) g0bmatcure else g0bmat, d, ghq = d$ghq[, 1, drop = FALSE], cure = cure))
    expect_silent(weights_call(if (cure) uijqcure else uijq, d, ghq = d$ghq[, 1, drop = FALSE], cure = cure))
  }
  # uijq: the vector of ui must fill the column
  expect_identical(msg_of(weights_call(uijq, d, nvec = c(2, 1, 2))),
                   size_msg("copy into submatrix", c(1, 1), c(2, 1)))
  expect_identical(msg_of(weights_call(uijqcure, d, nvec = c(2, 2, 3), cure = TRUE)),
                   size_msg("element-wise multiplication", c(3, 1), c(2, 1)))
})

test_that("the first failure reported is the one the loops meet first", {
  d <- estep_data(m = 3, p = 1, q = 1, sizes = c(2, 2, 2))
  d$r <- 1
  mm <- size_msg("matrix multiplication", c(2, 2), c(1, 1))
  # cluster 2 has x of the wrong width and cluster 3 is missing from basisF:
  # every function, whatever its loop nesting, meets cluster 2 first
  bad <- replace_args(d, list(xF = list(d$xF[[1]], matrix(0, 2, 2), d$xF[[3]]), basisF = d$basisF[1:2]))
  for (fn in list(uijq, NormalConstant, g0bmat))
    expect_identical(msg_of(weights_call(fn, bad)), mm)
  # a cluster's fetches come before the node: no column in ghq and a short basisF
  nocol <- replace_args(d, list(ghq = matrix(0, 2, 0), basisF = list()))
  for (fn in list(uijq, NormalConstant, g0bmat))
    expect_identical(msg_of(weights_call(fn, nocol)), "field::operator(): index out of bounds")
  # ... and the node before the node function's checks
  nocol <- replace_args(d, list(ghq = matrix(0, 2, 0), p = 0L, betax = 1:5))
  for (fn in list(uijq, NormalConstant, g0bmat))
    expect_identical(msg_of(weights_call(fn, nocol)), "Mat::operator(): index out of bounds")
  # nvec is fetched first: a short nvec with short lists
  short <- replace_args(d, list(nvec = numeric(0), xF = list(), basisF = list()))
  for (fn in list(uijq, NormalConstant, g0bmat))
    expect_identical(msg_of(weights_call(fn, short)), "Mat::operator(): index out of bounds")
  # basisF before zmat, zmat before xF, xF before deltaF
  expect_identical(msg_of(weights_call(g0bmat, d, basisF = list(), zmat = matrix(0, 0, 1))),
                   "field::operator(): index out of bounds")
  expect_identical(msg_of(weights_call(g0bmat, d, zmat = matrix(0, 0, 1), xF = list())),
                   "Mat::row(): index out of bounds")
  # NormalConstant: the nodes of cluster 1 before the weights column
  expect_identical(msg_of(weights_call(NormalConstant, d, ghq = d$ghq[, 1, drop = FALSE], betaz = c(1, 2))),
                   size_msg("matrix multiplication", c(1, 2), c(1, 1)))
  # uijq: the size of the result entry (nvec) before anything of the cluster
  expect_identical(msg_of(weights_call(uijq, d, ghq = matrix(0, 0, 2), nvec = c(2, NA, 2), basisF = list())),
                   "nvec[2] = nan is not a valid cluster size: sizes must be finite numbers within the integer range")
})

test_that("a negative m or cluster size ends with an error naming the argument", {
  d <- estep_data(m = 2, p = 1, q = 1, sizes = c(2, 2))
  d$r <- 1
  all6 <- list(list(uijq, FALSE), list(NormalConstant, FALSE), list(g0bmat, FALSE),
               list(uijqcure, TRUE), list(NormalConstantcure, TRUE), list(g0bmatcure, TRUE))
  for (f in all6) {
    for (ghq in list(d$ghq, matrix(0, 0, 2))) {
      e <- error_of(weights_call(f[[1]], d, m = -1L, ghq = ghq, cure = f[[2]]))
      expect_identical(conditionMessage(e), "m = -1 is not a valid number of clusters: it must not be negative")
    }
  }
  neg <- "nvec[2] = -2 is not a valid cluster size: it must not be negative"
  expect_identical(msg_of(weights_call(uijq, d, nvec = c(2, -2))), neg)
  expect_identical(msg_of(weights_call(uijq, d, nvec = c(2, -2), ghq = matrix(0, 0, 2))), neg)
  expect_identical(msg_of(weights_call(uijqcure, d, nvec = c(2, -2), cure = TRUE)), neg)
  expect_identical(msg_of(weights_call(NormalConstantcure, d, nvec = c(2, -2), cure = TRUE)), neg)
  expect_identical(msg_of(weights_call(g0bmatcure, d, nvec = c(2, -2.7), cure = TRUE)),
                   "nvec[2] = -2.7 is not a valid cluster size: it must not be negative")
  # the cure variants allocate nothing for a cluster when there is no node
  expect_identical(drop(weights_call(NormalConstantcure, d, nvec = c(2, -2), ghq = matrix(0, 0, 2), cure = TRUE)),
                   c(0, 0))
  # g0b multiplies no subject for a negative size: no error
  g <- weights_call(g0bmat, d, nvec = c(2, -2))
  expect_identical(g[, 2], exp(d$ghq[, 1]^2) * dnorm(d$ghq[, 1]))
  # the node functions
  expect_identical(msg_of(node_call(uicure, ni = -1L)), "ni = -1 is not a valid cluster size: it must not be negative")
  expect_identical(msg_of(node_call(g0bcure, ni = -5L)), "ni = -5 is not a valid cluster size: it must not be negative")
  # the negative size is met before the other checks of the node function
  expect_identical(msg_of(node_call(uicure, betaz = c(1, 2), ni = -1L)),
                   "ni = -1 is not a valid cluster size: it must not be negative")
})

test_that("zero cure coefficients make the full variants return what the cure variants return", {
  d <- estep_data(m = 4, p = 2, q = 1)
  d$alpha <- c(d$alpha0, 0, 0, 0)
  for (r in c(0, 1)) {
    expect_identical(weights_call(uijq, d, r = r), weights_call(uijqcure, d, r = r, cure = TRUE))
    expect_identical(weights_call(g0bmat, d, r = r), weights_call(g0bmatcure, d, r = r, cure = TRUE))
    expect_identical(weights_call(NormalConstant, d, r = r), weights_call(NormalConstantcure, d, r = r, cure = TRUE))
  }
})
