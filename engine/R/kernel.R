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
#'   offsets of the clusters, from 0 to N; subjects ordered by cluster).
#'   Matrices are double.
#' @param idx a list of 1-based integer positions in `theta`: `cure0` (the
#'   cure intercept), `cure` (nc), `hazard` (nh), `logsigma` and `spline` (K).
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
#' @param threads number of threads.
#' @return `kernel_eval()`: a list with `ll`, `score`, `hess` (Hessian of the
#'   log-likelihood), `hess_complete` (its posterior-weighted complete-data
#'   part), `clusters`, `cluster_ll`, `nodes`, `weights` (NULL where not
#'   asked for). `kernel_modes()`: each cluster's posterior mode `mu`, scale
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
#' @name kernel
#' @useDynLib TOVALDengine, .registration = TRUE, .fixes = "C_"
NULL

#' @rdname kernel
#' @export
kernel_eval <- function(theta, r, data, idx, rule, level = 0L, clusters = FALSE, cluster_ll = FALSE,
                        posterior = FALSE, threads = 1L) {
  .Call(C_tovald_engine_eval, as.double(theta), as.double(r), data, idx, rule,
        list(level = as.integer(level), clusters = clusters, cluster_ll = cluster_ll,
             posterior = posterior, threads = as.integer(threads)))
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
