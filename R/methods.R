# S3 methods of class "tovald".

block_index <- function(object) {
  ix <- object$model$ix
  list(cure = ix$alpha, hazard = c(ix$betax, ix$betaz), sigma = ix$logsigma, spline = ix$gamma)
}

#' Methods for tovald fits
#'
#' `coef()` returns all parameters (cure block, hazard block, `log(sigma)`,
#' log spline coefficients), `vcov()` their covariance matrix (inverse of the
#' observed information of the penalised marginal log-likelihood),
#' `logLik()` the marginal log-likelihood at the estimates without the
#' penalty terms (with `df`, the number of parameters, and `nobs`, the
#' number of subjects, so that [AIC()] and [BIC()] work), `nobs()` the number
#' of subjects, `confint()` Wald intervals.
#'
#' @param object,x a `tovald` fit.
#' @param parm parameters (names or indices) for `confint()`; all by default.
#' @param level confidence level.
#' @param digits number of significant digits to print.
#' @param ... unused.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' confint(fit, c("hazard:x1", "log(sigma)"))
#' logLik(fit); AIC(fit); nobs(fit)
#' @name tovald-methods
#' @importFrom stats coef vcov logLik nobs confint predict
#' @importFrom graphics plot
NULL

#' @rdname tovald-methods
#' @export
coef.tovald <- function(object, ...) object$coefficients

#' @rdname tovald-methods
#' @export
logLik.tovald <- function(object, ...) {
  structure(object$loglik_unpenalised, df = length(object$coefficients), nobs = object$n,
            penalised = object$loglik, class = "logLik")
}

#' @rdname tovald-methods
#' @export
nobs.tovald <- function(object, ...) object$n

#' @rdname tovald-methods
#' @export
print.tovald <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixture cure model for clustered current-status data\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d subjects in %d clusters, %d events; r = %g (%s); cure model: %s\n",
              x$n, x$m, x$events, x$r, if (x$r == 0) "proportional hazards" else "odds-type",
              x$cure))
  b <- block_index(x)
  cf <- x$coefficients
  cat("\nCure (logit of the cure probability):\n")
  print(round(cf[b$cure], digits))
  cat("\nHazard (log hazard ratio, susceptibles):\n")
  print(round(cf[b$hazard], digits))
  cat(sprintf("\nRandom-effect sd: %s\n", format(exp(cf[b$sigma]), digits = digits)))
  cat(sprintf("Marginal log-likelihood: %s (penalised: %s); %s after %d iterations\n",
              format(x$loglik_unpenalised, digits = digits + 3), format(x$loglik, digits = digits + 3),
              if (x$converged) "converged" else "NOT converged", sum(x$iterations)))
  cat(sprintf("Quadrature: %d %s nodes, change of the log-likelihood at %d nodes %.2g\n",
              x$nodes, if (x$adaptive) "adaptive" else "Gauss-Hermite", 2L * x$nodes, x$quad_check))
  invisible(x)
}

#' Summary of a tovald fit
#'
#' Coefficient tables (estimate, standard error, z value and p value) of the
#' cure part, the hazard part and the random-effect scale, with the number of
#' iterations, the log-likelihood, the largest element of the marginal score
#' at the estimates and the quadrature check.
#'
#' @param object a `tovald` fit.
#' @param x a `summary.tovald` object.
#' @param digits number of significant digits.
#' @param signif.stars logical: show significance stars.
#' @param ... passed to [printCoefmat()].
#' @return An object of class `summary.tovald`.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' summary(fit)
#' summary(fit)$hazard
#' @export
summary.tovald <- function(object, ...) {
  b <- block_index(object)
  cf <- object$coefficients
  se <- object$se
  tab <- function(i) {
    z <- cf[i] / se[i]
    cbind(Estimate = cf[i], `Std. Error` = se[i], `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  sig <- tab(b$sigma)
  sg <- exp(cf[b$sigma])
  structure(list(call = object$call, cure = tab(b$cure), hazard = tab(b$hazard), logsigma = sig,
                 sigma = c(estimate = unname(sg), se = unname(sg * se[b$sigma])),
                 n = object$n, m = object$m, events = object$events, r = object$r,
                 cure_model = object$cure, loglik = object$loglik_unpenalised,
                 loglik_pen = object$loglik, aic = stats::AIC(object), iterations = object$iterations,
                 converged = object$converged, score_max = max(abs(object$score)),
                 quad_check = object$quad_check, nodes = object$nodes, adaptive = object$adaptive,
                 K = object$K, lambda = object$lambda, profile = object$profile),
            class = "summary.tovald")
}

#' @rdname summary.tovald
#' @export
print.summary.tovald <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  cat("Mixture cure model for clustered current-status data\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d subjects in %d clusters, %d events; r = %g; cure model: %s\n",
              x$n, x$m, x$events, x$r, x$cure_model))
  cat("\nCure part (logit of the cure probability):\n")
  stats::printCoefmat(x$cure, digits = digits, signif.stars = signif.stars, ...)
  cat("\nHazard part (susceptibles; log hazard ratio for r = 0):\n")
  stats::printCoefmat(x$hazard, digits = digits, signif.stars = signif.stars, ...)
  cat("\nRandom effect:\n")
  stats::printCoefmat(x$logsigma, digits = digits, signif.stars = FALSE, P.values = FALSE,
                      has.Pvalue = TRUE, ...)
  cat(sprintf("sigma = %s (SE %s)\n", format(x$sigma[1], digits = digits), format(x$sigma[2], digits = digits)))
  cat(sprintf("\nBaseline: %d integrated-spline terms, smoothing lambda = %g\n", x$K, x$lambda))
  cat(sprintf("Marginal log-likelihood %s (penalised %s), AIC %s\n",
              format(x$loglik, digits = digits + 4), format(x$loglik_pen, digits = digits + 4),
              format(x$aic, digits = digits + 4)))
  cat(sprintf("%s: %d EM + %d quasi-Newton iterations; max |score| at the estimates %.2g\n",
              if (x$converged) "Converged" else "NOT converged", x$iterations[1], x$iterations[2], x$score_max))
  cat(sprintf("Quadrature: %d %s nodes; change of the log-likelihood at %d nodes %.2g\n",
              x$nodes, if (x$adaptive) "adaptive" else "Gauss-Hermite", 2L * x$nodes, x$quad_check))
  if (!is.null(x$profile)) {
    cat("\nProfile over r:\n")
    print(x$profile, row.names = FALSE, digits = digits + 3)
  }
  invisible(x)
}
