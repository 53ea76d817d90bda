# The covariance matrix of a fit: model-based or the cluster sandwich.

#' @rdname tovald-inference
#' @export
vcov.tovald <- function(object, type = c("model", "robust"), condition.r = FALSE, ...) {
  type <- match.arg(type)
  V0 <- if (!is.null(object$vcov_given_r)) object$vcov_given_r else object$vcov
  V <- if (type == "model") {
    if (isTRUE(condition.r)) V0 else object$vcov
  } else robust_vcov(V0, robust_cross(object))
  V <- expand_vcov(object, V)
  # spline coefficients held for the covariance have no standard error of
  # their own (the fit keeps the covariance conditional on them, for the
  # delta method of predictions)
  h <- intersect(object$held, rownames(V))
  V[h, ] <- NA_real_
  V[, h] <- NA_real_
  V
}

# Cluster sandwich: V (sum_j s_j s_j') V from the cross-product of the
# clusters' scores.
robust_vcov <- function(V, SS) {
  if (anyNA(V)) return(V)
  out <- V %*% SS %*% V
  out <- (out + t(out)) / 2
  dimnames(out) <- dimnames(V)
  out
}

# The per-cluster scores of the robust (sandwich) covariance, with a
# warning when there are too few clusters for it: the scores of m clusters
# sum to about 0 at the estimates, so their cross-product has rank at most
# m - 1, and with fewer than the parameters the sandwich is singular.
# (For data on shards the nodes formed the cross-product.)
robust_cross <- function(object) {
  SS <- object$score_cross
  if (is.null(SS)) SS <- crossprod(object$score_clusters)
  m <- object$model$m
  np <- ncol(SS)
  if (m - 1L < np)
    warning(sprintf("tovald: the robust covariance rests on %s for %d parameters: it is singular (rank at most %d) and its standard errors are not reliable; use the model-based vcov(fit) or more clusters",
                    n_of(m, "cluster"), np, m - 1L), call. = FALSE)
  SS
}

# The correlation of the cure and the hazard coefficient of every covariate
# that has both (model-based covariance), named by the covariate; NA where
# the covariance is not available.
cure_hazard_cor <- function(object) {
  V <- vcov(object)
  w <- sub("^hazard:", "", grep("^hazard:", rownames(V), value = TRUE))
  w <- w[paste0("cure:", w) %in% rownames(V)]
  # a parameter held at a value has no correlation with any other
  w <- setdiff(w, sub("^(cure|hazard):", "", names(object$fixed)))
  vapply(w, function(v) {
    i <- c(paste0("cure:", v), paste0("hazard:", v))
    if (anyNA(V[i, i]) || any(diag(V[i, i]) <= 0)) NA_real_ else stats::cov2cor(V[i, i])[1, 2]
  }, 0)
}
