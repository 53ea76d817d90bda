# The formula, terms and model frame of a fit.

#' Formula, terms and model frame of a tovald fit
#'
#' `formula()` returns the formula given to [tovald()]
#' (`event ~ subject covariates | cluster covariates`); with
#' `part = "cure"` the cure formula (`~ 1` for `cure = "intercept"`, and
#' for `cure = "covariates"` a formula of every covariate of the formula).
#' `terms()` returns the terms of the formula with both parts joined
#' (`event ~ subject covariates + cluster covariates`), with the terms of
#' each part in its attributes `"subject"` and `"cluster"`, and those of a
#' cure formula in attribute `"cure"` (`NULL` without one). `model.frame()`
#' returns the rows of the data used in the fit (after the missing values
#' were handled) with the variables of the formula and of the cure formula,
#' the observation times and the cluster identifiers.
#'
#' @param x a `tovald` fit.
#' @param formula a `tovald` fit (the argument name of the generic).
#' @param part `"hazard"` (the formula of both hazard parts, as given) or
#'   `"cure"` (the formula of the cure part).
#' @param ... unused.
#' @return A formula, a `terms` object or a data frame.
#' @seealso [tovald()]; [predict.tovald()], which makes the designs of new
#'   data from these terms.
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' formula(fit)
#' formula(update(fit, cure = ~ x1), part = "cure")
#' attr(terms(fit), "term.labels")
#' head(model.frame(fit))
#' @importFrom stats formula terms model.frame
#' @name tovald-model
NULL

#' @rdname tovald-model
#' @export
formula.tovald <- function(x, part = c("hazard", "cure"), ...) {
  part <- match.arg(part)
  if (part == "hazard") return(x$formula)
  cure_formula_of(x)
}

# The cure part of a fit as a one-sided formula.
cure_formula_of <- function(x) {
  env <- environment(x$formula)
  if (inherits(x$cure, "formula")) return(x$cure)
  if (identical(x$cure, "intercept")) return(stats::as.formula(~1, env = env))
  fp <- split_formula(x$split)
  lab <- function(f) attr(stats::terms(f), "term.labels")
  part_formula(c(lab(fp$subj), lab(fp$clus)), env)
}

#' @rdname tovald-model
#' @export
terms.tovald <- function(x, ...) {
  fp <- split_formula(x$split)
  full <- stats::as.formula(call("~", fp$lhs, call("+", fp$subj[[2]], fp$clus[[2]])),
                            env = environment(x$formula))
  tt <- stats::terms(full)
  attr(tt, "subject") <- x$terms_subj
  attr(tt, "cluster") <- stats::delete.response(x$terms_clus)
  attr(tt, "cure") <- x$terms_cure
  tt
}

#' @rdname tovald-model
#' @export
model.frame.tovald <- function(formula, ...) {
  need_subjects(formula$model, "model.frame()")
  mf <- formula$model$frame
  attr(mf, "terms") <- terms.tovald(formula)
  mf
}
