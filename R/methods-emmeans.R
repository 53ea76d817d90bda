# Methods of the emmeans package (a suggested package: the methods are
# registered when emmeans is loaded) for the linear predictors of a fit's
# two parts.

#' Estimated marginal means of a tovald fit (emmeans)
#'
#' With the emmeans package installed, [emmeans::emmeans()],
#' [emmeans::ref_grid()] and their contrasts work on fits of [tovald()],
#' for either part of the model, chosen by `part`:
#' * `part = "cure"` (the default): the logit of the cure probability,
#'   `a0 + w'a` with `w` the covariates of the cure part; `type =
#'   "response"` gives cure probabilities and their odds ratios.
#' * `part = "hazard"`: the linear predictor of the susceptibles' hazard
#'   part, `x'b_x + z'b_z` (no intercept: the baseline takes its place, so
#'   only differences between covariate patterns are of interest); `type =
#'   "response"` gives `exp()` of it and its ratios: hazard ratios for
#'   \code{r = 0}, odds ratios of the event by a time for \code{r = 1}.
#'
#' The estimates and their covariance are those of [coef()] and [vcov()]
#' (model-based); the degrees of freedom are infinite (z tests), as for
#' [glm()]. The reference grid is made from the fit's data; the cluster's
#' random effect does not enter either linear predictor (it is that of a
#' cluster with effect 0). The same numbers come from [predict.tovald()]
#' (`type = "cure"` for the cure part) with `vcov = TRUE`.
#'
#' @param object a `tovald` fit.
#' @param part `"cure"` or `"hazard"`: the linear predictor of which part.
#' @param trms,xlev,grid,data,... as emmeans passes them.
#' @return What the emmeans package expects of these methods.
#' @seealso [predict.tovald()] for probabilities and their covariance.
#' @examples
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   d <- tovald_example
#'   d$g <- factor(d$x2 > 0, labels = c("low", "high"))
#'   fit <- tovald(event ~ x1 + g | z1, data = d, time = "obs_time", cluster = "id")
#'   emmeans::emmeans(fit, "g", type = "response")
#'   pairs(emmeans::emmeans(fit, "g", part = "hazard"))
#' }
#' @name tovald-emmeans
NULL

#' @rdname tovald-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.tovald <- function(object, part = c("cure", "hazard"), data = NULL, ...) {
  part <- match.arg(part)
  if (is.null(data)) data <- object$model$frame
  emmeans::recover_data(object$call, emm_terms(object, part), na.action = NULL, data = data, ...)
}

#' @rdname tovald-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.tovald <- function(object, trms, xlev, grid, part = c("cure", "hazard"), ...) {
  part <- match.arg(part)
  ix <- object$model$ix
  if (part == "cure" && !length(ix$alpha))
    stop("emmeans: this fit has no cure part; use part = \"hazard\"", call. = FALSE)
  d <- new_design(object, emm_grid(object, grid))
  if (part == "cure") {
    X <- cbind("(Intercept)" = rep(1, nrow(d$C)), d$C); idx <- ix$alpha; tran <- "logit"
  } else {
    X <- cbind(d$X, d$Z); idx <- c(ix$betax, ix$betaz); tran <- "log"
  }
  list(X = X, bhat = unname(object$coefficients[idx]), nbasis = matrix(NA_real_),
       V = unname(object$vcov[idx, idx, drop = FALSE]), dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = tran, estName = if (part == "cure") "logit(cure)" else "linear predictor"))
}

# The terms of one part, without the response: the hazard part's subject
# and cluster covariates together, or the cure formula's.
emm_terms <- function(object, part) {
  if (part == "hazard") return(stats::delete.response(terms.tovald(object)))
  stats::terms(cure_formula_of(object))
}

# A reference grid made complete for new_design(): the covariates of the
# other part, which do not enter this part's linear predictor, at the value
# of the fit's first subject.
emm_grid <- function(object, grid) {
  fr <- object$model$frame
  need <- unique(c(all.vars(object$terms_subj), all.vars(stats::delete.response(object$terms_clus)),
                   all.vars(object$terms_cure), unlist(lapply(unlist(object$offsets), all.vars))))
  for (v in setdiff(need, names(grid))) if (!is.null(fr[[v]])) grid[[v]] <- rep(fr[[v]][1], nrow(grid))
  grid
}
