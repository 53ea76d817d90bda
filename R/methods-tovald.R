# S3 methods of class "tovald": coef, logLik, nobs, update, print, summary.

counts_line <- function(x) {
  sprintf("%s in %s, %s", n_of(x$n, "subject"), n_of(x$m, "cluster"), n_of(x$events, "event"))
}

# Notes printed below a fit or its summary.
fit_notes <- function(x) {
  out <- character(0)
  al <- unlist(x$aliased[c("X", "Z")])
  al <- c(al, sprintf("%s (cure part)", setdiff(x$aliased$cure, al)))
  if (length(al))
    out <- c(out, sprintf("Not estimable (aliased, dropped; coefficients NA): %s", paste(al, collapse = ", ")))
  if (length(x$boundary))
    out <- c(out, sprintf("At a boundary (estimate %s; SE and test not meaningful): %s", boundary_hold(x$cauchy),
                          paste(x$boundary, collapse = ", ")))
  if (!is.null(x$why)) out <- c(out, sub("^tovald: the fit", "The fit", x$why))
  if (isTRUE(x$singletons))
    out <- c(out, "Every cluster has one subject: sigma is identified only by the form of the model, not by correlation within clusters, and is poorly determined")
  out
}

# A block of coefficients for print(), "(none)" when empty.
print_block <- function(v, digits) if (length(v)) print(round(v, digits)) else cat("(none)\n")

convergence_word <- function(x) if (isTRUE(x$converged)) "converged" else "NOT converged"

#' Methods for tovald fits
#'
#' `coef()` returns all parameters (cure block, hazard block, `log(sigma)`,
#' log spline coefficients), with `NA` for the coefficients of aliased
#' columns (dropped before the fit, as [lm()] does; [vcov()] has `NA` rows
#' and columns for them, see [tovald-inference] for it and [confint()]);
#' `logLik()` the marginal log-likelihood at the estimates without the
#' penalty terms, with `nobs`, the number of subjects, and `df`, the
#' effective degrees of freedom of the penalised fit, so that [AIC()] and
#' [BIC()] work; `nobs()` the number of subjects; `update()` refits with a
#' changed call.
#'
#' The effective degrees of freedom are `tr(I_pen^-1 I)`, with `I_pen` the
#' observed information of the penalised log-likelihood and `I` that of the
#' log-likelihood alone (`I_pen` minus the Hessian of the smoothing penalty
#' and of the Cauchy terms): the number of parameters less what the
#' penalties take away (the smoothing penalty shrinks the spline terms
#' towards each other; strongly informative data leave the regression
#' coefficients nearly unpenalised). When standard errors were not computed
#' (`tovald.control(se = FALSE)`) `df` is the number of parameters.
#'
#' `update(fit, . ~ . + x3)` changes the subject part of the formula;
#' `update(fit, . ~ x1 | z1 + z2)` both parts, each `.` standing for the
#' part of the old formula it replaces (`. ~ . | . + z3` adds a cluster
#' covariate). A cure formula with a `.` changes the old cure part
#' (`formula(fit, part = "cure")`): `update(fit, cure = ~ . + x3)` adds a
#' cure covariate, `update(fit, cure = ~ . - z1)` drops one.
#'
#' @param object,x a `tovald` fit.
#' @param digits number of significant digits to print.
#' @param formula. changes to the formula (see Details).
#' @param evaluate logical: refit (`TRUE`) or return the call.
#' @param ... unused; for `update()`, other arguments of [tovald()] to change.
#' @return `coef()`: a named vector of the parameters. `logLik()`: an
#'   object of class `logLik` (attributes `df`, `nobs` and `penalised`,
#'   the penalised log-likelihood). `nobs()`: a
#'   whole number. `update()`: the refitted `tovald` object, or the call
#'   with `evaluate = FALSE`. `print()`: its argument, invisibly.
#' @seealso [summary.tovald()]; [tovald-inference] for `vcov()` and
#'   `confint()`; [anova.tovald()]; [tovald.object] for the components of a
#'   fit.
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' confint(fit, c("hazard:x1", "log(sigma)"))
#' logLik(fit); AIC(fit); nobs(fit)
#' @name tovald-methods
#' @importFrom stats coef vcov logLik nobs confint predict update
#' @importFrom graphics plot
NULL

#' @rdname tovald-methods
#' @export
coef.tovald <- function(object, ...) expand_coef(object)

#' @rdname tovald-methods
#' @export
logLik.tovald <- function(object, ...) {
  df <- object$edf
  if (is.null(df) || !is.finite(df)) df <- length(object$coefficients)
  structure(object$loglik_unpenalised, df = df, nobs = object$n,
            penalised = object$loglik, class = "logLik")
}

#' @rdname tovald-methods
#' @export
nobs.tovald <- function(object, ...) object$n

#' @rdname tovald-methods
#' @export
update.tovald <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!missing(formula.)) call$formula <- update_formula(object$formula, formula.)
  extras <- match.call(expand.dots = FALSE)$...
  if (!is.null(extras$cure)) {
    cu <- eval(extras$cure, parent.frame())
    if (inherits(cu, "formula") && "." %in% all.vars(cu))
      extras$cure <- stats::update.formula(cure_formula_of(object), cu)
  }
  if (length(extras)) {
    old <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[old]) call[[a]] <- extras[[a]]
    if (any(!old)) call <- as.call(c(as.list(call), extras[!old]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

# update() of a formula with a '|': each part updated on its own (a
# formula without '|' as update.formula() does).
update_formula <- function(old, new) {
  fo <- split_formula(old)
  new <- stats::as.formula(new)
  lhs <- if (length(new) == 3L) new[[2]] else as.name(".")
  rhs <- strip_parens(new[[length(new)]])
  two <- is.call(rhs) && identical(rhs[[1]], as.name("|"))
  if (is.null(fo$clus) && !two) return(stats::update.formula(old, new))
  if (is.null(fo$clus)) fo$clus <- stats::as.formula(~1, env = environment(old))
  if (two) {
    ns <- rhs[[2]]; nc <- rhs[[3]]
  } else {
    ns <- rhs; nc <- as.name(".")
  }
  part <- function(o, n) stats::update.formula(o, call("~", n))[[2]]
  lhs <- stats::update.formula(stats::as.formula(call("~", fo$lhs, 1)), call("~", lhs, 1))[[2]]
  clus <- part(fo$clus, nc)
  # the cluster term (1 | id) of the old formula stays, unless the new one has its own
  if (!is.null(fo$cluster) && !any(vapply(addends(nc), is_cluster_term, NA)))
    clus <- call("+", clus, call("(", call("|", 1, as.name(fo$cluster))))
  out <- call("~", lhs, call("|", part(fo$subj, ns), clus))
  stats::as.formula(out, env = environment(old))
}

#' @rdname tovald-methods
#' @export
print.tovald <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixture cure model for clustered current-status data\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s; r = %g (%s); cure model: %s\n", counts_line(x), x$r,
              if (x$r == 0) "proportional hazards" else if (x$r == 1) "proportional odds" else "odds-type",
              cure_label(x$cure)))
  cf <- coef(x)
  b <- name_blocks(names(cf))
  cat("\nCure (logit of the cure probability):\n")
  print_block(cf[b$cure], digits)
  cat(sprintf("\nHazard (susceptibles; %s):\n", hazard_label(x$r)))
  print_block(cf[b$hazard], digits)
  cat(sprintf("\nRandom-effect sd: %s\n", format(exp(cf[b$sigma]), digits = digits)))
  cat(sprintf("Marginal log-likelihood: %s (penalised: %s); %s after %d iterations\n",
              format(x$loglik_unpenalised, digits = digits + 3), format(x$loglik, digits = digits + 3),
              convergence_word(x), sum(x$iterations)))
  cat(sprintf("Quadrature: %d %s nodes, change of the log-likelihood at %d nodes %.2g\n",
              x$nodes, if (x$adaptive) "adaptive" else "Gauss-Hermite", quad_check_nodes(x$nodes), x$quad_check))
  nt <- fit_notes(x)
  if (length(nt)) cat(paste0("Note: ", nt, "\n"), sep = "")
  invisible(x)
}

#' Summary of a tovald fit
#'
#' Coefficient tables (estimate, standard error, z value and p value) of the
#' cure part, the hazard part and the random-effect scale, with the number of
#' iterations, the log-likelihood, AIC (with the effective degrees of
#' freedom, see [logLik.tovald()]), the largest element of the marginal
#' score at the estimates and the quadrature check. Coefficients of aliased
#' columns are `NA`; parameters at a boundary (separation, sigma at 0) are
#' listed below the tables; without standard errors (`se = FALSE` or an
#' information matrix that is not positive definite) the summary says so.
#'
#' When `r` was estimated, a line says what the profile over `r` stored with
#' the fit tells about it (the values tried that lie inside the 95% cutoff,
#' or that `r` is not identified when they are the whole grid), and `$r_se`
#' is reported with the reason when it is `NA`.
#'
#' Profile intervals cost many fits, so the summary does not compute them
#' by default. With `profile = TRUE` (the profiles of the cure, hazard and
#' random-effect parameters) or the result of `confint(fit)` at level 0.95
#' (to reuse it) it notes the coefficients whose Wald and
#' profile intervals differ by more than a quarter of the Wald interval's
#' width: the data identify them weakly, and their Wald standard errors and
#' p values are not to be trusted (`$profile_ci`, `$weak`).
#'
#' @param object a `tovald` fit.
#' @param profile `FALSE`, `TRUE` or a matrix of 95% profile intervals from
#'   [confint.tovald()]: compare the Wald and profile intervals (see
#'   Details).
#' @param x a `summary.tovald` object.
#' @param digits number of significant digits.
#' @param signif.stars logical: show significance stars.
#' @param ... passed to [printCoefmat()].
#' @return An object of class `summary.tovald`.
#' @inherit tovald references
#' @seealso [tovald()]; [confint.tovald()] for intervals; [tovald-tidy] for
#'   the tables as data frames; [tovald.object].
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' summary(fit)
#' summary(fit)$hazard
#' @export
summary.tovald <- function(object, profile = FALSE, ...) {
  pci <- summary_intervals(object, profile)
  cf <- coef(object)
  se <- sqrt(pmax(diag(vcov(object)), 0))
  b <- name_blocks(names(cf))
  tab <- function(i) {
    z <- cf[i] / se[i]
    cbind(Estimate = cf[i], `Std. Error` = se[i], `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  sig <- tab(b$sigma)
  sg <- exp(cf[b$sigma])
  ll <- logLik(object)
  structure(list(call = object$call, coefficients = rbind(tab(b$cure), tab(b$hazard), sig),
                 cure = tab(b$cure), hazard = tab(b$hazard), logsigma = sig,
                 entangled = entangled(object),
                 sigma = c(estimate = unname(sg), se = unname(sg * se[b$sigma])),
                 n = object$n, m = object$m, events = object$events, r = object$r,
                 cure_model = cure_label(object$cure), loglik = object$loglik_unpenalised,
                 loglik_pen = object$loglik, aic = stats::AIC(object), df = attr(ll, "df"),
                 iterations = object$iterations,
                 converged = object$converged, score_max = max(abs(object$score)),
                 quad_check = object$quad_check, nodes = object$nodes, adaptive = object$adaptive,
                 K = object$K, lambda = object$lambda, profile = object$profile,
                 vcov_status = if (is.null(object$vcov_status)) "ok" else object$vcov_status,
                 boundary = object$boundary, cauchy = object$cauchy, basis = object$basis,
                 aliased = object$aliased, singletons = object$singletons, starts = object$starts,
                 why = object$why,
                 smoothing = object$smoothing, r_se = object$r_se,
                 r_note = r_note(object$profile, object$loglik, object$r),
                 profile_ci = pci$profile, weak = pci$weak),
            class = "summary.tovald")
}

# Covariates whose cure and hazard coefficients are so correlated
# (|r| > `tol`) that the data cannot tell the two effects apart: the
# correlation of each such pair.
entangled <- function(object, tol = 0.8) {
  V <- vcov(object)
  w <- sub("^hazard:", "", grep("^hazard:", rownames(V), value = TRUE))
  w <- w[paste0("cure:", w) %in% rownames(V)]
  if (!length(w) || anyNA(diag(V)[c(paste0("cure:", w), paste0("hazard:", w))])) return(numeric(0))
  r <- vapply(w, function(v) {
    i <- c(paste0("cure:", v), paste0("hazard:", v))
    stats::cov2cor(V[i, i])[1, 2]
  }, 0)
  r[abs(r) > tol]
}

entangled_note <- function(r) {
  if (!length(r)) return(character(0))
  it <- if (length(r) > 1L) "them" else "it"
  sprintf("The cure and hazard coefficients of %s are correlated (r = %s): the data cannot tell %s two effects apart; compare models with %s in one part only (cure = ~ ... without %s, or the formula without %s and cure = ~ ... with %s) by anova()",
          paste0("'", names(r), "'", collapse = ", "), paste(sprintf("%.2f", r), collapse = ", "),
          if (length(r) > 1L) "their" else "its", if (length(r) > 1L) "each" else "it", it, it, it)
}

#' @rdname summary.tovald
#' @export
print.summary.tovald <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  cat("Mixture cure model for clustered current-status data\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s; r = %g%s; cure model: %s\n", counts_line(x), x$r,
              if (!is.null(x$r_se) && is.finite(x$r_se)) sprintf(" (estimated, SE %.3g)", x$r_se)
              else if (!is.null(x$r_se)) sprintf(" (estimated; no SE: %s)", r_se_reason(x)) else "",
              x$cure_model))
  if (x$vcov_status == "not computed")
    cat("\nStandard errors were not computed (tovald.control(se = FALSE)): no SEs, z or p values.\n")
  else if (x$vcov_status != "ok")
    cat("\nStandard errors are not available: the observed information is not positive definite.\n")
  cat("\nCure part (logit of the cure probability):\n")
  stats::printCoefmat(x$cure, digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
  cat(sprintf("\nHazard part (susceptibles; %s):\n", hazard_label(x$r)))
  if (nrow(x$hazard)) stats::printCoefmat(x$hazard, digits = digits, signif.stars = signif.stars, na.print = "NA", ...)
  else cat("(no covariates)\n")
  cat("\nRandom effect:\n")
  stats::printCoefmat(x$logsigma, digits = digits, signif.stars = FALSE, P.values = FALSE,
                      has.Pvalue = TRUE, na.print = "NA", ...)
  cat(sprintf("sigma = %s (SE %s)\n", format(x$sigma[1], digits = digits), format(x$sigma[2], digits = digits)))
  nt <- c(fit_notes(x), entangled_note(x$entangled), weak_note(x))
  if (length(nt)) cat(paste0("Note: ", nt, "\n"), sep = "")
  cat(sprintf("\nBaseline: %d integrated-spline terms (hazard at time 0 %s), smoothing lambda = %g\n", x$K,
              if (isTRUE(x$basis$intercept)) "free" else "0", x$lambda))
  sn <- smoothing_note(x)
  if (length(sn)) cat(sn, "\n", sep = "")
  cat(sprintf("Marginal log-likelihood %s (penalised %s), AIC %s (%s %s)\n",
              format(x$loglik, digits = digits + 4), format(x$loglik_pen, digits = digits + 4),
              format(x$aic, digits = digits + 4),
              if (x$vcov_status == "ok") "effective df" else "df, number of parameters",
              format(x$df, digits = 3)))
  it <- x$iterations
  cat(sprintf("%s: %s iterations; max |score| at the estimates %s\n",
              if (isTRUE(x$converged)) "Converged" else "NOT converged",
              paste(it, gsub("_", "-", names(it)), collapse = " + "),
              if (is.finite(x$score_max)) sprintf("%.2g", x$score_max) else "not finite"))
  st <- starts_note(x)
  if (length(st)) cat(st, sep = "\n")
  cat(sprintf("Quadrature: %d %s nodes; change of the log-likelihood at %d nodes %.2g\n",
              x$nodes, if (x$adaptive) "adaptive" else "Gauss-Hermite", quad_check_nodes(x$nodes), x$quad_check))
  if (!is.null(x$profile)) {
    cat("\nProfile over r (penalised marginal log-likelihood):\n")
    print(x$profile, row.names = FALSE, digits = digits + 3)
    cat(paste0(x$r_note, "\n"), sep = "")
  }
  invisible(x)
}
