#' The evaluation kernel of TOVALD
#'
#' Low-level entry points of the compiled kernel that fits of the TOVALD
#' package run on. They take the stacked data of whole clusters and the
#' parameters, and return sums over the clusters; TOVALD's own functions
#' call them, users need not.
#'
#' @param theta the parameter vector.
#' @param r the transformation parameter (positive: the odds-type family,
#'   otherwise proportional hazards).
#' @param data a list: `xc` (N x nc cure covariates, the intercept implied),
#'   `xh` (N x nh hazard covariates; either may be a list of matrices with
#'   N rows, their columns side by side), `basis` (N x K spline basis at the
#'   observation times), `delta` (N event indicators) and `start` (integer
#'   offsets of the clusters, from 0 to N; subjects ordered by cluster);
#'   optionally `weight` (N positive frequency weights: each subject's
#'   log-likelihood term counts that many times within its cluster's
#'   integrand), `offset_cure` and `offset_hazard` (N offsets of the cure
#'   and hazard linear predictors); absent or NULL for weights 1 and no
#'   offsets. Matrices are double.
#' @param idx a list of 1-based integer positions in `theta`: `cure0` (the
#'   cure intercept; `integer(0)` for a model without a cure fraction, whose
#'   cure probability is 0, with `nc = 0`), `cure` (nc), `hazard` (nh), `logsigma` and `spline` (K).
#' @param rule the quadrature rule: `H`, `adaptive`, `node` and `log_weight`
#'   (the common nodes with their log weights, the normal density included;
#'   for an adaptive rule the Gauss-Hermite nodes and log weights for the
#'   weight function `exp(-x^2)`), and for an adaptive rule `mu`, `s`, `lo`,
#'   `hi` (one per cluster), `panel_n` (4 integers adding up to H),
#'   `gl_node`, `gl_log_weight` (the panels' Gauss-Legendre tables on the
#'   interval from -1 to 1, one after the other).
#' @param level 0 the log-likelihood, 1 with its score, 2 with the observed
#'   information.
#' @param clusters,cluster_ll,posterior also return the per-cluster scores,
#'   the per-cluster log-integrals, the nodes and posterior node weights.
#' @param cross also return the cross-product of the per-cluster scores (the
#'   sum over the clusters of the outer products of their scores, P x P),
#'   formed without them (with `level` >= 1).
#' @param threads number of threads.
#' @return `kernel_eval()`: a list with `ll`, `score`, `hess` (Hessian of the
#'   log-likelihood), `hess_complete` (its posterior-weighted complete-data
#'   part), `clusters`, `cluster_ll`, `nodes`, `weights`, `cross` (NULL where
#'   not asked for). `kernel_modes()`: each cluster's posterior mode `mu`, scale
#'   `s` and range `lo`, `hi`. `kernel_logf()`: each cluster's log integrand
#'   at its `b`. `kernel_threads()`: the number of processors.
#'   `kernel_chunks()`: the boundaries (0-based cluster offsets) of the
#'   chunks of whole clusters that the threads share, made from the cluster
#'   sizes alone; their sums are added in this order. `kernel_moments()`:
#'   for the columns of `x`, `n` (rows), `mean`, `min`, `max`, `binary`
#'   (holding only 0 and 1), `nonfinite` (number of values that are not
#'   finite; their column's mean and cross-products are then not finite)
#'   and `cross`, the cross-products of the centred columns; sums over
#'   fixed blocks of rows added in block order, whatever the threads.
#'   `kernel_ispline()`: the I-spline basis (integrals of the M-splines of
#'   degree `degree`) at the times `x` held within `boundary`, one row per
#'   time (a row of `NA` for an `NA` time), without its first column unless
#'   `intercept`.
#' @examples
#' # two clusters (3 and 2 subjects): one cure and one hazard covariate and
#' # two spline terms of the cumulative baseline hazard at the observation times
#' data <- list(xc = matrix(c(0.3, -1, 0.5, 1.2, 0), 5, 1),
#'              xh = matrix(c(1, 0, -0.5, 0.4, 2), 5, 1),
#'              basis = cbind(c(0.2, 0.5, 0.9, 0.3, 1), c(0, 0.1, 0.6, 0.05, 1)),
#'              delta = c(0, 1, 1, 0, 1), start = c(0L, 3L, 5L))
#' idx <- list(cure0 = 1L, cure = 2L, hazard = 3L, logsigma = 4L, spline = 5:6)
#' theta <- c(-0.2, 0.4, 0.7, log(0.8), -0.3, 0.5)
#' # a 20-node Gauss-Hermite rule for the standardised effect (Golub-Welsch),
#' # the normal density in its log weights
#' J <- matrix(0, 20, 20)
#' J[cbind(1:19, 2:20)] <- J[cbind(2:20, 1:19)] <- sqrt(1:19 / 2)
#' e <- eigen(J, symmetric = TRUE)
#' rule <- list(H = 20L, adaptive = FALSE, node = e$values,
#'              log_weight = log(sqrt(pi) * e$vectors[1, ]^2) + e$values^2 / 2 - 0.5 * log(2 * pi))
#' fit <- kernel_eval(theta, r = 0, data, idx, rule, level = 1L, cluster_ll = TRUE)
#' fit$ll          # the marginal log-likelihood
#' fit$score       # its gradient in theta
#' fit$cluster_ll  # each cluster's log-integral
#' kernel_chunks(data)
#' kernel_modes(theta, 0, data, idx)$mu
#' kernel_moments(data$xc)$mean
#' kernel_ispline(c(0.5, 1, 2), knots = 1, boundary = c(0, 3), degree = 2)
#' @name kernel
#' @useDynLib TOVALDengine, .registration = TRUE, .fixes = "C_"
NULL

#' @rdname kernel
#' @export
kernel_eval <- function(theta, r, data, idx, rule, level = 0L, clusters = FALSE, cluster_ll = FALSE,
                        posterior = FALSE, threads = 1L, cross = FALSE) {
  .Call(C_tovald_engine_eval, as.double(theta), as.double(r), data, idx, rule,
        list(level = as.integer(level), clusters = clusters, cluster_ll = cluster_ll,
             posterior = posterior, threads = as.integer(threads), cross = cross))
}

#' @rdname kernel
#' @export
#' @param warm NULL, or a start for every cluster's mode.
kernel_modes <- function(theta, r, data, idx, warm = NULL, threads = 1L)
  .Call(C_tovald_engine_modes, as.double(theta), as.double(r), data, idx,
        if (is.null(warm)) NULL else as.double(warm), as.integer(threads))

#' @rdname kernel
#' @export
#' @param b one effect per cluster.
kernel_logf <- function(theta, r, data, idx, b, threads = 1L)
  .Call(C_tovald_engine_logf, as.double(theta), as.double(r), data, idx, as.double(b), as.integer(threads))

#' @rdname kernel
#' @export
kernel_threads <- function() .Call(C_tovald_engine_threads)

#' @rdname kernel
#' @export
kernel_chunks <- function(data) .Call(C_tovald_engine_chunks, data)

#' @rdname kernel
#' @export
#' @param x a double matrix, or a list of double matrices with the same
#'   number of rows (their columns side by side).
kernel_moments <- function(x, threads = 1L) .Call(C_tovald_engine_moments, x, as.integer(threads))

#' @rdname kernel
#' @export
#' @param knots,boundary interior knots (increasing, strictly inside
#'   `boundary`) and the two boundary knots.
#' @param degree,intercept degree of the M-splines; whether the first
#'   column is kept.
kernel_ispline <- function(x, knots, boundary, degree, intercept = FALSE, threads = 1L)
  .Call(C_tovald_engine_ispline, x, as.double(knots), as.double(boundary), as.integer(degree),
        as.logical(intercept), as.integer(threads))

#' @rdname kernel
#' @export
#' @param event,weight `NULL`, or double vectors as long as `x`: the event
#'   indicators and frequency weights of the subjects observed at times `x`.
#' @return `kernel_times()`: a list of the distinct times of `x` (finite),
#'   sorted (`time`), and with `event`, for each of them, the sums of the
#'   weights (1 without them, `n`) and of the weighted events (`events`)
#'   of the subjects observed then or later, added from the last subject in
#'   the order of `order(x)` backwards as `rev(cumsum(rev(w)))` adds them,
#'   and `ends`, the last time of an event 0 and the first of an event 1
#'   (`-Inf` and `Inf` without one).
kernel_times <- function(x, event = NULL, weight = NULL, threads = 1L)
  .Call(C_tovald_engine_times, x, event, weight, as.integer(threads))

#' @rdname kernel
#' @export
#' @return `kernel_runs()`: for an integer or double vector `x` that is
#'   non-decreasing without missing values, the first position of each run
#'   of equal values (`first`) and the run of every element (`index`), both
#'   1-based; `NULL` for any other such vector.
kernel_runs <- function(x) .Call(C_tovald_engine_runs, x)

#' @rdname kernel
#' @export
#' @param g,m the group (1 to `m`) of every element of `x`.
#' @return `kernel_varies()`: the position of the first element of `x` (a
#'   logical, integer or double vector) that differs from the first element
#'   of its group, missing values equal to each other only; 0 for none.
kernel_varies <- function(x, g, m) .Call(C_tovald_engine_varies, x, g, as.integer(m))

#' @rdname kernel
#' @export
#' @param centre,scale one number per column of `x`.
#' @return `kernel_scale()`: the double matrix `x` with the columns whose
#'   centre is not 0 or whose scale is not 1 replaced by `(x - centre) /
#'   scale`, with the dimensions and dimnames of `x`.
kernel_scale <- function(x, centre, scale, threads = 1L)
  .Call(C_tovald_engine_scale, x, as.double(centre), as.double(scale), as.integer(threads))

#' @rdname kernel
#' @export
#' @param columns 1-based columns of `x`.
#' @return `kernel_take()`: those columns of the double matrix `x`, a new
#'   matrix without dimnames (one copy, where a subset in R would carry, and
#'   copy, the row names).
kernel_take <- function(x, columns) .Call(C_tovald_engine_take, x, as.integer(columns))

#' @rdname kernel
#' @export
#' @param s,map double matrices, `map` with as many rows as `s` has columns.
#' @return `kernel_map_rows()`: the rows of `s` mapped by `map` (`s %*% map`,
#'   without dimnames), each element the sum of the terms of the nonzero
#'   elements of its column of `map` alone, added in their order from 0 as a
#'   matrix-vector product of those columns of `s` adds them: a value of `s`
#'   that is not finite reaches only the elements whose column uses it.
kernel_map_rows <- function(s, map, threads = 1L)
  .Call(C_tovald_engine_map_rows, s, map, as.integer(threads))

#' @rdname kernel
#' @export
#' @return `kernel_bind()`: the double vectors of the list `x`, all of
#'   one length, side by side as the columns of a matrix without dimnames
#'   (`do.call(cbind, x)`, written in blocks of rows on the threads).
kernel_bind <- function(x, threads = 1L) .Call(C_tovald_engine_bind, x, as.integer(threads))
