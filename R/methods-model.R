# The formula, terms and model frame of a fit.

#' Formula, terms and model frame of a tovald fit
#'
#' `formula()` returns the formula given to [tovald()]
#' (`event ~ subject covariates | cluster covariates`). `terms()` returns
#' the terms of the formula with both parts joined
#' (`event ~ subject covariates + cluster covariates`), with the terms of
#' each part in its attributes `"subject"` and `"cluster"`. `model.frame()`
#' returns the rows of the data used in the fit (after the missing values
#' were handled) with the variables of the formula, the observation times
#' and the cluster identifiers.
#'
#' @param x a `tovald` fit.
#' @param formula a `tovald` fit (the argument name of the generic).
#' @param ... unused.
#' @return A formula, a `terms` object or a data frame.
#' @seealso [tovald()]; [predict.tovald()], which makes the designs of new
#'   data from these terms.
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' formula(fit)
#' attr(terms(fit), "term.labels")
#' head(model.frame(fit))
#' @importFrom stats formula terms model.frame
#' @name tovald-model
NULL

#' @rdname tovald-model
#' @export
formula.tovald <- function(x, ...) x$formula

#' @rdname tovald-model
#' @export
terms.tovald <- function(x, ...) {
  fp <- split_formula(x$split)
  full <- stats::as.formula(call("~", fp$lhs, call("+", fp$subj[[2]], fp$clus[[2]])),
                            env = environment(x$formula))
  tt <- stats::terms(full)
  attr(tt, "subject") <- x$terms_subj
  attr(tt, "cluster") <- stats::delete.response(x$terms_clus)
  tt
}

#' @rdname tovald-model
#' @export
model.frame.tovald <- function(formula, ...) {
  mf <- formula$model$frame
  attr(mf, "terms") <- terms.tovald(formula)
  mf
}
