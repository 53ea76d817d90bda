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
#' @name tovald-methods
#' @importFrom stats coef vcov logLik nobs confint predict
#' @importFrom graphics plot
NULL

#' @rdname tovald-methods
#' @export
coef.tovald <- function(object, ...) object$coefficients

#' @rdname tovald-methods
#' @export
vcov.tovald <- function(object, ...) object$vcov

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

# Design rows of new data: subject and cluster covariates.
new_design <- function(object, newdata) {
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  tS <- object$terms_subj; tC <- stats::delete.response(object$terms_clus)
  need <- unique(c(all.vars(tS), all.vars(tC)))
  miss <- setdiff(need, names(newdata))
  if (length(miss))
    stop(sprintf("'newdata' lacks column%s %s", if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  xl <- object$xlev
  mfS <- stats::model.frame(tS, newdata, xlev = xl[intersect(names(xl), all.vars(tS))], na.action = stats::na.pass)
  mfC <- stats::model.frame(tC, newdata, xlev = xl[intersect(names(xl), all.vars(tC))], na.action = stats::na.pass)
  X <- stats::model.matrix(tS, mfS, contrasts.arg = object$contr_X)
  Z <- stats::model.matrix(tC, mfC, contrasts.arg = object$contr_Z)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
  list(X = X, Z = Z)
}

# Cumulative baseline hazard at times t.
baseline_cumhaz <- function(object, times) {
  B <- spline_basis(times, object$basis)
  drop(B %*% exp(object$coefficients[block_index(object)$spline]))
}

surv_fun <- function(H, r) if (r > 0) (1 + r * H)^(-1 / r) else exp(-H)

#' Predictions from a tovald fit
#'
#' Cure probabilities, survival of susceptible subjects and population
#' survival for new data.
#'
#' `type = "cure"` gives the cure probability `plogis(a0 + x'a_x + z'a_z)`;
#' `"susceptible"` the survival of a susceptible subject at `times`,
#' `S(t) = exp(-Lambda0(t) exp(eta))` (`r = 0`) or
#' `(1 + r Lambda0(t) exp(eta))^(-1/r)`, with `eta = x'b_x + z'b_z` at a
#' random effect of 0 (`marginal = FALSE`) or averaged over the random
#' effect's normal distribution (`marginal = TRUE`); `"population"` gives
#' `pi + (1 - pi) S(t)`. Times beyond the largest observation time are held
#' at it (the baseline is not extrapolated).
#'
#' @param object a `tovald` fit.
#' @param newdata data frame with the covariates of both parts; the data of
#'   the fit when missing.
#' @param type `"cure"`, `"susceptible"` or `"population"`.
#' @param times observation times for the survival types.
#' @param marginal logical: average the survival over the random effect.
#' @param ... unused.
#' @return A vector (type `"cure"`) or a matrix with one row per row of
#'   `newdata` and one column per time.
#' @export
predict.tovald <- function(object, newdata, type = c("cure", "susceptible", "population"),
                           times = NULL, marginal = FALSE, ...) {
  type <- match.arg(type)
  mod <- object$model
  if (missing(newdata)) {
    X <- mod$X[order(mod$ord), , drop = FALSE]
    Z <- mod$Zs[order(mod$ord), , drop = FALSE]
  } else {
    d <- new_design(object, newdata)
    X <- d$X; Z <- d$Z
  }
  if (ncol(X) != mod$p || ncol(Z) != mod$q)
    stop("'newdata' gives a design that does not match the fit (check factor levels)", call. = FALSE)
  cf <- object$coefficients
  ix <- mod$ix
  pi_ <- if (mod$layout == "full")
    stats::plogis(cf[ix$alpha[1]] + drop(X %*% cf[ix$alpha[1L + seq_len(mod$p)]]) +
                    drop(Z %*% cf[ix$alpha[1L + mod$p + seq_len(mod$q)]])) else
    rep(stats::plogis(cf[ix$alpha[1]]), nrow(X))
  pi_ <- unname(pi_)
  if (type == "cure") return(pi_)
  if (is.null(times) || !is.numeric(times) || any(!is.finite(times)) || any(times < 0))
    stop("'times' must be given as non-negative numbers for type = \"", type, "\"", call. = FALSE)
  L0 <- baseline_cumhaz(object, times)
  eta <- unname(drop(X %*% cf[ix$betax]) + drop(Z %*% cf[ix$betaz]))
  if (!marginal) {
    S <- surv_fun(outer(exp(eta), L0), object$r)
  } else {
    gh <- gauss_hermite(40)
    sg <- exp(cf[ix$logsigma])
    S <- 0
    for (k in seq_len(nrow(gh))) {
      b <- sqrt(2) * gh[k, 1]
      S <- S + gh[k, 2] / sqrt(pi) * surv_fun(outer(exp(eta + sg * b), L0), object$r)
    }
  }
  dim(S) <- c(length(eta), length(times))
  colnames(S) <- format(times)
  if (type == "susceptible") return(S)
  pi_ + (1 - pi_) * S
}

#' Plot a tovald fit
#'
#' `which = "baseline"`: the baseline survival of a susceptible subject
#' (covariates 0, random effect 0) with pointwise bands (delta method on the
#' log cumulative hazard). `which = "population"`: the population survival
#' `pi + (1 - pi) S(t)` for the covariate values in `newdata` (by default one
#' row of typical values: medians of numeric covariates, most frequent
#' levels of factors). `which = "profile"`: the profile log-likelihood over
#' the grid of `r` (for fits with a grid).
#'
#' @param x a `tovald` fit.
#' @param which `"baseline"`, `"population"`, `"profile"` or several of them.
#' @param newdata covariate values for `"population"`.
#' @param level level of the pointwise bands.
#' @param ngrid number of time points.
#' @param ... passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
plot.tovald <- function(x, which = c("baseline", "population"), newdata = NULL, level = 0.95,
                        ngrid = 200, ...) {
  which <- match.arg(which, c("baseline", "population", "profile"), several.ok = TRUE)
  if ("profile" %in% which && is.null(x$profile))
    stop("'which = \"profile\"' needs a fit over a grid of r values", call. = FALSE)
  if (length(which) > 1L) {
    op <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(op))
  }
  tt <- seq(0, x$basis$boundary[2], length.out = ngrid)
  z <- stats::qnorm(1 - (1 - level) / 2)
  for (w in which) {
    if (w == "baseline") {
      b <- block_index(x)$spline
      B <- spline_basis(tt, x$basis)
      e <- exp(x$coefficients[b])
      L0 <- drop(B %*% e)
      G <- B * matrix(e, nrow(B), length(e), byrow = TRUE) / pmax(L0, 1e-300)
      V <- x$vcov[b, b, drop = FALSE]
      se <- sqrt(pmax(rowSums((G %*% V) * G), 0))
      lo <- surv_fun(L0 * exp(z * se), x$r); hi <- surv_fun(L0 * exp(-z * se), x$r)
      graphics::plot(tt, surv_fun(L0, x$r), type = "l", ylim = c(0, 1), lwd = 2,
                     xlab = x$time_name, ylab = "baseline survival (susceptible)",
                     main = "Baseline survival", ...)
      if (all(is.finite(se))) {
        graphics::lines(tt, lo, lty = 2); graphics::lines(tt, hi, lty = 2)
      }
    } else if (w == "population") {
      nd <- if (is.null(newdata)) typical_row(x) else newdata
      P <- predict.tovald(x, nd, type = "population", times = tt)
      graphics::matplot(tt, t(P), type = "l", lty = 1, lwd = 2, ylim = c(0, 1),
                        xlab = x$time_name, ylab = "population survival",
                        main = "Population survival", col = seq_len(nrow(P)), ...)
      pc <- predict.tovald(x, nd, type = "cure")
      graphics::abline(h = pc, col = seq_len(nrow(P)), lty = 3)
      if (nrow(P) > 1L)
        graphics::legend("topright", legend = paste("row", seq_len(nrow(P))), col = seq_len(nrow(P)),
                         lty = 1, bty = "n")
    } else {
      pr <- x$profile
      graphics::plot(pr$r, pr$logLik, type = "b", xlab = "r", ylab = "penalised marginal log-likelihood",
                     main = "Profile over r", ...)
      graphics::abline(v = x$r, lty = 3)
    }
  }
  invisible(x)
}

typical_row <- function(x) {
  vars <- unique(c(all.vars(x$terms_subj), all.vars(stats::delete.response(x$terms_clus))))
  dd <- x$model$frame
  out <- lapply(vars, function(v) {
    val <- dd[[v]]
    if (is.numeric(val)) stats::median(val) else {
      tb <- table(val); f <- names(tb)[which.max(tb)]
      if (is.factor(val)) factor(f, levels = levels(val)) else f
    }
  })
  names(out) <- vars
  as.data.frame(out, stringsAsFactors = FALSE)
}
