# Main job: the penalised marginal log-likelihood of a small simulated data set.
suppressPackageStartupMessages(library(TOVALD))
set.seed(42)
m <- 30
n <- sample(2:6, m, replace = TRUE)
theta <- c(-0.5, 0.4, -0.3, 0.6, 0.5, log(0.7), log(c(0.3, 0.4, 0.6, 0.8)))
z <- rnorm(m)
u <- rnorm(m)
x <- lapply(n, rnorm)
time <- lapply(n, function(k) runif(k, 0.1, 3))
knots <- c(0, 1, 2, 3.5)
basis <- function(t) t(splines2::iSpline(t, knots = knots[2:3], Boundary.knots = knots[c(1, 4)], degree = 1))
delta <- lapply(seq_len(m), function(j) {
  cure <- runif(n[j]) < 1 / (1 + exp(-(theta[1] + theta[2] * x[[j]] + theta[3] * z[j])))
  lam <- drop(exp(theta[7:10]) %*% basis(time[[j]]))
  S <- exp(-lam * exp(theta[4] * x[[j]] + theta[5] * z[j] + exp(theta[6]) * u[j]))
  as.numeric(!cure & runif(n[j]) > S)
})
ll <- Loglikelihood(theta, gauss_hermite(20), delta, x, matrix(z), m, n, 0,
                    lapply(time, basis), 1L, 1L, 0.1, diag(4), TRUE)
cat(sprintf("%d clusters, %d subjects, %d events\n", m, sum(n), sum(unlist(delta))))
cat(sprintf("penalised marginal log-likelihood at the true parameters: %.6f\n", ll))

# One EM cycle from a crude start: the E-step at the current parameters, then
# one minimisation of Q1 over the cure block and of Q2 over the survival block.
xm <- lapply(x, matrix, ncol = 1)
gh <- gauss_hermite(20)
bases <- lapply(time, basis)
omega <- diag(4)
marginal <- function(th) Loglikelihood(th, gh, delta, x, matrix(z), m, n, 0, bases, 1L, 1L, 0.1, omega, TRUE)
start <- c(0, 0, 0, 0, 0, log(0.5), log(rep(0.5, 4)))
estep <- list(gh, start[4], start[5], start[1:3], start[6], delta, 1L, 1L, m, n, xm, matrix(z), start[7:10],
              bases, 0)
gmat <- do.call(g0bmat, estep)
nconst <- do.call(NormalConstant, estep)
uF <- do.call(uijq, estep)
common <- c(estep, list(gmat, nconst, uF))
fit1 <- optim(start[1:3], function(th1) do.call(Q1, c(list(th1), common, list(TRUE))), method = "BFGS")
fit2 <- optim(start[-(1:3)], function(th2) do.call(Q2, c(list(th2), common, list(0.1, omega, TRUE))),
              method = "BFGS")
theta_em <- c(fit1$par, fit2$par)
cat(sprintf("one EM cycle: penalised marginal log-likelihood %.6f before, %.6f after\n",
            marginal(start), marginal(theta_em)))
