# M-step objectives Q1, Q1cure, Q2 and Q2cure.

gh1 <- matrix(c(0, 1), 1)  # one node at 0 with weight 1
sub_msg <- "Col::subvec(): indices out of bounds or incorrectly used"
op_msg <- "Mat::operator(): index out of bounds"
col_msg <- "Mat::col(): index out of bounds"
row_msg <- "Mat::row(): index out of bounds"
field_msg <- "field::operator(): index out of bounds"
size_msg <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)

# Argument lists of the worked examples; unread arguments get values that
# would fail if they were read.
q1cure_args <- function() {
  list(theta1 = 1, ghq = gh1, betax = numeric(0), betaz = numeric(0), alpha = numeric(0), logsigma = NaN,
       deltaF = list(), p = -5L, q = -5L, m = 1L, nvec = 1, xF = list(), zmat = matrix(0, 0, 0),
       gamma = numeric(0), basisF = list(), r = NaN, gmat = matrix(2), nconst = 2, uF = list(matrix(0.25)),
       cauchy = FALSE)
}
q1_args <- function() {
  list(theta1 = c(0.5, 1, -1), ghq = gh1, betax = numeric(0), betaz = numeric(0), alpha = numeric(0),
       logsigma = NaN, deltaF = list(), p = 1L, q = 1L, m = 1L, nvec = 2, xF = list(matrix(c(1, 2))),
       zmat = matrix(0.5), gamma = numeric(0), basisF = list(), r = NaN, gmat = matrix(1), nconst = 1,
       uF = list(matrix(c(0.2, 0.9))), cauchy = FALSE)
}
q2_args <- function(r = 0) {
  list(theta2 = c(0, 0, 0, 0), ghq = gh1, betax = numeric(0), betaz = numeric(0), alpha = numeric(0),
       logsigma = NaN, deltaF = list(c(1, 0)), p = 1L, q = 1L, m = 1L, nvec = 2, xF = list(matrix(c(0, 0))),
       zmat = matrix(0), gamma = numeric(0), basisF = list(matrix(c(1, 1), 1)), r = r, gmat = matrix(1),
       nconst = 1, uF = list(matrix(c(0, 0.3))), lambda = 0, omega = matrix(0), cauchy = FALSE)
}
q2_args2 <- function(r = 0) {
  replace_args(q2_args(r), list(theta2 = c(0.5, -0.5, 0, log(2)), xF = list(matrix(c(1, 2))), zmat = matrix(1),
                                basisF = list(matrix(c(1, 0.5), 1))))
}
digits12 <- function(x) sprintf("%.12g", x)
msg_of <- function(fn, args) conditionMessage(error_of(do.call(fn, args)))

# Random E-step-shaped inputs (p, q >= 1) for the identities and the checks
# against a computation by hand.
random_em_inputs <- function(seed, m = 4, p = 2, q = 1, K = 3, H = 6) {
  set.seed(seed)
  nvec <- sample(0:5, m, replace = TRUE)
  list(ghq = gauss_hermite(H), betax = numeric(0), betaz = numeric(0), alpha = numeric(0), logsigma = 0,
       deltaF = lapply(nvec, function(k) as.numeric(runif(k) < 0.4)), p = as.integer(p), q = as.integer(q),
       m = as.integer(m), nvec = as.numeric(nvec), xF = lapply(nvec, function(k) matrix(rnorm(k * p), k, p)),
       zmat = matrix(rnorm(m * q), m, q), gamma = numeric(0),
       basisF = lapply(nvec, function(k) matrix(runif(K * k), K, k)), r = 1,
       gmat = matrix(runif(H * m), H, m), nconst = runif(m) + 0.5,
       uF = lapply(nvec, function(k) matrix(runif(k * H), k, H)), K = K)
}

q1_by_hand <- function(theta1, a, cauchy) {
  w <- a$ghq[, 2]; L <- 0
  for (j in seq_len(a$m)) {
    e <- drop(a$uF[[j]] %*% (a$gmat[, j] * w)) / a$nconst[j]
    eta <- drop(a$xF[[j]] %*% theta1[2:(a$p + 1)]) + theta1[1] + sum(theta1[(a$p + 2):(a$p + a$q + 1)] * a$zmat[j, ])
    pi_ <- 1 / (exp(-eta) + 1)
    L <- L + sum(e * log(pi_) + (1 - e) * log(1 - pi_))
  }
  if (cauchy) L <- L - sum(log(theta1^2 / 6.25 + 1))
  -L
}

q2_by_hand <- function(theta2, a, r, lambda, omega, cauchy) {
  p <- a$p; q <- a$q; n <- length(theta2)
  g <- theta2[(p + q + 2):n]; w <- a$ghq[, 2]; A <- 0; B <- 0
  for (j in seq_len(a$m)) {
    if (a$nvec[j] < 1) next
    lam <- drop(t(a$basisF[[j]]) %*% exp(g))
    eta0 <- drop(a$xF[[j]] %*% theta2[1:p]) + sum(theta2[(p + 1):(p + q)] * a$zmat[j, ])
    S <- vapply(a$ghq[, 1], function(b) {
      eta <- eta0 + exp(theta2[p + q + 1]) * b
      if (r == 0) exp(-lam * exp(eta)) else (1 + r * lam * exp(eta))^(-1 / r)
    }, numeric(length(lam)))
    S <- matrix(S, length(lam))
    S <- pmin(pmax(S, 1e-11), 0.99999999999)
    tw <- a$gmat[, j] * w
    A <- A + sum(a$deltaF[[j]] * drop(log(1 - S) %*% tw)) / a$nconst[j]
    B <- B + sum((1 - a$deltaF[[j]]) * drop(((1 - a$uF[[j]]) * log(S)) %*% tw)) / a$nconst[j]
  }
  T <- A + B
  if (cauchy) T <- T - sum(log(theta2[1:(p + q + 1)]^2 / 6.25 + 1))
  -(T - lambda * drop(t(g) %*% omega %*% g))
}

call_q <- function(fn, theta, a, ...) {
  args <- c(list(theta), a[c("ghq", "betax", "betaz", "alpha", "logsigma", "deltaF", "p", "q", "m", "nvec", "xF",
                             "zmat", "gamma", "basisF", "r", "gmat", "nconst", "uF")], list(...))
  do.call(fn, unname(args))
}

test_that("Q1cure gives the worked example", {
  a <- q1cure_args()
  expect_identical(digits12(do.call(Q1cure, a)), "1.06326168752")
  expect_identical(digits12(do.call(Q1cure, replace_args(a, list(cauchy = TRUE)))), "1.21168169264")
})

test_that("Q1 gives the worked example", {
  a <- q1_args()
  expect_identical(digits12(do.call(Q1, a)), "1.44018969856")
  expect_identical(digits12(do.call(Q1, replace_args(a, list(cauchy = TRUE)))), "1.77625042195")
})

test_that("a cure probability of one half gives N log 2 whatever the indicators", {
  # three subjects in two clusters
  a <- replace_args(q1_args(), list(theta1 = c(0, 0, 0), m = 2L, nvec = c(2, 1), ghq = gauss_hermite(2),
                                    xF = list(matrix(c(1, 2)), matrix(-3)), zmat = matrix(c(0.5, 2)),
                                    gmat = matrix(c(1, 2, 3, 4), 2), nconst = c(0.7, 3),
                                    uF = list(matrix(c(0.2, 0.9, 0.4, 0.1), 2), matrix(c(1, 0), 1))))
  expect_identical(digits12(do.call(Q1, a)), "2.07944154168")
  expect_equal(do.call(Q1, a), 3 * log(2), tolerance = 1e-15)
  expect_identical(do.call(Q1, replace_args(a, list(cauchy = TRUE))), do.call(Q1, a))
  b <- replace_args(a, list(theta1 = 0, p = 0L, q = 0L, xF = list(), zmat = matrix(0, 0, 0), nvec = c(2.7, 1)))
  expect_identical(digits12(do.call(Q1cure, b)), "2.07944154168")
})

test_that("Q1 agrees with the objective computed by hand", {
  for (seed in 1:6) {
    a <- random_em_inputs(seed, p = 1 + seed %% 2, q = 1 + seed %% 3 %/% 2)
    th <- rnorm(a$p + a$q + 1 + seed %% 2)
    for (cauchy in c(FALSE, TRUE)) {
      expect_equal(call_q(Q1, th, a, cauchy), q1_by_hand(th, a, cauchy), tolerance = 1e-13)
    }
  }
})

test_that("entries of theta1 beyond p + q and the values of nvec enter Q1 only as stated", {
  a <- q1_args()
  longer <- replace_args(a, list(theta1 = c(a$theta1, 3)))
  expect_identical(do.call(Q1, longer), do.call(Q1, a))
  expect_equal(do.call(Q1, replace_args(longer, list(cauchy = TRUE))),
               do.call(Q1, replace_args(a, list(cauchy = TRUE))) + log(9 / 6.25 + 1), tolerance = 1e-15)
  for (nv in c(0, 7.5, -3, 1e6)) expect_identical(do.call(Q1, replace_args(a, list(nvec = nv))), do.call(Q1, a))
  # in Q1cure the truncated size is the subject count
  b <- q1cure_args()
  expect_identical(do.call(Q1cure, replace_args(b, list(nvec = 1.9))), do.call(Q1cure, b))
})

test_that("Q1 does not clamp the cure probability", {
  a <- q1_args()
  # eta above about 36.7: log(1 - pi) is -Inf
  expect_identical(do.call(Q1, replace_args(a, list(theta1 = c(40, 0, 0)))), Inf)
  expect_identical(do.call(Q1, replace_args(a, list(theta1 = c(40, 0, 0), uF = list(matrix(c(1, 1)))))), NaN)
  # eta below about -709.8: pi = 0 and log(pi) = -Inf
  expect_identical(do.call(Q1, replace_args(a, list(theta1 = c(-800, 0, 0)))), Inf)
  expect_identical(do.call(Q1, replace_args(a, list(theta1 = c(-800, 0, 0), uF = list(matrix(c(0, 0)))))), NaN)
  # an event subject (e = 0) contributes log(1 - pi) alone
  one <- replace_args(a, list(nvec = 1, xF = list(matrix(1)), uF = list(matrix(0))))
  expect_equal(do.call(Q1, one), -log(1 - 1 / (1 + exp(-1))), tolerance = 1e-15)
})

test_that("Q1 and Q1cure with no clusters return the Cauchy term or zero", {
  a <- replace_args(q1_args(), list(m = 0L, nvec = numeric(0), xF = list(), zmat = matrix(0, 0, 0), gmat = matrix(0, 0, 0),
                                    nconst = numeric(0), uF = list(), ghq = matrix(0, 0, 0)))
  expect_identical(do.call(Q1, a), 0)
  expect_equal(do.call(Q1, replace_args(a, list(cauchy = TRUE))), sum(log(c(0.5, 1, -1)^2 / 6.25 + 1)),
               tolerance = 1e-15)
  # theta1 must still split
  expect_identical(msg_of(Q1, replace_args(a, list(p = 0L))), sub_msg)
  expect_identical(msg_of(Q1, replace_args(a, list(theta1 = c(0.5, 1)))), sub_msg)
  b <- replace_args(q1cure_args(), list(m = 0L, nvec = numeric(0), ghq = matrix(0, 0, 0), gmat = matrix(0, 0, 0),
                                        nconst = numeric(0), uF = list()))
  expect_identical(do.call(Q1cure, b), 0)
  expect_equal(do.call(Q1cure, replace_args(b, list(cauchy = TRUE))), log(1 / 6.25 + 1), tolerance = 1e-15)
})

test_that("clusters without subjects contribute nothing to Q1", {
  a <- q1_args()
  two <- replace_args(a, list(m = 2L, nvec = c(2, 0), xF = list(matrix(c(1, 2)), matrix(0, 0, 1)),
                              zmat = matrix(c(0.5, 9)), gmat = matrix(c(1, 5), 1), nconst = c(1, 2),
                              uF = list(matrix(c(0.2, 0.9)), matrix(0, 0, 1))))
  expect_identical(do.call(Q1, two), do.call(Q1, a))
  b <- q1cure_args()
  twoc <- replace_args(b, list(m = 2L, nvec = c(1, 0.4), gmat = matrix(c(2, 5), 1), nconst = c(2, 2),
                               uF = list(matrix(0.25), matrix(0, 0, 1))))
  expect_identical(do.call(Q1cure, twoc), do.call(Q1cure, b))
})

test_that("Q1 reports the failures of its arguments in order", {
  a <- q1_args()
  cases <- list(
    list(list(theta1 = numeric(0)), op_msg),
    list(list(theta1 = numeric(0), p = 0L), op_msg),
    list(list(p = 0L), sub_msg),
    list(list(q = 0L), sub_msg),
    list(list(p = -2L), sub_msg),
    list(list(q = -1L), sub_msg),
    list(list(theta1 = c(0.5, 1)), sub_msg),
    list(list(theta1 = c(0.5, 1), nvec = numeric(0)), sub_msg),
    list(list(nvec = numeric(0)), op_msg),
    list(list(nconst = numeric(0)), op_msg),
    list(list(ghq = matrix(0, 1, 1)), col_msg),
    list(list(gmat = matrix(0, 1, 0)), col_msg),
    list(list(gmat = matrix(1, 2, 1)), size_msg("element-wise multiplication", "2x1", "1x1")),
    list(list(gmat = matrix(1, 2, 1), uF = list()), size_msg("element-wise multiplication", "2x1", "1x1")),
    list(list(uF = list()), field_msg),
    list(list(uF = list(matrix(0.2, 2, 3))), size_msg("matrix multiplication", "2x3", "1x1")),
    list(list(uF = list(matrix(0.2, 2, 3)), zmat = matrix(0, 0, 1)), size_msg("matrix multiplication", "2x3", "1x1")),
    list(list(zmat = matrix(0, 0, 1)), row_msg),
    list(list(zmat = matrix(0.5, 1, 2)), size_msg("matrix multiplication", "1x1", "2x1")),
    list(list(zmat = matrix(0.5, 1, 2), xF = list()), size_msg("matrix multiplication", "1x1", "2x1")),
    list(list(xF = list()), field_msg),
    list(list(xF = list(matrix(1, 2, 2))), size_msg("matrix multiplication", "2x2", "1x1")),
    list(list(xF = list(matrix(1, 3, 1))), size_msg("element-wise multiplication", "2x1", "3x1")),
    list(list(uF = list(matrix(0.5, 3, 1))), size_msg("element-wise multiplication", "3x1", "2x1"))
  )
  for (cs in cases) expect_identical(msg_of(Q1, replace_args(a, cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
  # every cluster's indicators come before the predictors of the first one
  two <- replace_args(a, list(m = 2L, nvec = c(2, 2), xF = list(matrix(1, 2, 2), matrix(c(1, 2))),
                              zmat = matrix(c(0.5, 0.5)), gmat = matrix(1, 1, 2), nconst = c(1, 1),
                              uF = list(matrix(c(0.2, 0.9)), matrix(0.2, 2, 3))))
  expect_identical(msg_of(Q1, two), size_msg("matrix multiplication", "2x3", "1x1"))
  expect_identical(msg_of(Q1, replace_args(two, list(uF = list(matrix(c(0.2, 0.9)), matrix(c(0.2, 0.9)))))),
                   size_msg("matrix multiplication", "2x2", "1x1"))
  expect_identical(msg_of(Q1, replace_args(two, list(uF = list(matrix(c(0.2, 0.9)), matrix(c(0.2, 0.9))),
                                                   nconst = 1))), op_msg)
})

test_that("Q1cure reports the failures of its arguments in order", {
  a <- q1cure_args()
  cases <- list(
    list(list(nvec = numeric(0)), op_msg),
    list(list(nconst = numeric(0)), op_msg),
    list(list(ghq = matrix(0, 1, 1)), col_msg),
    list(list(gmat = matrix(0, 1, 0)), col_msg),
    list(list(gmat = matrix(1, 3, 1)), size_msg("element-wise multiplication", "3x1", "1x1")),
    list(list(uF = list()), field_msg),
    list(list(uF = list(matrix(0.25, 1, 2))), size_msg("matrix multiplication", "1x2", "1x1")),
    list(list(uF = list(matrix(0.25, 2, 1))), size_msg("element-wise multiplication", "2x1", "1x1")),
    list(list(nvec = 3), size_msg("element-wise multiplication", "1x1", "3x1")),
    list(list(nvec = 0.5), size_msg("element-wise multiplication", "1x1", "0x1"))
  )
  for (cs in cases) expect_identical(msg_of(Q1cure, replace_args(a, cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
})

test_that("Q2 gives the worked examples", {
  expect_identical(digits12(do.call(Q2, q2_args(0))), "1.15867514539")
  expect_identical(digits12(do.call(Q2, q2_args(1))), "1.17835020695")
  expect_identical(digits12(do.call(Q2, q2_args2(0))), "1.29951834736")
  expect_identical(digits12(do.call(Q2, q2_args2(1))), "1.08731899703")
  pen <- list(cauchy = TRUE, lambda = 2, omega = matrix(3))
  expect_identical(digits12(do.call(Q2, replace_args(q2_args2(0), pen))), "4.26067785717")
  expect_identical(digits12(do.call(Q2, replace_args(q2_args2(1), pen))), "4.04847850685")
})

test_that("Q2 agrees with the objective computed by hand", {
  for (seed in 1:8) {
    a <- random_em_inputs(seed, p = 1 + seed %% 2, q = 1 + seed %% 3 %/% 2, K = 1 + seed %% 3)
    th <- c(rnorm(a$p + a$q, sd = 0.5), rnorm(1, sd = 0.3), log(runif(a$K, 0.1, 2)))
    omega <- crossprod(matrix(rnorm(a$K^2), a$K))
    for (r in c(0, 0.5, 1, 2, -0.2)) {
      a$r <- r
      expect_equal(call_q(Q2, th, a, 0.3, omega, seed %% 2 == 0), q2_by_hand(th, a, r, 0.3, omega, seed %% 2 == 0),
                   tolerance = 1e-12, info = paste(seed, r))
    }
  }
})

test_that("Q2cure computes exactly what Q2 computes", {
  for (seed in 1:10) {
    a <- random_em_inputs(seed + 100, m = 1 + seed %% 5, p = 1 + seed %% 2)
    th <- c(rnorm(a$p + a$q + 1), rnorm(a$K))
    a$r <- c(0, 1, 0.5, -1, NaN)[1 + seed %% 5]
    omega <- diag(a$K)
    for (cauchy in c(FALSE, TRUE)) {
      expect_identical(call_q(Q2cure, th, a, 0.7, omega, cauchy), call_q(Q2, th, a, 0.7, omega, cauchy))
    }
  }
  expect_identical(do.call(Q2cure, q2_args2(1)), do.call(Q2, q2_args2(1)))
  expect_identical(msg_of(Q2cure, replace_args(q2_args(), list(nvec = 2.5))), op_msg)
})

test_that("r = 0 and r = -0 take the exponential form, every other r the power form", {
  expect_identical(do.call(Q2, q2_args2(-0)), do.call(Q2, q2_args2(0)))
  expect_false(identical(do.call(Q2, q2_args2(1e-300)), do.call(Q2, q2_args2(0))))
  # r = -1: S = 1 - Lambda exp(eta), then the clamp
  a <- replace_args(q2_args(-1), list(basisF = list(matrix(c(0.25, 0.5), 1))))
  S <- 1 - c(0.25, 0.5)
  expect_equal(do.call(Q2, a), -(log(1 - S[1]) + 0.7 * log(S[2])), tolerance = 1e-15)
  # Lambda exp(eta) above 1 gives a negative S, raised to the floor
  a <- replace_args(q2_args(-1), list(basisF = list(matrix(c(0.25, 3), 1))))
  expect_equal(do.call(Q2, a), -(log(0.25) + 0.7 * log(1e-11)), tolerance = 1e-15)
  expect_identical(do.call(Q2, q2_args(NaN)), NaN)
})

test_that("the survival is clamped to [1e-11, 0.99999999999]", {
  # a zero basis column: S = 1 is lowered, an event subject contributes log(1 - 0.99999999999)
  a <- replace_args(q2_args(0), list(nvec = 1, deltaF = list(1), xF = list(matrix(0)), basisF = list(matrix(0)),
                                     uF = list(matrix(0))))
  expect_identical(digits12(-do.call(Q2, a)), "-25.3284359402")
  expect_identical(digits12(-do.call(Q2, replace_args(a, list(r = 1)))), "-25.3284359402")
  expect_identical(-do.call(Q2, a), log(1 - 0.99999999999))
  # a survival that underflows to 0 is raised to 1e-11 for a non-event subject
  b <- replace_args(a, list(deltaF = list(0), basisF = list(matrix(1)), theta2 = c(0, 0, 0, log(1000))))
  expect_identical(digits12(-do.call(Q2, b)), "-25.3284360229")
  expect_identical(-do.call(Q2, b), log(1e-11))
  # weighted by the node weight and 1 - u
  b2 <- replace_args(b, list(uF = list(matrix(0.25)), gmat = matrix(3), nconst = 2))
  expect_equal(do.call(Q2, b2), -(1.5 * 0.75 * log(1e-11)), tolerance = 1e-15)
  # u = 1 removes the subject from the non-event part
  expect_identical(do.call(Q2, replace_args(b, list(uF = list(matrix(1))))), 0)
})

test_that("Q2 with no clusters returns the penalties", {
  a <- replace_args(q2_args2(0), list(m = 0L, nvec = numeric(0), deltaF = list(), xF = list(), zmat = matrix(0, 0, 0),
                                      basisF = list(), gmat = matrix(0, 0, 0), nconst = numeric(0), uF = list(),
                                      ghq = matrix(0, 0, 0)))
  expect_identical(do.call(Q2, a), 0)
  got <- do.call(Q2, replace_args(a, list(cauchy = TRUE, lambda = 2, omega = matrix(3))))
  expect_equal(got, sum(log(c(0.5, -0.5, 0)^2 / 6.25 + 1)) + 2 * 3 * log(2)^2, tolerance = 1e-15)
  # theta2 must still split, omega must still fit
  expect_identical(msg_of(Q2, replace_args(a, list(theta2 = c(0.5, -0.5, 0)))), sub_msg)
  expect_identical(msg_of(Q2, replace_args(a, list(omega = diag(2)))),
                   size_msg("matrix multiplication", "1x1", "2x2"))
})

test_that("the smoothing penalty uses the raw log coefficients", {
  a <- q2_args2(1)
  base <- do.call(Q2, a)
  om <- matrix(c(2, -1, -1, 2), 2)
  th <- c(0.5, -0.5, 0, log(2), log(3))
  b <- replace_args(a, list(theta2 = th, basisF = list(matrix(c(1, 0.5, 0, 0), 2, byrow = TRUE)), omega = om))
  expect_equal(do.call(Q2, replace_args(b, list(lambda = 0.5))) - do.call(Q2, b),
               0.5 * drop(t(log(c(2, 3))) %*% om %*% log(c(2, 3))), tolerance = 1e-14)
  expect_equal(do.call(Q2, replace_args(b, list(lambda = 0))), base, tolerance = 1e-15)
  # the wrong omega fails even with lambda = 0; an infinite quadratic form with lambda = 0 gives NaN
  expect_identical(msg_of(Q2, replace_args(a, list(omega = diag(2)))), size_msg("matrix multiplication", "1x1", "2x2"))
  expect_identical(do.call(Q2, replace_args(a, list(omega = matrix(Inf)))), NaN)
})

test_that("clusters without subjects contribute nothing to Q2", {
  a <- q2_args2(1)
  two <- replace_args(a, list(m = 2L, nvec = c(2, 0), deltaF = list(c(1, 0), numeric(0)),
                              xF = list(matrix(c(1, 2)), matrix(0, 0, 1)), zmat = matrix(c(1, 5)),
                              basisF = list(matrix(c(1, 0.5), 1), matrix(0, 1, 0)), gmat = matrix(c(1, 4), 1),
                              nconst = c(1, 3), uF = list(matrix(c(0, 0.3)), matrix(0, 0, 1))))
  expect_identical(do.call(Q2, two), do.call(Q2, a))
  # a size of zero or below skips the clamp
  expect_identical(do.call(Q2, replace_args(two, list(nvec = c(2, -0.5)))), do.call(Q2, a))
})

test_that("Q2 reports the failures of its arguments in order", {
  a <- q2_args2(1)
  sm <- function(op, x, y) size_msg(op, x, y)
  cases <- list(
    list(list(p = 0L), sub_msg),
    list(list(q = 0L), sub_msg),
    list(list(p = -1L), sub_msg),
    list(list(theta2 = 0.5), sub_msg),
    list(list(theta2 = c(0.5, -0.5)), op_msg),
    list(list(theta2 = c(0.5, -0.5, 0)), sub_msg),
    list(list(theta2 = c(0.5, -0.5, 0), nvec = numeric(0)), sub_msg),
    list(list(nvec = numeric(0)), op_msg),
    list(list(basisF = list()), field_msg),
    list(list(basisF = list(matrix(1, 3, 2))), sm("matrix multiplication", "2x3", "1x1")),
    list(list(basisF = list(matrix(1, 3, 2)), ghq = matrix(0, 1, 0)), sm("matrix multiplication", "2x3", "1x1")),
    list(list(ghq = matrix(0, 1, 0)), op_msg),
    list(list(ghq = matrix(0, 1, 0), zmat = matrix(0, 0, 1)), op_msg),
    list(list(zmat = matrix(0, 0, 1)), row_msg),
    list(list(zmat = matrix(1, 1, 2)), sm("matrix multiplication", "1x1", "2x1")),
    list(list(zmat = matrix(1, 1, 2), xF = list()), sm("matrix multiplication", "1x1", "2x1")),
    list(list(xF = list()), field_msg),
    list(list(xF = list(matrix(1, 2, 2))), sm("matrix multiplication", "2x2", "1x1")),
    list(list(xF = list(matrix(1, 3, 1))), sm("element-wise multiplication", "2x1", "3x1")),
    list(list(basisF = list(matrix(1, 1, 3))), sm("element-wise multiplication", "3x1", "2x1")),
    list(list(nvec = 3), sm("copy into submatrix", "3x1", "2x1")),
    list(list(nvec = 1), sm("copy into submatrix", "1x1", "2x1")),
    list(list(nvec = 3, deltaF = list()), sm("copy into submatrix", "3x1", "2x1")),
    list(list(nvec = 2.5), op_msg),
    list(list(nvec = 2.5, gmat = matrix(1, 2, 1)), op_msg),
    list(list(ghq = matrix(0, 1, 1)), col_msg),
    list(list(gmat = matrix(1, 1, 0)), col_msg),
    list(list(gmat = matrix(1, 2, 1)), sm("element-wise multiplication", "2x1", "1x1")),
    list(list(gmat = matrix(1, 2, 1), deltaF = list()), sm("element-wise multiplication", "2x1", "1x1")),
    list(list(deltaF = list()), field_msg),
    list(list(deltaF = list(c(1, 0, 0))), sm("element-wise multiplication", "3x1", "2x1")),
    list(list(deltaF = list(c(1, 0, 0)), nconst = numeric(0)), sm("element-wise multiplication", "3x1", "2x1")),
    list(list(nconst = numeric(0)), op_msg),
    list(list(nconst = numeric(0), uF = list()), op_msg),
    list(list(uF = list()), field_msg),
    list(list(uF = list(matrix(0, 2, 2))), sm("element-wise multiplication", "2x2", "2x1")),
    list(list(uF = list(matrix(0, 1, 1))), sm("element-wise multiplication", "1x1", "2x1")),
    list(list(uF = list(matrix(0, 2, 2)), omega = diag(2)), sm("element-wise multiplication", "2x2", "2x1")),
    list(list(omega = diag(2)), sm("matrix multiplication", "1x1", "2x2"))
  )
  for (cs in cases) expect_identical(msg_of(Q2, replace_args(a, cs[[1]])), cs[[2]], info = deparse(cs[[1]]))
  # each step runs over all clusters before the next: cluster 2's table before cluster 1's weights
  two <- replace_args(a, list(m = 2L, nvec = c(2, 2), deltaF = list(c(1, 0, 0), c(1, 0)),
                              xF = list(matrix(c(1, 2)), matrix(1, 2, 2)), zmat = matrix(c(1, 1)),
                              basisF = list(matrix(c(1, 0.5), 1), matrix(c(1, 0.5), 1)), gmat = matrix(1, 1, 2),
                              nconst = c(1, 1), uF = list(matrix(0, 1, 1), matrix(c(0, 0.3)))))
  expect_identical(msg_of(Q2, two), sm("matrix multiplication", "2x2", "1x1"))
  two$xF <- list(matrix(c(1, 2)), matrix(c(1, 2)))
  expect_identical(msg_of(Q2, replace_args(two, list(nvec = c(2, 2.5)))), op_msg)
  expect_identical(msg_of(Q2, two), sm("element-wise multiplication", "3x1", "2x1"))
  two$deltaF <- list(c(1, 0), c(1, 0))
  expect_identical(msg_of(Q2, two), sm("element-wise multiplication", "1x1", "2x1"))
})

test_that("with no nodes Q2 reads none of the per-node arguments", {
  a <- replace_args(q2_args2(1), list(ghq = matrix(0, 0, 2), gmat = matrix(0, 0, 1), uF = list(matrix(0, 2, 0)),
                                      xF = list(), zmat = matrix(0, 0, 0)))
  expect_identical(do.call(Q2, a), 0)
  # the clamp reaches no row without nodes, so a size that is not whole passes
  expect_identical(do.call(Q2, replace_args(a, list(nvec = 2.5))), 0)
})

test_that("negative counts and sizes end with an error naming the argument", {
  neg_m <- "m = -1 is not a valid number of clusters: it must not be negative"
  expect_identical(msg_of(Q1, replace_args(q1_args(), list(m = -1L))), neg_m)
  expect_identical(msg_of(Q1, replace_args(q1_args(), list(m = -1L, theta1 = numeric(0)))), neg_m)
  expect_identical(msg_of(Q1cure, replace_args(q1cure_args(), list(m = -1L))), neg_m)
  expect_identical(msg_of(Q2, replace_args(q2_args(), list(m = -1L))), neg_m)
  # Q2 splits theta2 first
  expect_identical(msg_of(Q2, replace_args(q2_args(), list(m = -1L, theta2 = 1))), sub_msg)
  expect_identical(msg_of(Q2cure, replace_args(q2_args(), list(m = -1L))), neg_m)
  neg_n <- "nvec[1] = -2 is not a valid cluster size: it must not be negative"
  expect_identical(msg_of(Q2, replace_args(q2_args(), list(nvec = -2))), neg_n)
  expect_identical(msg_of(Q1cure, replace_args(q1cure_args(), list(nvec = -2))), neg_n)
  expect_identical(msg_of(Q2, replace_args(q2_args(), list(m = 2L, nvec = c(2, -3.5)))),
                   "nvec[2] = -3.5 is not a valid cluster size: it must not be negative")
  expect_match(msg_of(Q2, replace_args(q2_args(), list(nvec = NaN))), "^nvec\\[1\\] = nan is not a valid cluster size")
  expect_match(msg_of(Q2, replace_args(q2_args(), list(nvec = Inf))), "^nvec\\[1\\] = inf is not a valid cluster size")
  expect_match(msg_of(Q1cure, replace_args(q1cure_args(), list(nvec = NA))), "^nvec\\[1\\] = nan is not a valid")
  expect_s3_class(error_of(do.call(Q2, replace_args(q2_args(), list(nvec = -2)))), "std::invalid_argument")
})
