# Coefficients given by name (in any order) or in the order of `nm`.
by_name <- function(v, nm, what) {
  if (is.null(names(v))) return(stats::setNames(v, nm))
  if (!setequal(names(v), nm) || anyDuplicated(names(v)))
    stop(sprintf("'%s' has names %s; name its elements %s (or give them unnamed, in that order)", what,
                 paste0("'", names(v), "'", collapse = ", "), paste0("'", nm, "'", collapse = ", ")),
         call. = FALSE)
  v[nm]
}

#' Simulate clustered current-status data with a cure fraction
#'
#' Draws data from the mixture cure model that [tovald()] fits. Each cluster
#' gets a normal random effect `sigma * u`, `u ~ N(0, 1)`; each subject is
#' cured with probability `plogis(a0 + x'a_x + z'a_z)`; a susceptible subject
#' has survival `S(t) = exp(-Lambda0(t) exp(eta))` (\code{r = 0}) or
#' `(1 + r Lambda0(t) exp(eta))^(-1/r)` (\code{r > 0}), with
#' `eta = x'b_x + z'b_z + sigma * u`, at its single observation time `t`; the
#' event indicator records whether the event had happened by then.
#'
#' Subject covariates are `x1 ~ N(0, 1)` and `x2 ~ Bernoulli(0.5)`, cluster
#' covariates `z1 ~ N(0, 1)` and `z2 ~ Bernoulli(0.5)` (as many of each as
#' the coefficient vectors ask for, up to two). Observation times are
#' uniform on `obs_range`.
#'
#' @param m number of clusters.
#' @param sizes cluster sizes: a single number (all clusters that size), a
#'   vector of length `m`, or a range `c(lo, hi)` given as `lo:hi` from which
#'   sizes are drawn uniformly (any vector of length other than 1 and `m`).
#' @param r transformation parameter, \code{r >= 0} (0 proportional hazards, 1
#'   proportional odds).
#' @param sigma standard deviation of the cluster random effect.
#' @param cure coefficients of the cure model: intercept, then the subject
#'   covariates, then the cluster covariates (named or in that order).
#' @param hazard coefficients of the survival linear predictor: subject
#'   covariates, then cluster covariates.
#' @param p,q numbers of subject and cluster covariates (1 or 2 each).
#' @param baseline cumulative baseline hazard, a function of time.
#' @param obs_range range `c(lo, hi)` of the uniform observation times, `0 <= lo < hi`.
#' @param seed optional seed for the random number generator.
#' @return A data frame with columns `id` (cluster), `obs_time`, `event`
#'   (0/1), the subject covariates `x1`, ... and the cluster covariates
#'   `z1`, ...; the true parameters are in attribute `"truth"` and the latent
#'   cure indicators in attribute `"cured"`.
#' @inherit tovald references
#' @seealso [tovald()], which fits the model; [tovald_example], a data set
#'   made by this function.
#' @examples
#' d <- tovald_simulate(m = 50, sizes = 2:8, r = 0, seed = 1)
#' head(d)
#' attr(d, "truth")
#' @export
tovald_simulate <- function(m = 200, sizes = 2:8, r = 0, sigma = 0.7, p = 2, q = 2,
                            cure = c(-0.4, 0.5, -0.5, 0.4, 0.3)[seq_len(1 + p + q)],
                            hazard = c(0.5, -0.5, -0.4, 0.4)[c(seq_len(p), 2 + seq_len(q))],
                            baseline = function(t) 0.3 * t^1.5,
                            obs_range = c(0.1, 5), seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  check_simulate_args(m, sizes, r, sigma, p, q, cure, hazard, baseline, obs_range)
  nm_w <- c(c("x1", "x2")[seq_len(p)], c("z1", "z2")[seq_len(q)])
  cure <- by_name(cure, c("(Intercept)", nm_w), "cure")
  hazard <- by_name(hazard, nm_w, "hazard")
  n <- if (length(sizes) == 1L) rep(sizes, m) else if (length(sizes) == m) sizes else
    sizes[sample.int(length(sizes), m, replace = TRUE)]
  n <- as.integer(n)
  N <- sum(n)
  id <- rep(seq_len(m), n)
  X <- cbind(x1 = stats::rnorm(N), x2 = stats::rbinom(N, 1, 0.5))[, seq_len(p), drop = FALSE]
  Zc <- cbind(z1 = stats::rnorm(m), z2 = stats::rbinom(m, 1, 0.5))[, seq_len(q), drop = FALSE]
  Z <- Zc[id, , drop = FALSE]
  W <- cbind(X, Z)
  u <- stats::rnorm(m)
  pi_ <- cure_prob(drop(cure[1] + W %*% cure[-1]))
  cured <- stats::runif(N) < pi_
  eta <- drop(W %*% hazard) + sigma * u[id]
  tt <- stats::runif(N, obs_range[1], obs_range[2])
  L0 <- check_baseline(baseline, tt, obs_range)
  S <- surv_susceptible(L0 * exp(eta), r)
  event <- as.integer(!cured & stats::runif(N) > S)
  out <- data.frame(id = id, obs_time = tt, event = event, X, Z)
  # the default baseline was made in this call's frame: kept there, it
  # would carry the frame's designs into every copy of the data
  if (identical(environment(baseline), environment())) environment(baseline) <- baseenv()
  attr(out, "truth") <- list(cure = stats::setNames(cure, c("(Intercept)", nm_w)),
                             hazard = stats::setNames(hazard, nm_w),
                             sigma = sigma, r = r, baseline = baseline)
  attr(out, "cured") <- cured
  out
}

# The arguments of tovald_simulate() other than the baseline's values.
check_simulate_args <- function(m, sizes, r, sigma, p, q, cure, hazard, baseline, obs_range) {
  chk_count <- function(v, nm, lo = 1) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < lo || v != round(v))
      stop(sprintf("'%s' must be a whole number >= %d", nm, lo), call. = FALSE)
  }
  chk_count(m, "m")
  if (!is.numeric(p) || length(p) != 1L || !(p %in% 1:2)) stop("'p' must be 1 or 2", call. = FALSE)
  if (!is.numeric(q) || length(q) != 1L || !(q %in% 1:2)) stop("'q' must be 1 or 2", call. = FALSE)
  if (!is.numeric(r) || length(r) != 1L || !is.finite(r) || r < 0)
    stop("'r' must be a single number >= 0", call. = FALSE)
  if (!is.numeric(sigma) || length(sigma) != 1L || !is.finite(sigma) || sigma < 0)
    stop("'sigma' must be a single number >= 0", call. = FALSE)
  if (!is.numeric(cure) || any(!is.finite(cure)) || length(cure) != 1 + p + q)
    stop(sprintf("'cure' must hold 1 + p + q = %d finite numbers", 1 + p + q), call. = FALSE)
  if (!is.numeric(hazard) || any(!is.finite(hazard)) || length(hazard) != p + q)
    stop(sprintf("'hazard' must hold p + q = %d finite numbers", p + q), call. = FALSE)
  if (!is.numeric(sizes) || !length(sizes) || any(!is.finite(sizes)) || any(sizes < 1) ||
      any(sizes != round(sizes)))
    stop("'sizes' must hold one or more whole numbers >= 1", call. = FALSE)
  if (!is.numeric(obs_range) || length(obs_range) != 2L || any(!is.finite(obs_range)) ||
      obs_range[1] < 0 || obs_range[2] <= obs_range[1])
    stop("'obs_range' must be c(lo, hi) with 0 <= lo < hi (the range of the observation times)",
         call. = FALSE)
  if (!is.function(baseline))
    stop("'baseline' must be a function of time giving the cumulative baseline hazard, e.g. function(t) 0.3 * t^1.5",
         call. = FALSE)
}

# The cumulative baseline hazard at the observation times `tt`, checked to be
# one: finite, 0 at time 0 and non-decreasing over the range of times.
check_baseline <- function(baseline, tt, obs_range) {
  L0 <- baseline(tt)
  if (!is.numeric(L0) || length(L0) != length(tt) || any(!is.finite(L0)) || any(L0 < 0))
    stop("'baseline' must return one finite cumulative hazard >= 0 for every time it is given", call. = FALSE)
  grid <- seq(0, obs_range[2], length.out = 201L)
  Lg <- baseline(grid)
  if (!is.numeric(Lg) || length(Lg) != length(grid) || any(!is.finite(Lg)) || abs(Lg[1]) > 1e-10 ||
      any(diff(Lg) < -1e-10 * max(1, abs(Lg))))
    stop(sprintf("'baseline' must be a cumulative hazard: 0 at time 0 and non-decreasing over [0, %g] (e.g. function(t) 0.3 * t^1.5)",
                 obs_range[2]), call. = FALSE)
  L0
}
