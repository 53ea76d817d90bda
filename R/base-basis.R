# Spline basis of the cumulative baseline hazard and its smoothing matrix.

# Default interior knots: the first at the smallest observation time, the
# others at equally spaced quantiles of the times. Before the first knot
# every baseline of the basis rises as t^2 (a hazard of 0 at time 0, see
# spline_basis()); with that knot at the smallest time the stiff piece
# holds no observation, and the baseline's shape is free wherever there
# are data. (With the first knot at a quantile, an early steep rise of the
# hazard that t^2 cannot follow is taken up by a larger sigma.)
default_knots <- function(time, nknots) {
  if (nknots < 1L) return(numeric(0))
  u <- unique(sort(time))
  k <- unname(stats::quantile(u, probs = (seq_len(nknots) - 1L) / nknots, type = 7))
  unique(k)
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
  if (!is.double(t)) t <- as.double(t)
  TOVALDengine::kernel_ispline(t, basis_spec$knots, basis_spec$boundary, basis_spec$degree,
                               isTRUE(basis_spec$intercept), threads)
}

# Matrix of the difference penalty of order `order` on the K log spline
# coefficients: omega = D'D, so that g' omega g = sum(diff(g, differences = order)^2).
difference_penalty <- function(K, order = 2L) {
  order <- min(order, K - 1L)
  if (order < 1L) return(matrix(0, K, K))
  D <- diff(diag(K), differences = order)
  crossprod(D)
}
