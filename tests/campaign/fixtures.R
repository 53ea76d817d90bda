# Valid argument lists for the 24 registered routines, built from the argument
# types of the routine table and the data shapes of each model function. Every list is a named list in the routine's argument order.
#
# Types: V column vector, M matrix, FV list of vectors, FM list of matrices,
# d double, i int, l logical.

routine_types <- list(
  firstderiv_i          = "V d V M V i d M i i",
  g0bmat                = "M V V V d FV i i i V FM M V FM d",
  NormalConstant        = "M V V V d FV i i i V FM M V FM d",
  uijq                  = "M V V V d FV i i i V FM M V FM d",
  Q1                    = "V M V V V d FV i i i V FM M V FM d M V FM l",
  Q2                    = "V M V V V d FV i i i V FM M V FM d M V FM d M l",
  likelihoodfunc_i      = "d V V M V i d M i i",
  Loglikelihood         = "V M FV FV M i V d FM i i d M l",
  loglikelihoodtest     = "V d V M V i d M i i",
  logcauchy             = "V",
  penaltyterm           = "V d M",
  firstderiv_icure      = "V d V M V i d M i i",
  g0bcure               = "d V V d d i i V M V V M d i",
  g0bmatcure            = "M V V d d FV i i i V FM M V FM d",
  NormalConstantcure    = "M V V d d FV i i i V FM M V FM d",
  uicure                = "d V V d d i i V M V V M d i",
  uijqcure              = "M V V d d FV i i i V FM M V FM d",
  Q1cure                = "d M V V V d FV i i i V FM M V FM d M V FM l",
  Q2cure                = "V M V V V d FV i i i V FM M V FM d M V FM d M l",
  likelihoodfunccure    = "d V V M V i d M i i",
  Loglikelihoodcure     = "V M FV FV M i V d FM i i d M l",
  loglikelihoodtestcure = "V d V M V i d M i i",
  likelihoodfunc1       = "d V V M V i d M i i",
  testquadrature1       = "V M FV FV M i V d FM i i V"
)
routine_types <- lapply(routine_types, function(s) strsplit(s, " ", fixed = TRUE)[[1]])

# Result type of each routine: d, V, M or FM.
routine_result <- c(
  firstderiv_i = "V", g0bmat = "M", NormalConstant = "V", uijq = "FM", Q1 = "d", Q2 = "d",
  likelihoodfunc_i = "d", Loglikelihood = "d", loglikelihoodtest = "d", logcauchy = "d",
  penaltyterm = "d", firstderiv_icure = "V", g0bcure = "d", g0bmatcure = "M",
  NormalConstantcure = "V", uicure = "V", uijqcure = "FM", Q1cure = "d", Q2cure = "d",
  likelihoodfunccure = "d", Loglikelihoodcure = "d", loglikelihoodtestcure = "d",
  likelihoodfunc1 = "d", testquadrature1 = "d")

# Arguments that hold one entry per cluster (elements beyond m - 1 are never
# read) and so may carry one extra entry without changing the result.
cluster_args <- c("deltaF", "xF", "basisF", "nvec", "cweights", "nconst", "uF")

gh_table <- function(n) {
  # Golub-Welsch, as the package's gauss_hermite(); kept here so that the
  # fixtures do not depend on the R code under test.
  off <- sqrt(seq_len(n - 1L) / 2)
  J <- matrix(0, n, n)
  J[cbind(seq_len(n - 1L), 2:n)] <- off
  J[cbind(2:n, seq_len(n - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  cbind(node = e$values[o], weight = sqrt(pi) * e$vectors[1, o]^2)
}

valid_args <- function() {
  set.seed(20261222)
  H <- 5L; K <- 3L
  ghq <- gh_table(H)
  omega <- crossprod(diff(diag(K)))           # K x K second-difference penalty
  gamma <- log(c(0.4, 0.3, 0.2))

  # ---- one cluster, p = 2, q = 1 (score and node functions) ----
  p <- 2L; q <- 1L; ni <- 3L
  x <- matrix(c(0.5, -1, 2, 0.3, 0.1, -0.7), ni, p)
  z <- 0.7
  delta <- c(1, 0, 1)
  basis <- matrix(c(0.2, 0.1, 0.05, 0.5, 0.3, 0.1, 0.8, 0.9, 0.4), K, ni)
  theta_full <- c(0.2, 0.1, -0.3, 0.25, 0.5, 0.4, -0.2, log(0.8), gamma)   # 2p+2q+2+K
  theta_red <- c(0.2, 0.5, 0.4, -0.2, log(0.8), gamma)                      # p+q+2+K
  one_full <- list(theta = theta_full, b = 0.3, delta = delta, x = x, z = z, ni = ni, r = 1,
                   basis = basis, p = p, q = q)
  one_red <- replace(one_full, "theta", list(theta_red))

  # ---- one cluster, p = q = 1 (integrands, as called by the marginal functions) ----
  x1 <- matrix(c(0.5, -1, 2), ni, 1)
  th1_full <- c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), gamma)                  # 2+2+2+K
  th1_red <- c(0.2, 0.5, 0.4, log(0.8), gamma)
  integrand <- list(b = 0.3, theta = th1_full, delta = delta, x = x1, z = z, ni = ni, r = 1,
                    basis = basis, p = 1L, q = 1L)

  # ---- node functions, p = 2, q = 1 ----
  node <- list(b = 0.3, betax = c(0.5, 0.4), betaz = -0.2, alpha0 = 0.2, logsigma = log(0.8),
               p = p, q = q, delta = delta, x = x, z = z, gamma = gamma, basis = basis, r = 1,
               ni = ni)

  # ---- several clusters, p = 2, q = 1 (E-step and M-step) ----
  m <- 3L
  n <- c(2L, 3L, 1L)
  deltaF <- list(c(1, 0), c(0, 1, 0), 1)
  xF <- lapply(n, function(k) matrix(round(rnorm(k * p), 3), k, p))
  zmat <- matrix(c(0.5, -0.2, 1.1), m, q)
  basisF <- lapply(n, function(k) matrix(round(runif(K * k), 3), K, k))
  weights <- list(ghq = ghq, betax = c(0.5, 0.4), betaz = -0.2, alpha = c(0.2, 0.1, -0.3, 0.25),
                  logsigma = log(0.8), deltaF = deltaF, p = p, q = q, m = m, nvec = as.numeric(n),
                  xF = xF, zmat = zmat, gamma = gamma, basisF = basisF, r = 1)
  weights_cure <- weights
  names(weights_cure)[4] <- "alpha0"
  weights_cure$alpha0 <- 0.2
  # E-step results of plausible values and the shapes the objectives expect.
  gmat <- matrix(round(runif(H * m, 0.05, 0.6), 4), H, m)
  nconst <- as.vector(crossprod(gmat, ghq[, 2]))
  uF <- lapply(seq_len(m), function(j) {
    u <- matrix(round(runif(n[j] * H, 0.05, 0.9), 4), n[j], H)
    u[deltaF[[j]] == 1, ] <- 0
    u
  })
  estep <- list(gmat = gmat, nconst = nconst, uF = uF)
  q1 <- c(list(theta1 = c(0.5, 1, -1, 0.3)), weights, estep, list(cauchy = TRUE))
  q1cure <- q1; q1cure$theta1 <- 0.4
  q2 <- c(list(theta2 = c(0.5, 0.4, -0.2, log(0.8), gamma)), weights, estep,
          list(lambda = 0.5, omega = omega, cauchy = TRUE))

  # ---- several clusters, p = q = 1 (marginal log-likelihood) ----
  m1 <- 4L
  n1 <- c(2, 3, 1, 2)
  marg <- list(theta = th1_full, ghq = ghq,
               deltaF = list(c(1, 0), c(0, 1, 0), 1, c(0, 0)),
               xF = lapply(n1, function(k) round(rnorm(k), 3)),
               zmat = matrix(c(0.5, -0.2, 1.1, 0.3), m1, 1), m = m1, nvec = n1, r = 1,
               basisF = lapply(n1, function(k) matrix(round(runif(K * k), 3), K, k)),
               p = 1L, q = 1L, lambda = 0.5, omega = omega, cauchy = TRUE)
  marg_red <- replace(marg, "theta", list(th1_red))
  tq <- marg[1:11]; tq$cweights <- c(1, 0.5, 2, 1)

  list(
    firstderiv_i = one_full, g0bmat = weights, NormalConstant = weights, uijq = weights,
    Q1 = q1, Q2 = q2, likelihoodfunc_i = integrand, Loglikelihood = marg,
    loglikelihoodtest = one_full, logcauchy = list(theta = c(seq(-2, 2.5, by = 0.5), 9, 7)),
    penaltyterm = list(t = gamma, lambda = 0.5, omega = omega), firstderiv_icure = one_red,
    g0bcure = node, g0bmatcure = weights_cure, NormalConstantcure = weights_cure, uicure = node,
    uijqcure = weights_cure, Q1cure = q1cure, Q2cure = q2,
    likelihoodfunccure = replace(integrand, "theta", list(th1_red)), Loglikelihoodcure = marg_red,
    loglikelihoodtestcure = one_red, likelihoodfunc1 = integrand, testquadrature1 = tq)
}
