# M-step objectives Q1, Q2 and their cure variants: m = 1000 clusters of 20
# subjects, 20 nodes, 8 spline terms, p = 2 subject and q = 1 cluster
# covariates, with the E-step results at the workload's parameters.
source("bench/workload.R")
w <- bench_workload(p = 2, q = 1)
p <- w$p; q <- w$q; r <- 1
theta1 <- w$theta[1:(p + q + 1)]                      # cure block
theta2 <- w$theta[-(1:(p + q + 1))]                   # hazard block, scale, spline block
betax <- theta2[1:p]; betaz <- theta2[p + 1:q]; logsigma <- theta2[p + q + 1]; gamma <- theta2[-(1:(p + q + 1))]
estep <- function(alpha, cure) {
  args <- list(w$ghq, betax, betaz, alpha, logsigma, w$deltaF, p, q, w$m, w$nvec, w$xF, w$zmat, gamma, w$basisF, r)
  list(gmat = do.call(if (cure) g0bmatcure else g0bmat, args),
       nconst = do.call(if (cure) NormalConstantcure else NormalConstant, args),
       uF = do.call(if (cure) uijqcure else uijq, args))
}
# E-step results: computed by the E-step when it is available, otherwise
# built with the right shapes and plausible values (weights that sum to one
# per cluster, zero cure probabilities for event subjects).
fake_estep <- function() {
  gmat <- matrix(runif(nrow(w$ghq) * w$m, 0.01, 1), nrow(w$ghq), w$m)
  list(gmat = gmat, nconst = drop(crossprod(gmat, w$ghq[, 2])),
       uF = lapply(seq_len(w$m), function(j) (1 - w$deltaF[[j]]) * matrix(runif(w$nvec[j] * nrow(w$ghq)), w$nvec[j])))
}
e <- tryCatch(estep(theta1, FALSE), error = function(err) NULL)
ec <- tryCatch(estep(theta1[1], TRUE), error = function(err) NULL)
if (is.null(e) || is.null(ec)) {
  cat("E-step not available: E-step results built with plausible values\n")
  e <- ec <- fake_estep()
}
q1 <- function(fn, th, e, cauchy = TRUE)
  fn(th, w$ghq, betax, betaz, theta1, logsigma, w$deltaF, p, q, w$m, w$nvec, w$xF, w$zmat, gamma, w$basisF, r,
     e$gmat, e$nconst, e$uF, cauchy)
q2 <- function(fn, e)
  fn(theta2, w$ghq, betax, betaz, theta1, logsigma, w$deltaF, p, q, w$m, w$nvec, w$xF, w$zmat, gamma, w$basisF, r,
     e$gmat, e$nconst, e$uF, 0.1, w$omega, TRUE)
res <- bench::mark(
  Q1 = q1(Q1, theta1, e),
  Q1cure = q1(Q1cure, theta1[1], ec),
  Q2 = q2(Q2, e),
  Q2cure = q2(Q2cure, ec),
  iterations = 50, check = FALSE)
print(res[, c("expression", "min", "median", "mem_alloc", "n_itr")])
