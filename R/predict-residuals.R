# Fitted probabilities of the event and residuals, per subject in the rows
# of the data.

# Probability that each subject of the fit has had the event by its own
# observation time, marginal over the random effect:
# (1 - pi_i) (1 - E_u S_i(t_i | u)), the expectation by 40-node
# Gauss-Hermite quadrature; in the data's row order (rows dropped for
# missing values left out).
event_prob <- function(object, nodes = 40L) {
  sp <- subject_parts(object)
  S <- prior_average(function(u) list(surv_susceptible(sp$H0 * exp(sp$sigma * u), object$r)), nodes)[[1]]
  p <- ((1 - sp$pi) * (1 - S))[order(object$model$ord)]
  names(p) <- rownames(object$model$frame)
  p
}

# Observed events in the data's row order.
event_obs <- function(object) {
  stats::setNames(object$model$delta[order(object$model$ord)], rownames(object$model$frame))
}

#' Fitted probabilities and residuals of a tovald fit
#'
#' `fitted()` gives, for every subject, the probability that the event had
#' happened by the subject's observation time, marginal over the random
#' effect: `(1 - pi) (1 - E S(t))`, with `pi` the cure probability and the
#' expectation of a susceptible subject's survival taken over the normal
#' random effect. `residuals()` gives the observed event indicator minus
#' that probability (`type = "response"`) or the same divided by its
#' binomial standard deviation (`"pearson"`). Both come in the row order of
#' the data; with `na.action = na.exclude` in [tovald()] the rows dropped
#' for missing values are filled with `NA`, as in [lm()].
#'
#' Subjects of one cluster share their random effect, so their residuals
#' are correlated; [plot_calibration()] groups subjects by their fitted
#' probability to compare observed and predicted proportions.
#'
#' @param object a `tovald` fit.
#' @param type `"response"` or `"pearson"`.
#' @param ... unused.
#' @return A numeric vector with one element per row of the data, named by
#'   the data's row names.
#' @importFrom stats fitted residuals
#' @seealso [plot_calibration()], which groups the fitted probabilities;
#'   [predict.tovald()] for new data; [ranef.tovald()] for the clusters'
#'   effects.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' head(fitted(fit))
#' # the fitted probabilities add up to about the number of events
#' c(sum(fitted(fit)), sum(tovald_example$event))
#' summary(residuals(fit, type = "pearson"))
#' @export
fitted.tovald <- function(object, ...) {
  pad_na(object, event_prob(object))
}

#' @rdname fitted.tovald
#' @export
residuals.tovald <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  p <- event_prob(object)
  res <- event_obs(object) - p
  if (type == "pearson") res <- res / sqrt(p * (1 - p))
  pad_na(object, res)
}
