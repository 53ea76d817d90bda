# Small fixtures shared by the tests.

# The tests run on at most 2 threads (the default of tovald.control(workers =)
# is half the processors).
options(TOVALD.threads = 2L)
# No progress bars: cli shows one after a couple of seconds, which on a slow
# machine (or under valgrind) would break the tests of calls that are
# silent; test-progress.R turns them on where it tests them.
options(TOVALD.progress = FALSE)

# Hand computation of one subject's contribution to the cluster log-likelihood
# (before the Gauss-Hermite form), full layout with p = q = 1.
subject_loglik <- function(theta, b, delta, x, z, lam, r, floor_cure = TRUE) {
  pi_ <- 1 / (exp(-theta[1] - (theta[2] * x + theta[3] * z)) + 1)
  eta <- theta[4] * x + theta[5] * z + exp(theta[6]) * b
  S <- if (r > 0) (1 + r * lam * exp(eta))^(-1 / r) else exp(-lam * exp(eta))
  S <- min(S, 0.99999999999)
  omp <- 1 - pi_
  if (floor_cure && pi_ < 1e-30) { pi_ <- 1e-30; omp <- 1 }
  P <- max(pi_ + omp * S, 1e-30)
  delta * (log(omp) + log(1 - S)) + (1 - delta) * log(P)
}

# A cluster with p = q = 1 and K = 2 spline terms.
fixture_cluster <- function() {
  list(theta = c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3)),
       x = matrix(c(0.5, -1, 2), 3, 1), z = 0.7, delta = c(1, 0, 1),
       basis = rbind(c(0.2, 0.5, 0.8), c(0.1, 0.3, 0.9)))
}

# Several clusters for the marginal functions (p = q = 1, K = 2).
fixture_clusters <- function(m = 4, seed = 1) {
  set.seed(seed)
  n <- sample(1:4, m, replace = TRUE)
  list(m = m, nvec = as.numeric(n),
       deltaF = lapply(n, function(k) rbinom(k, 1, 0.5) * 1),
       xF = lapply(n, function(k) rnorm(k)),
       zmat = matrix(rnorm(m), m, 1),
       basisF = lapply(n, function(k) rbind(runif(k), runif(k))),
       theta = c(0.2, 0.1, -0.3, 0.5, 0.4, log(0.8), log(0.5), log(0.3)))
}

# The condition of a failing call, with its console output swallowed.
error_of <- function(expr) {
  res <- NULL
  utils::capture.output(res <- tryCatch({ expr; NULL }, error = function(e) e), type = "message")
  if (is.null(res)) stop("no error was raised")
  res
}

# base with the named arguments replaced (top level only, unlike modifyList).
replace_args <- function(base, new) {
  base[names(new)] <- new
  base
}

# A slow reference in plain R for the log integrand of every cluster of a
# model at one standardised effect per cluster (b, length m): the
# subjects' log-likelihoods, log((1 - pi)(1 - S)) with an event and
# log(pi + (1 - pi) S) without, summed by cluster, plus log phi(b). Written
# from the model's definition, independently of the compiled kernel.
ref_cluster_logf <- function(theta, mod, b) {
  ix <- mod$ix
  W <- cbind(mod$X, mod$Zs)
  # the cure design (NULL in the model where it is the hazard's columns)
  Cm <- if (is.null(mod$C)) W else mod$C
  cc <- theta[ix$alpha[1]] + drop(Cm %*% theta[ix$alpha[-1]])
  pi_ <- 1 / (1 + exp(-cc))
  B <- if (is.null(mod$B)) asNamespace("TOVALD")$with_basis(mod)$B else mod$B
  H <- drop(B %*% exp(theta[ix$gamma])) * exp(drop(W %*% theta[c(ix$betax, ix$betaz)]) +
                                                exp(theta[ix$logsigma]) * b[mod$cid])
  S <- pmin(if (mod$r > 0) (1 + mod$r * H)^(-1 / mod$r) else exp(-H), 1 - 1e-11)
  l <- ifelse(mod$delta == 1, log(1 - pi_) + log(1 - S), log(pi_ + (1 - pi_) * S))
  drop(rowsum(l, mod$cid)) + stats::dnorm(b, log = TRUE)
}

# Names in the first column of a section's \describe list of the help page
# ?tovald.object (an item "\code{p}, \code{q}" names two components).
object_page_fields <- function(section) {
  db <- tools::Rd_db("TOVALD")
  rd <- db[["tovald.object.Rd"]]
  if (is.null(rd)) rd <- tools::parse_Rd(file.path("..", "..", "man", "tovald.object.Rd"))
  text <- function(e) paste(unlist(e), collapse = "")
  items <- function(e) {
    if (identical(attr(e, "Rd_tag"), "\\item") && length(e) == 2L)
      return(vapply(Filter(function(x) identical(attr(x, "Rd_tag"), "\\code"), e[[1]]), text, ""))
    if (is.list(e)) unlist(lapply(e, items)) else character(0)
  }
  sec <- Filter(function(e) identical(attr(e, "Rd_tag"), "\\section") && identical(text(e[[1]]), section), rd)
  stopifnot(length(sec) == 1L)
  items(sec[[1]][[2]])
}


# The quadrature rule and the penalised marginal log-likelihood at theta of
# a model with its r set, on one thread of the engine.
make_quad <- function(theta, mod, H, adaptive) {
  ns <- asNamespace("TOVALD")
  ns$place_quad(ns$engine_open(mod, 1L), theta, mod, mod$r, H, isTRUE(adaptive))
}
marginal_loglik <- function(theta, mod, quad) {
  ns <- asNamespace("TOVALD")
  eval_at(ns$engine_open(mod, 1L), theta, mod, mod$r, quad, 0L)$loglik
}

# The optimiser's state for fits of `mod` at r with `nodes` nodes (adaptive
# or not) and the settings of `control` (a tovald.control()), from theta;
# `...` its other fields (fixed, lambda, choose_lambda, ...).
optim_at <- function(mod, r, nodes, adaptive, control, theta = NULL, ...) {
  ns <- asNamespace("TOVALD")
  ns$optim_state(mod, r, ns$quad_rule(nodes, adaptive), ns$optim_settings(control), theta = theta, ...)
}

# The penalised marginal log-likelihood (with score and information from
# level 1 and 2) of `mod` at r and theta on engine `eng` with rule `quad`.
eval_at <- function(eng, theta, mod, r, quad, level = 0L, ...) {
  ns <- asNamespace("TOVALD")
  ns$eval_fit(ns$optim_state(mod, r, engine = eng, ...), theta, quad, level)
}

# The model of `data` as tovald() builds it before standardising (default
# knots, lambda 1), for the tests of the engine and the optimiser.
model_of <- function(formula, data, cure = "covariates", cauchy = TRUE) {
  ns <- asNamespace("TOVALD")
  dat <- ns$tovald_frame(formula, data, time = "obs_time", cluster = "id", na.action = stats::na.omit)
  basis <- ns$make_basis_spec(dat$time, knots = NULL, control = tovald.control())
  ns$build_model(dat, basis, cure = cure, lambda = 1, cauchy = cauchy)
}
