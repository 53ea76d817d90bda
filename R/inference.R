# Inference on a fit: covariance matrices and confidence intervals.

#' @rdname tovald-methods
#' @export
vcov.tovald <- function(object, ...) object$vcov

#' @rdname tovald-methods
#' @export
confint.tovald <- function(object, parm, level = 0.95, ...) {
  cf <- object$coefficients
  if (missing(parm)) parm <- names(cf) else if (is.numeric(parm)) parm <- names(cf)[parm]
  bad <- setdiff(parm, names(cf))
  if (length(bad)) stop(sprintf("'parm': unknown parameter%s %s", if (length(bad) > 1) "s" else "",
                                paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  se <- object$se[match(parm, names(cf))]
  ci <- cbind(cf[parm] - z * se, cf[parm] + z * se)
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%"))
  ci
}
