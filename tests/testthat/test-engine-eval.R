# The log-space evaluation of the clusters: marginal log-likelihood against
# direct integration and against the compiled marginal log-likelihood, the
# score and the observed information against central differences.

engine_case <- function(cure = "covariates", r = 0, m = 10, sizes = 2:6, sigma = 0.7, seed = 3,
                        formula = event ~ x1 + x2 | z1) {
  ns <- asNamespace("TOVALD")
  d <- tovald_simulate(m = m, sizes = sizes, r = r, sigma = sigma, seed = seed)
  mod <- model_of(formula, d, cure = cure)
  mod$r <- r
  list(mod = mod, theta = ns$start_values(mod) + 0.1, eng = ns$engine_open(mod, 1L))
}

# log of each cluster's integral by stats::integrate, the integrand scaled
# by its value at `centre` and the line cut at centre +- (1, 3, 6) scale
direct_loglik <- function(theta, mod, centre = numeric(mod$m), scale = rep(1, mod$m)) {
  ns <- asNamespace("TOVALD")
  vapply(seq_len(mod$m), function(j) {
    at <- function(bb) { bv <- numeric(mod$m); bv[j] <- bb; ref_cluster_logf(theta, mod, bv)[j] }
    f0 <- at(centre[j])
    f <- function(b) vapply(b, function(bb) exp(at(bb) - f0), 0)
    br <- sort(unique(c(-20, centre[j] + scale[j] * c(-6, -3, -1, 0, 1, 3, 6), 20)))
    parts <- vapply(seq_along(br)[-1], function(i)
      stats::integrate(f, br[i - 1], br[i], rel.tol = 1e-12, subdivisions = 1000L)$value, 0)
    log(sum(parts)) + f0
  }, 0)
}

test_that("score and information are the derivatives of the marginal log-likelihood", {
  ns <- asNamespace("TOVALD")
  cases <- expand.grid(cure = c("covariates", "intercept"), r = c(0, 1), adaptive = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    e <- engine_case(cs$cure, cs$r)
    q <- ns$place_quad(e$eng, e$theta, e$mod, cs$r, 15L, cs$adaptive)
    s <- ns$optim_state(e$mod, cs$r, engine = e$eng)
    at <- function(th, lev) ns$eval_fit(s, th, q, lev)
    ev <- ns$eval_fit(s, e$theta, q, 2L, clusters = TRUE)
    h <- 1e-5
    np <- length(e$theta)
    fd_s <- numeric(np); fd_i <- matrix(0, np, np)
    for (k in seq_len(np)) {
      tp <- e$theta; tp[k] <- tp[k] + h; tm <- e$theta; tm[k] <- tm[k] - h
      fd_s[k] <- (at(tp, 0L)$loglik - at(tm, 0L)$loglik) / (2 * h)
      fd_i[, k] <- -(at(tp, 1L)$score - at(tm, 1L)$score) / (2 * h)
    }
    expect_equal(ev$score, fd_s, tolerance = 1e-7, info = paste(cs, collapse = " "))
    expect_equal(ev$info, fd_i, tolerance = 1e-6, info = paste(cs, collapse = " "))
    # the per-cluster scores add up to the unpenalised score
    expect_equal(colSums(ev$clusters), ev$score + ns$penalty_grad(e$theta, e$mod), tolerance = 1e-12)
  }
})

test_that("the marginal log-likelihood agrees with direct integration and the compiled one", {
  ns <- asNamespace("TOVALD")
  for (r in c(0, 1)) {
    e <- engine_case(r = r, formula = event ~ x1 | z1)
    mod <- e$mod
    pen <- ns$penalty_value(e$theta, mod)
    ll_direct <- sum(direct_loglik(e$theta, mod)) - pen
    for (ada in c(FALSE, TRUE)) {
      q <- ns$place_quad(e$eng, e$theta, mod, r, 20L, ada)
      expect_lt(abs(eval_at(e$eng, e$theta, mod, r, q, 0L)$loglik - ll_direct), 1e-6)
    }
    # the compiled marginal log-likelihood with many nodes of its own table
    xF <- split(mod$X[, 1], mod$cid); names(xF) <- NULL
    dF <- split(mod$delta, mod$cid); names(dF) <- NULL
    bF <- lapply(split(seq_len(mod$N), mod$cid), function(i) t(mod$B[i, , drop = FALSE])); names(bF) <- NULL
    ll_c <- Loglikelihood(e$theta, gauss_hermite(60), dF, xF, mod$zmat, mod$m, mod$nvec, r, bF, 1L, 1L,
                          mod$lambda, mod$omega, TRUE)
    expect_equal(ll_c, ll_direct, tolerance = 1e-7)
  }
})
