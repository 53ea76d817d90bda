#' TOVALD: mixture cure models for clustered current-status data
#'
#' Each subject is seen once, at its own observation time, and only whether
#' its event had happened by then is known. A logistic model gives the
#' probability of being cured; a susceptible subject's survival comes from a
#' spline cumulative baseline hazard, a linear predictor of subject- and
#' cluster-level covariates and a normal random effect shared within a
#' cluster, integrated out by Gauss-Hermite quadrature. The parameter `r`
#' selects an odds-type family (\code{r = 1} proportional odds) or proportional
#' hazards (\code{r = 0}).
#'
#' @keywords internal
#' @useDynLib TOVALD, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
