# Spline basis of the cumulative baseline hazard and its smoothing matrix.

# Default interior knots: the first at the smallest observation time, the
# others at equally spaced quantiles of the times. Before the first knot
# every baseline of the basis rises as t^2 (a hazard of 0 at time 0, see
# spline_basis()); with that knot at the smallest time the stiff piece
# holds no observation, and the baseline's shape is free wherever there
# are data. (With the first knot at a quantile, an early steep rise of the
# hazard that t^2 cannot follow is taken up by a larger sigma.)
# `distinct`, the distinct times sorted where they are at hand.
default_knots <- function(time, nknots, threads = 1L, distinct = NULL) {
  if (nknots < 1L) return(numeric(0))
  u <- if (is.null(distinct)) time_table(time, threads = threads)$time else distinct
  unique(sorted_quantile(u, (seq_len(nknots) - 1L) / nknots))
}

# stats::quantile(x, probs, type = 7, names = FALSE) of x sorted without
# missing values (probs in 0 to 1), without sorting x again: the same
# interpolation between the order statistics.
sorted_quantile <- function(x, probs) {
  index <- type7_index(length(x), probs)
  type7_between(index, x[floor(index)], x[ceiling(index)])
}

# The positions of the type-7 quantiles at `probs` among n sorted values
# (fractional where they fall between two).
type7_index <- function(n, probs) 1 + max(n - 1, 0) * probs

# The type-7 quantiles at positions `index` from the sorted values at
# floor(index) (`lo`) and ceiling(index) (`hi`): linear between the two.
type7_between <- function(index, lo, hi) {
  h <- index - floor(index)
  i <- which(index > floor(index) & hi != lo)
  lo[i] <- (1 - h[i]) * lo[i] + h[i] * hi[i]
  lo
}

# Integrated-spline basis at times t (one row per time, one column per
# spline term). The lower boundary knot is 0, where the cumulative hazard is
# 0, so every positive time has at least one positive basis value. Times
# beyond the upper boundary are held at it (the basis is 1 there). The
# first term, whose M-spline is positive at 0, is kept only with
# `intercept` (tovald.control(hazard0 = "free")): without it every
# combination rises as t^2 from 0, a baseline hazard of 0 at time 0.
# Computed by the engine (TOVALDengine::kernel_ispline(), on `threads`).
spline_basis <- function(t, basis_spec, threads = 1L) {
  tail <- basis_spec$tail
  beyond <- if (!is.null(tail)) t >= tail
  if (!is.double(t)) t <- as.double(t)
  B <- TOVALDengine::kernel_ispline(t, basis_spec$knots, basis_spec$boundary, basis_spec$degree,
                                    isTRUE(basis_spec$intercept), threads)
  if (any(beyond)) B[beyond, ] <- B[beyond, , drop = FALSE] * TAIL_FACTOR
  B
}

# The zero-tail constraint (tovald.control(tail = "zero")): from the time
# `tail` of the basis on, the cumulative baseline hazard is TAIL_FACTOR
# times its value there, so that the susceptibles' survival is 0 there for
# r = 0 and at most (r * 1e40)^(-1/r) (below 1e-2 for every r up to 20)
# otherwise, whatever the covariates and the random effect: a subject seen
# from then on without the event is cured. Its derivatives in the log spline
# coefficients are those at `tail`.
TAIL_FACTOR <- 1e40

# Start of the zero tail: the time from which the nonparametric estimate
# of the probability of the event by t (the isotonic estimate, see
# current_status_npmle(), rows counted by their frequency weights) is
# flat, the first time of its last level set;
# NULL when it is flat from the first time on (the data then show no rise).
# `last`, npmle_last_block() of the subjects where it is at hand.
npmle_flat_from <- function(time, event, weight = NULL, threads = 1L, last = NULL) {
  t0 <- (if (is.null(last)) npmle_last_block(time, event, weight, threads = threads) else last)$time
  if (t0 <= min(time)) NULL else t0
}

# Matrix of the difference penalty of order `order` on the K log spline
# coefficients: omega = D'D, so that g' omega g = sum(diff(g, differences = order)^2).
difference_penalty <- function(K, order = 2L) {
  order <- min(order, K - 1L)
  if (order < 1L) return(matrix(0, K, K))
  D <- diff(diag(K), differences = order)
  crossprod(D)
}

# log(B %*% exp(g)) of a spline basis B and log coefficients g, by rows,
# exact where exp(g) under- or overflows (log coefficients far from 0, which
# take up the centring of covariates far from 0); -Inf where the sum is 0.
log_basis_sum <- function(B, g) {
  top <- max(g)
  log(drop(B %*% exp(g - top))) + top
}
