# Cluster log-likelihood at a fixed random effect and its exact score.

# A cluster of ni subjects with p subject and q cluster covariates and K spline
# terms, in the full or the reduced layout. The values keep every survival
# well inside (0, 1) and every cure probability away from 0 and 1, so that no
# clamp of the log-likelihood is active.
score_case <- function(p = 2L, q = 3L, K = 3L, ni = 6L, full = TRUE, seed = 1) {
  set.seed(seed)
  cure <- if (full) c(0.3, rnorm(p + q, sd = 0.3)) else 0.3
  theta <- c(cure, rnorm(p + q, sd = 0.3), log(0.7), log(runif(K, 0.3, 1)))
  list(theta = theta, b = 0.8, delta = rep_len(c(1, 0, 0.5), ni),
       x = matrix(rnorm(ni * p), ni, p), z = rnorm(q), ni = as.integer(ni), r = 1,
       basis = matrix(runif(K * ni, 0.2, 1), K, ni), p = as.integer(p), q = as.integer(q))
}

# The blocks of theta (1-based R indices) for a layout.
blocks <- function(p, q, n, full = TRUE) {
  pq <- p + q
  if (full) {
    list(cure = 1:(pq + 1), hazard = (pq + 2):(2 * pq + 1), scale = 2 * pq + 2, spline = (2 * pq + 3):n)
  } else {
    list(cure = 1, hazard = 2:(pq + 1), scale = pq + 2, spline = (pq + 3):n)
  }
}

# The log-likelihood computed by hand: survival capped at 0.99999999999, the
# probability of no event floored at 1e-30, no floor on the cure probability.
loglik_by_hand <- function(a, full = TRUE) {
  bl <- blocks(a$p, a$q, length(a$theta), full)
  th <- a$theta
  ll <- 0
  for (i in seq_len(a$ni)) {
    w <- c(a$x[i, ], a$z)
    pi_ <- if (full) 1 / (exp(-th[1] - sum(th[bl$cure[-1]] * w)) + 1) else 1 / (exp(-th[1]) + 1)
    lam <- sum(exp(th[bl$spline]) * a$basis[, i])
    eta <- sum(th[bl$hazard] * w) + exp(th[bl$scale]) * a$b
    S <- if (isTRUE(a$r > 0)) (1 + a$r * lam * exp(eta))^(-1 / a$r) else exp(-lam * exp(eta))
    if (!is.nan(S) && S > 0.99999999999) S <- 0.99999999999
    P <- pi_ + (1 - pi_) * S
    if (!is.nan(P) && P < 1e-30) P <- 1e-30
    ll <- ll + a$delta[i] * (log(1 - pi_) + log(1 - S)) + (1 - a$delta[i]) * log(P)
  }
  ll
}

# The score computed by hand from the derivatives of each subject's term.
score_by_hand <- function(a, full = TRUE) {
  n <- length(a$theta)
  bl <- blocks(a$p, a$q, n, full)
  th <- a$theta
  G <- numeric(n)
  for (i in seq_len(a$ni)) {
    w <- c(a$x[i, ], a$z)
    u <- if (full) exp(-th[1] - sum(th[bl$cure[-1]] * w)) else exp(-th[1])
    pi_ <- 1 / (1 + u)
    dpi <- u / (1 + u)^2
    h <- exp(sum(th[bl$hazard] * w) + exp(th[bl$scale]) * a$b)
    lam <- sum(exp(th[bl$spline]) * a$basis[, i])
    if (isTRUE(a$r > 0)) {
      A <- 1 + a$r * lam * h
      S <- A^(-1 / a$r); sigma <- -A^(-1 / a$r - 1) * lam * h; tau <- -A^(-1 / a$r - 1) * h
    } else {
      S <- exp(-lam * h); sigma <- -S * lam * h; tau <- -S * h
    }
    P <- pi_ + (1 - pi_) * S
    d <- a$delta[i]
    Dc <- d * (-dpi) / (1 - pi_) + (1 - d) * (1 - S) * dpi / P
    Dh <- d * (-sigma) / (1 - S) + (1 - d) * (1 - pi_) * sigma / P
    DL <- d * (-tau) / (1 - S) + (1 - d) * (1 - pi_) * tau / P
    G[1] <- G[1] + Dc
    if (full) G[bl$cure[-1]] <- G[bl$cure[-1]] + Dc * w
    G[bl$hazard] <- G[bl$hazard] + Dh * w
    G[bl$scale] <- G[bl$scale] + Dh * exp(th[bl$scale]) * a$b
    G[bl$spline] <- G[bl$spline] + DL * exp(th[bl$spline]) * a$basis[, i]
  }
  G
}

call_with <- function(fn, a) fn(a$theta, a$b, a$delta, a$x, a$z, a$ni, a$r, a$basis, a$p, a$q)

central_difference <- function(fn, a, eps = 1e-5) {
  vapply(seq_along(a$theta), function(k) {
    up <- a; up$theta[k] <- up$theta[k] + eps
    dn <- a; dn$theta[k] <- dn$theta[k] - eps
    (call_with(fn, up) - call_with(fn, dn)) / (2 * eps)
  }, 0)
}

msg_of <- function(expr) conditionMessage(error_of(expr))

test_that("the score agrees with a central difference of the log-likelihood in every element", {
  pairs <- list(list(ll = loglikelihoodtest, score = firstderiv_i, full = TRUE),
                list(ll = loglikelihoodtestcure, score = firstderiv_icure, full = FALSE))
  for (pr in pairs) {
    for (r in c(0, 1, 0.7, 2.5, -1)) {
      for (seed in 1:3) {
        a <- score_case(p = 2L, q = 3L, K = 4L, ni = 7L, full = pr$full, seed = seed)
        a$r <- r
        G <- call_with(pr$score, a)
        expect_identical(dim(G), c(length(a$theta), 1L))
        fd <- central_difference(pr$ll, a)
        expect_equal(as.vector(G), fd, tolerance = 1e-7, info = sprintf("full=%s r=%g seed=%d", pr$full, r, seed))
        # and the hand computation, element by element
        expect_equal(as.vector(G), score_by_hand(a, pr$full), tolerance = 1e-12)
      }
    }
  }
})

test_that("the log-likelihood matches the model computed by hand", {
  # tiny cluster, p = q = 1, K = 2, closed form per subject
  f <- fixture_cluster()
  for (r in c(0, 1, 0.5, 2, -1)) {
    for (b in c(-1.2, 0, 0.9)) {
      lam <- colSums(exp(f$theta[7:8]) * f$basis)
      by_hand <- sum(vapply(1:3, function(i)
        subject_loglik(f$theta, b, f$delta[i], f$x[i, 1], f$z, lam[i], r, floor_cure = FALSE), 0))
      expect_equal(loglikelihoodtest(f$theta, b, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L), by_hand,
                   tolerance = 1e-14)
      # the same cluster in the reduced layout: a full theta with zero cure coefficients
      thr <- f$theta[-(2:3)]; thf <- f$theta; thf[2:3] <- 0
      expect_equal(loglikelihoodtestcure(thr, b, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L),
                   loglikelihoodtest(thf, b, f$delta, f$x, f$z, 3L, r, f$basis, 1L, 1L), tolerance = 1e-15)
    }
  }
  # one subject written out in full: r = 1 gives S = 1 / (1 + Lambda h)
  th <- f$theta; x1 <- f$x[1, 1]; B1 <- f$basis[, 1, drop = FALSE]
  pi_ <- 1 / (1 + exp(-(th[1] + th[2] * x1 + th[3] * f$z)))
  lam <- exp(th[7]) * B1[1] + exp(th[8]) * B1[2]
  h <- exp(th[4] * x1 + th[5] * f$z + exp(th[6]) * 0.4)
  S <- 1 / (1 + lam * h)
  expect_equal(loglikelihoodtest(th, 0.4, 1, f$x[1, , drop = FALSE], f$z, 1L, 1, B1, 1L, 1L),
               log(1 - pi_) + log(1 - S), tolerance = 1e-14)
  expect_equal(loglikelihoodtest(th, 0.4, 0, f$x[1, , drop = FALSE], f$z, 1L, 1, B1, 1L, 1L),
               log(pi_ + (1 - pi_) * S), tolerance = 1e-14)
  # delta is a real weight: 0.5 adds half of each term
  expect_equal(loglikelihoodtest(th, 0.4, 0.5, f$x[1, , drop = FALSE], f$z, 1L, 1, B1, 1L, 1L),
               0.5 * (log(1 - pi_) + log(1 - S)) + 0.5 * log(pi_ + (1 - pi_) * S), tolerance = 1e-14)
  # general p, q
  for (full in c(TRUE, FALSE)) {
    a <- score_case(p = 2L, q = 3L, K = 3L, ni = 5L, full = full, seed = 9)
    fn <- if (full) loglikelihoodtest else loglikelihoodtestcure
    for (r in c(0, 0.7, 1)) {
      a$r <- r
      expect_equal(call_with(fn, a), loglik_by_hand(a, full), tolerance = 1e-13)
    }
  }
})

test_that("r = 0, negative r and NaN take the proportional-hazards form; r = 1 is proportional odds", {
  for (full in c(TRUE, FALSE)) {
    a <- score_case(full = full, seed = 4)
    ll <- if (full) loglikelihoodtest else loglikelihoodtestcure
    sc <- if (full) firstderiv_i else firstderiv_icure
    at <- function(fn, r) { a$r <- r; call_with(fn, a) }
    for (fn in list(ll, sc)) {
      expect_identical(at(fn, -1), at(fn, 0))
      expect_identical(at(fn, NaN), at(fn, 0))
      expect_false(isTRUE(all.equal(at(fn, 1e-3), at(fn, 0), tolerance = 1e-12)))
    }
  }
  # r = 1, one subject: S = 1 / (1 + Lambda h), dS/deta = -Lambda h / (1 + Lambda h)^2; the reduced score's
  # subject-covariate block is Dh_0 * x_0 and the full score's hazard block of the subject covariates likewise
  for (full in c(TRUE, FALSE)) {
    a <- score_case(p = 2L, q = 1L, K = 2L, ni = 1L, full = full, seed = 5)
    a$delta <- 0
    bl <- blocks(2, 1, length(a$theta), full)
    th <- a$theta; w <- c(a$x[1, ], a$z)
    pi_ <- if (full) 1 / (1 + exp(-th[1] - sum(th[bl$cure[-1]] * w))) else 1 / (1 + exp(-th[1]))
    lam <- sum(exp(th[bl$spline]) * a$basis[, 1])
    h <- exp(sum(th[bl$hazard] * w) + exp(th[bl$scale]) * a$b)
    S <- 1 / (1 + lam * h)
    sigma <- -lam * h / (1 + lam * h)^2
    Dh <- (1 - pi_) * sigma / (pi_ + (1 - pi_) * S)
    G <- call_with(if (full) firstderiv_i else firstderiv_icure, a)
    expect_equal(G[bl$hazard[1:2]], Dh * a$x[1, ], tolerance = 1e-14)
    expect_equal(G[bl$hazard[3]], Dh * a$z, tolerance = 1e-14)
    expect_equal(call_with(if (full) loglikelihoodtest else loglikelihoodtestcure, a),
                 log(pi_ + (1 - pi_) * S), tolerance = 1e-14)
  }
})

test_that("no subjects: the log-likelihood is 0 reading nothing, the score a zero vector of length n", {
  for (fn in list(loglikelihoodtest, loglikelihoodtestcure)) {
    expect_identical(fn(numeric(0), 0.3, numeric(0), matrix(0, 0, 0), numeric(0), 0L, NaN, matrix(0, 0, 0), 1L, 1L), 0)
    expect_identical(fn(numeric(0), 0.3, numeric(0), matrix(0, 0, 0), numeric(0), -5L, 1, matrix(0, 0, 0), -3L, -9L), 0)
    expect_identical(fn(1, NaN, 1, matrix(1), 1, 0L, 1, matrix(1), .Machine$integer.max, .Machine$integer.max), 0)
  }
  for (full in c(TRUE, FALSE)) {
    a <- score_case(p = 2L, q = 3L, K = 4L, ni = 0L, full = full)
    expect_identical(dim(a$x), c(0L, 2L)); expect_identical(dim(a$basis), c(4L, 0L)); expect_length(a$delta, 0)
    G <- call_with(if (full) firstderiv_i else firstderiv_icure, a)
    expect_identical(G, matrix(0, length(a$theta), 1))
  }
})

test_that("a scale element or spline block missing gives two different messages in the score", {
  p <- 2L; q <- 3L
  for (ni in c(0L, 2L)) {
    a <- score_case(p = p, q = q, K = 1L, ni = ni, full = TRUE)
    th <- a$theta
    a$theta <- th[1:(2 * p + 2 * q + 1)]
    expect_identical(msg_of(call_with(firstderiv_i, a)), "Mat::operator(): index out of bounds")
    a$theta <- th[1:(2 * p + 2 * q + 2)]
    expect_identical(msg_of(call_with(firstderiv_i, a)), "Col::subvec(): indices out of bounds or incorrectly used")
    # the log-likelihood meets both only inside the subject loop, on the spline block
    for (len in c(2 * p + 2 * q + 1, 2 * p + 2 * q + 2)) {
      a$theta <- th[1:len]
      if (ni >= 1) {
        expect_identical(msg_of(call_with(loglikelihoodtest, a)),
                         "Col::subvec(): indices out of bounds or incorrectly used")
      } else {
        expect_identical(call_with(loglikelihoodtest, a), 0)
      }
    }
    a <- score_case(p = p, q = q, K = 1L, ni = ni, full = FALSE)
    th <- a$theta
    a$theta <- th[1:(p + q + 1)]
    expect_identical(msg_of(call_with(firstderiv_icure, a)), "Mat::operator(): index out of bounds")
    a$theta <- th[1:(p + q + 2)]
    expect_identical(msg_of(call_with(firstderiv_icure, a)), "Col::subvec(): indices out of bounds or incorrectly used")
    for (len in c(p + q + 1, p + q + 2)) {
      a$theta <- th[1:len]
      if (ni >= 1) {
        expect_identical(msg_of(call_with(loglikelihoodtestcure, a)),
                         "Col::subvec(): indices out of bounds or incorrectly used")
      } else {
        expect_identical(call_with(loglikelihoodtestcure, a), 0)
      }
    }
  }
  # a spline block of one element is enough
  a <- score_case(p = p, q = q, K = 1L, ni = 3L, full = TRUE)
  expect_true(all(is.finite(call_with(firstderiv_i, a))))
  expect_true(is.finite(call_with(loglikelihoodtest, a)))
})

test_that("b = 0 zeroes the scale element and removes the random effect", {
  for (full in c(TRUE, FALSE)) {
    a <- score_case(full = full, seed = 6)
    a$b <- 0
    bl <- blocks(a$p, a$q, length(a$theta), full)
    sc <- if (full) firstderiv_i else firstderiv_icure
    ll <- if (full) loglikelihoodtest else loglikelihoodtestcure
    G <- call_with(sc, a)
    expect_identical(G[bl$scale], 0)
    expect_true(all(G[-bl$scale] != 0))
    a2 <- a; a2$theta[bl$scale] <- 3
    expect_identical(call_with(ll, a2), call_with(ll, a))
    expect_identical(call_with(sc, a2)[-bl$scale], G[-bl$scale])
  }
})

test_that("a zero basis column makes the survival elements NaN, the cure elements finite", {
  for (full in c(TRUE, FALSE)) {
    for (r in c(0, 1, 0.7)) {
      a <- score_case(p = 2L, q = 3L, K = 3L, ni = 4L, full = full, seed = 7)
      a$r <- r; a$delta <- c(0, 1, 0, 1); a$basis[, 2] <- 0
      bl <- blocks(a$p, a$q, length(a$theta), full)
      G <- call_with(if (full) firstderiv_i else firstderiv_icure, a)
      expect_true(all(is.nan(G[c(bl$hazard, bl$scale, bl$spline)])))
      expect_true(all(is.finite(G[bl$cure])))
      # the cure elements are those of the same cluster computed by hand
      expect_equal(G[bl$cure], score_by_hand(a, full)[bl$cure], tolerance = 1e-12)
      # the log-likelihood caps S = 1 at 0.99999999999 and stays finite
      ll <- call_with(if (full) loglikelihoodtest else loglikelihoodtestcure, a)
      expect_true(is.finite(ll))
      expect_equal(ll, loglik_by_hand(a, full), tolerance = 1e-13)
    }
  }
})

test_that("a cure probability of exactly 1 gives -Inf or NaN in the log-likelihood, no floor", {
  f <- fixture_cluster()
  th <- f$theta; th[1] <- 40; th[2:3] <- 0   # cure linear predictor 40: pi == 1 in double precision
  expect_identical(1 / (exp(-40) + 1), 1)
  x1 <- f$x[1, , drop = FALSE]; B1 <- f$basis[, 1, drop = FALSE]
  expect_identical(loglikelihoodtest(th, 0.2, 1, x1, f$z, 1L, 1, B1, 1L, 1L), -Inf)
  expect_true(is.nan(loglikelihoodtest(th, 0.2, 0, x1, f$z, 1L, 1, B1, 1L, 1L)))
  thr <- th[-(2:3)]
  expect_identical(loglikelihoodtestcure(thr, 0.2, 1, x1, f$z, 1L, 1, B1, 1L, 1L), -Inf)
  expect_true(is.nan(loglikelihoodtestcure(thr, 0.2, 0, x1, f$z, 1L, 1, B1, 1L, 1L)))
  # the score's cure weight meets (1 - pi)^-1 and is not finite
  expect_false(is.finite(firstderiv_i(th, 0.2, 1, x1, f$z, 1L, 1, B1, 1L, 1L)[1]))
  expect_false(is.finite(firstderiv_icure(thr, 0.2, 1, x1, f$z, 1L, 1, B1, 1L, 1L)[1]))
  # a cure probability that underflows to 0 is not raised to 1e-30: with S about 1e-29 a non-event
  # subject contributes log(S), not log(1e-30 + S)
  th <- f$theta; th[1] <- -800; th[2:3] <- 0
  lam <- sum(exp(th[7:8]) * B1)
  th[5] <- log(29 * log(10) / lam) / f$z  # with x = 0 and b = 0: S = 1e-29
  got <- loglikelihoodtest(th, 0, 0, matrix(0, 1, 1), f$z, 1L, 0, B1, 1L, 1L)
  S <- exp(-lam * exp(th[5] * f$z))
  expect_equal(S, 1e-29, tolerance = 1e-10)
  expect_equal(got, log(S), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(got, log(1e-30 + S), tolerance = 1e-6)))
  # both tiny: the probability of no event is floored at 1e-30
  th[5] <- 800
  expect_equal(loglikelihoodtest(th, 0, 0, matrix(0, 1, 1), f$z, 1L, 0, B1, 1L, 1L), log(1e-30), tolerance = 1e-15)
})

test_that("permuting the subjects leaves the score and log-likelihood unchanged", {
  for (full in c(TRUE, FALSE)) {
    for (r in c(0, 0.7)) {
      a <- score_case(p = 2L, q = 3L, K = 3L, ni = 8L, full = full, seed = 8)
      a$r <- r
      set.seed(10); o <- sample(a$ni)
      b <- a; b$x <- a$x[o, , drop = FALSE]; b$delta <- a$delta[o]; b$basis <- a$basis[, o, drop = FALSE]
      sc <- if (full) firstderiv_i else firstderiv_icure
      ll <- if (full) loglikelihoodtest else loglikelihoodtestcure
      expect_equal(call_with(sc, b), call_with(sc, a), tolerance = 1e-14)
      expect_equal(call_with(ll, b), call_with(ll, a), tolerance = 1e-14)
    }
  }
  # a cluster of one subject: the hazard block of the subject covariates is Dh_0 * x_0, and the score is the
  # sum of the one-subject scores
  a <- score_case(p = 2L, q = 3L, K = 3L, ni = 5L, full = TRUE, seed = 12)
  parts <- lapply(seq_len(a$ni), function(i) {
    s <- a; s$ni <- 1L; s$x <- a$x[i, , drop = FALSE]; s$delta <- a$delta[i]; s$basis <- a$basis[, i, drop = FALSE]
    call_with(firstderiv_i, s)
  })
  expect_equal(Reduce(`+`, parts), call_with(firstderiv_i, a), tolerance = 1e-13)
})

test_that("the log-likelihood fails in the order of its checks inside the subject loop", {
  # full layout p = 2, q = 3, K = 3, ni = 3: theta has 15 elements
  base <- score_case(p = 2L, q = 3L, K = 3L, ni = 3L, full = TRUE, seed = 2)
  basecure <- score_case(p = 2L, q = 3L, K = 3L, ni = 3L, full = FALSE, seed = 2)
  subvec <- "Col::subvec(): indices out of bounds or incorrectly used"
  # each case breaks one check, and with it every later check that can be broken independently
  cases <- list(
    list(set = list(x = base$x[1:2, ], delta = 1:2, basis = base$basis[, 1:2]), msg = "Mat::row(): index out of bounds"),
    list(set = list(ni = .Machine$integer.max), msg = "Mat::row(): index out of bounds"),
    list(set = list(p = 0L, x = base$x[, 1, drop = FALSE], z = 1, theta = numeric(0)), msg = subvec),
    list(set = list(p = -1L), msg = subvec),
    list(set = list(x = cbind(base$x, 1), z = 1:2, theta = numeric(0)),
         msg = "copy into submatrix: incompatible matrix dimensions: 2x1 and 3x1"),
    list(set = list(x = base$x[, 1, drop = FALSE]), msg = "copy into submatrix: incompatible matrix dimensions: 2x1 and 1x1"),
    list(set = list(q = 0L, z = numeric(0), theta = numeric(0)), msg = subvec),
    list(set = list(q = -2L), msg = subvec),
    list(set = list(z = 1:2, theta = numeric(0)), msg = "copy into submatrix: incompatible matrix dimensions: 3x1 and 2x1"),
    list(set = list(z = 1:4), msg = "copy into submatrix: incompatible matrix dimensions: 3x1 and 4x1"),
    list(set = list(theta = numeric(0), basis = base$basis[, 1:2], delta = 1), msg = "Mat::operator(): index out of bounds"),
    list(set = list(theta = base$theta[1:5], basis = base$basis[, 1:2], delta = 1), msg = subvec),
    list(set = list(basis = base$basis[, 1:2], delta = 1:2), msg = "Mat::col(): index out of bounds"),
    list(set = list(theta = base$theta[1:12], basis = base$basis[1:2, ]), msg = subvec),
    list(set = list(theta = base$theta[1:6], delta = 1), msg = subvec),
    list(set = list(basis = rbind(base$basis, 1), delta = 1), msg = "matrix multiplication: incompatible matrix dimensions: 1x3 and 4x1"),
    list(set = list(basis = base$basis[1:2, ]), msg = "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x1"),
    list(set = list(delta = 1:2), msg = "Mat::operator(): index out of bounds")
  )
  for (cs in cases) {
    a <- replace_args(base, cs$set)
    e <- error_of(call_with(loglikelihoodtest, a))
    expect_identical(conditionMessage(e), cs$msg, info = paste(names(cs$set), collapse = ","))
    expect_identical(class(e)[1:2], c("std::logic_error", "C++Error"))
  }
  # the reduced layout has no cure coefficients; its spline block needs n >= p + q + 3
  cases <- list(
    list(set = list(x = base$x[1:2, ], delta = 1:2), msg = "Mat::row(): index out of bounds"),
    list(set = list(p = 0L, x = base$x[, 1, drop = FALSE], z = 1), msg = subvec),
    list(set = list(x = cbind(base$x, 1)), msg = "copy into submatrix: incompatible matrix dimensions: 2x1 and 3x1"),
    list(set = list(q = 0L, z = numeric(0)), msg = subvec),
    list(set = list(z = 1:2), msg = "copy into submatrix: incompatible matrix dimensions: 3x1 and 2x1"),
    list(set = list(theta = numeric(0), basis = base$basis[, 1:2]), msg = "Mat::operator(): index out of bounds"),
    list(set = list(theta = basecure$theta[1:2]), msg = subvec),
    list(set = list(basis = base$basis[, 1:2], delta = 1:2), msg = "Mat::col(): index out of bounds"),
    list(set = list(theta = basecure$theta[1:7], basis = base$basis[1:2, ]), msg = subvec),
    list(set = list(basis = base$basis[1:2, ]), msg = "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x1"),
    list(set = list(delta = 1:2), msg = "Mat::operator(): index out of bounds")
  )
  for (cs in cases) {
    a <- replace_args(basecure, cs$set)
    expect_identical(msg_of(call_with(loglikelihoodtestcure, a)), cs$msg, info = paste(names(cs$set), collapse = ","))
  }
  # x, basis and delta only need to be long enough
  long <- replace_args(base, list(x = rbind(base$x, 9), basis = cbind(base$basis, 9), delta = c(base$delta, 9)))
  expect_identical(call_with(loglikelihoodtest, long), call_with(loglikelihoodtest, base))
  # every check sits in the subject loop
  broken <- list(theta = numeric(0), b = 1, delta = numeric(0), x = matrix(0, 0, 0), z = numeric(0),
                 r = 1, basis = matrix(0, 0, 0), p = 0L, q = -1L)
  for (ni in c(0L, -1L, -.Machine$integer.max)) {
    expect_identical(call_with(loglikelihoodtest, c(broken, ni = ni)), 0)
    expect_identical(call_with(loglikelihoodtestcure, c(broken, ni = ni)), 0)
  }
})

test_that("the score fails in the order of its checks, slices of theta first", {
  base <- score_case(p = 2L, q = 3L, K = 3L, ni = 3L, full = TRUE, seed = 2)      # n = 15
  basecure <- score_case(p = 2L, q = 3L, K = 3L, ni = 3L, full = FALSE, seed = 2) # n = 10
  subvec <- "Col::subvec(): indices out of bounds or incorrectly used"
  operator <- "Mat::operator(): index out of bounds"
  too_large <- "arma::memory::acquire(): requested size is too large"
  mism <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)
  # each case breaks one check together with every later one that can be broken alongside it
  later <- list(ni = -1L, z = 1:2, x = matrix(0, 1, 5), basis = matrix(0, 1, 1), delta = 1:9)
  full_cases <- list(
    list(set = c(list(theta = numeric(0)), later), msg = subvec),
    list(set = c(list(p = 0L), later), msg = subvec),
    list(set = c(list(q = 0L), later), msg = subvec),
    list(set = c(list(p = -1L), later), msg = subvec),
    list(set = c(list(theta = base$theta[1:10]), later), msg = subvec),
    list(set = c(list(theta = base$theta[1:11]), later), msg = operator),
    list(set = c(list(theta = base$theta[1:12]), later), msg = subvec),
    list(set = later, msg = too_large),
    list(set = list(ni = -.Machine$integer.max), msg = too_large),
    list(set = later[-1], msg = mism("element-wise multiplication", "2x1", "3x1")),
    list(set = list(z = 1:4), msg = mism("element-wise multiplication", "4x1", "3x1")),
    list(set = later[-(1:2)], msg = mism("matrix multiplication", "1x5", "2x1")),
    list(set = list(x = base$x[, 1, drop = FALSE]), msg = mism("matrix multiplication", "3x1", "2x1")),
    list(set = list(x = base$x[1:2, ], basis = matrix(0, 1, 1), delta = 1:9), msg = mism("subtraction", "3x1", "2x1")),
    list(set = list(x = rbind(base$x, 1)), msg = mism("subtraction", "3x1", "4x1")),
    list(set = list(ni = 0L), msg = mism("subtraction", "0x1", "3x1")),
    list(set = list(basis = base$basis[1:2, 1:2], delta = 1:9), msg = mism("matrix multiplication", "2x2", "3x1")),
    list(set = list(basis = rbind(base$basis, 1)), msg = mism("matrix multiplication", "3x4", "3x1")),
    list(set = list(basis = base$basis[, 1:2], delta = 1:9), msg = mism("element-wise multiplication", "2x1", "3x1")),
    list(set = list(basis = cbind(base$basis, 1)), msg = mism("element-wise multiplication", "4x1", "3x1")),
    list(set = list(delta = 1:9), msg = mism("element-wise multiplication", "9x1", "3x1")),
    list(set = list(delta = 1:2), msg = mism("element-wise multiplication", "2x1", "3x1"))
  )
  for (r in c(1, 0)) {
    for (cs in full_cases) {
      a <- replace_args(base, c(cs$set, r = r))
      e <- error_of(call_with(firstderiv_i, a))
      expect_identical(conditionMessage(e), cs$msg, info = paste(names(cs$set), collapse = ","))
      expect_identical(class(e)[1:2], c("std::logic_error", "C++Error"))
    }
  }
  cure_cases <- list(
    list(set = c(list(theta = numeric(0), p = 0L), later), msg = operator),
    list(set = c(list(theta = 1), later), msg = subvec),
    list(set = c(list(p = 0L), later), msg = subvec),
    list(set = c(list(q = 0L), later), msg = subvec),
    list(set = c(list(theta = basecure$theta[1:5]), later), msg = subvec),
    list(set = c(list(theta = basecure$theta[1:6]), later), msg = operator),
    list(set = c(list(theta = basecure$theta[1:7]), later), msg = subvec),
    list(set = later, msg = too_large),
    list(set = later[-1], msg = mism("element-wise multiplication", "2x1", "3x1")),
    list(set = later[-(1:2)], msg = mism("matrix multiplication", "1x5", "2x1")),
    list(set = list(x = base$x[1:2, ], basis = matrix(0, 1, 1), delta = 1:9), msg = mism("addition", "2x1", "3x1")),
    list(set = list(x = rbind(base$x, 1)), msg = mism("addition", "4x1", "3x1")),
    list(set = list(ni = 0L), msg = mism("addition", "3x1", "0x1")),
    list(set = list(basis = base$basis[1:2, 1:2], delta = 1:9), msg = mism("matrix multiplication", "2x2", "3x1")),
    list(set = list(basis = cbind(base$basis, 1)), msg = mism("element-wise multiplication", "4x1", "3x1")),
    list(set = list(delta = 1:2), msg = mism("element-wise multiplication", "2x1", "3x1"))
  )
  for (r in c(1, 0)) {
    for (cs in cure_cases) {
      a <- replace_args(basecure, c(cs$set, r = r))
      expect_identical(msg_of(call_with(firstderiv_icure, a)), cs$msg, info = paste(names(cs$set), collapse = ","))
    }
  }
  # a malformed theta fails even without subjects
  empty <- list(ni = 0L, x = matrix(0, 0, 2), basis = matrix(0, 3, 0), delta = numeric(0))
  expect_identical(msg_of(call_with(firstderiv_i, replace_args(base, c(empty, list(theta = base$theta[1:11]))))), operator)
  expect_identical(msg_of(call_with(firstderiv_icure, replace_args(basecure, c(empty, list(theta = numeric(0)))))),
                   operator)
  # the library's error line is printed on the console before the error
  out <- utils::capture.output(try(call_with(firstderiv_i, replace_args(base, list(delta = 1:2))), silent = TRUE),
                               type = "message")
  expect_true(any(out == paste("error:", mism("element-wise multiplication", "2x1", "3x1"))))
})
