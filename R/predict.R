# Predictions: designs of new data, baseline and survival forms, predict().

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

surv_fun <- function(H, r) surv_susceptible(H, r)

#' Predictions from a tovald fit
#'
#' Cure probabilities, survival of susceptible subjects and population
#' survival for new data.
#'
#' `type = "cure"` gives the cure probability `plogis(a0 + x'a_x + z'a_z)`;
#' `"susceptible"` the survival of a susceptible subject at `times`,
#' `S(t) = exp(-Lambda0(t) exp(eta))` (\code{r = 0}) or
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
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' nd <- data.frame(x1 = c(-1, 0, 1), z1 = 0)
#' predict(fit, nd, type = "cure")
#' predict(fit, nd, type = "population", times = c(1, 2, 4), marginal = TRUE)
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
    cure_prob(cf[ix$alpha[1]] + drop(X %*% cf[ix$alpha[1L + seq_len(mod$p)]]) +
                    drop(Z %*% cf[ix$alpha[1L + mod$p + seq_len(mod$q)]])) else
    rep(cure_prob(cf[ix$alpha[1]]), nrow(X))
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
