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
#' @section Getting started:
#' The vignette, `vignette("tovald", package = "TOVALD")`, is a worked
#' analysis of the example data [tovald_example].
#' * Fitting: [tovald()], its settings [tovald.control()].
#' * Reading a fit: [summary.tovald()], [coef()][tovald-methods],
#'   [confint()][tovald-inference] (Wald, profile, bootstrap),
#'   [vcov()][tovald-inference] (model-based or robust), [anova.tovald()].
#' * Predictions: [predict.tovald()]; per subject [fitted.tovald()] and
#'   [residuals.tovald()]; per cluster [ranef.tovald()].
#' * Pictures: [plot.tovald()], [plot_ranef()], [plot_calibration()].
#' * Data: [tovald_simulate()] draws from the model.
#' * The compiled pieces of the likelihood: [tovald-likelihood],
#'   [tovald-score], [tovald-estep], [tovald-mstep], [tovald-penalty].
#' * The conventions of lme4 and broom: [fixef()][tovald-mixed],
#'   [VarCorr()][tovald-mixed], [sigma()][tovald-mixed],
#'   [simulate()][tovald-mixed], [drop1()][drop1.tovald()],
#'   [tidy()][tovald-tidy]; emmeans for either part: [tovald-emmeans].
#'
#' @section Options:
#' * `TOVALD.progress`: `FALSE` silences the progress bars of the long calls
#'   (fits that take more than a few seconds, the bootstrap,
#'   [drop1()][drop1.tovald()] and the others that do long work); see
#'   [tovald.control()].
#' * `TOVALD.max_bytes`: the largest working memory, in bytes, that
#'   [predict()][predict.tovald()] may use (by default half of what the
#'   system reports available); a larger prediction is refused with its
#'   size before it is computed.
#'
#' @references
#' Farewell, V. T. (1982). The use of mixture models for the analysis of
#' survival data with long-term survivors. *Biometrics*, 38, 1041--1046.
#'
#' Sun, J. (2006). *The Statistical Analysis of Interval-censored Failure
#' Time Data*. New York: Springer.
#'
#' The other references of the model are on the help page of [tovald()].
#' @seealso [tovald()] to fit the model, [tovald.control()] for its
#'   settings, [tovald.object] for what a fit holds, [tovald_simulate()] for
#'   data from the model; `vignette("tovald", package = "TOVALD")` for a
#'   worked analysis.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' fit
#' @useDynLib TOVALD, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom TOVALDengine kernel_eval kernel_modes kernel_logf kernel_threads kernel_chunks
"_PACKAGE"
