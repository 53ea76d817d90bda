# S3 methods of class "tovald": coef, logLik, nobs, update, print, summary.

counts_line <- function(n) {
  sprintf("%s in %s, %s", n_of(n[["subjects"]], "subject"), n_of(n[["clusters"]], "cluster"),
          n_of(n[["events"]], "event"))
}

# Notes printed below a fit or its summary.
fit_notes <- function(x) {
  out <- character(0)
  al <- unlist(x$aliased[c("X", "Z")])
  al <- c(al, sprintf("%s (cure part)", setdiff(x$aliased$cure, al)))
  if (length(al))
    out <- c(out, sprintf("Not estimable (aliased, dropped; coefficients NA): %s", paste(al, collapse = ", ")))
  if (length(x$boundary))
    out <- c(out, sprintf("At a boundary (estimate %s; SE and test not meaningful): %s",
                          boundary_hold(x$model$cauchy), paste(x$boundary, collapse = ", ")))
  if (!is.null(x$why)) out <- c(out, sub("^tovald: the fit", "The fit", x$why))
  if (length(x$held))
    out <- c(out, sprintf("Held (not determined by the data): %s; the standard errors are conditional on them", paste(x$held, collapse = ", ")))
  fu <- x$followup
  if (!is.null(fu) && !fu$separated) out <- c(out, cap_first(followup_text(fu, x$time_name)))
  if (!is.null(x$sigma_zero)) out <- c(out, sigma_zero_text(x$sigma_zero, singleton_clusters(x)))
  else if (singleton_clusters(x))
    out <- c(out, "Every cluster has one subject: sigma is identified only by the form of the model, not by correlation within clusters, and is poorly determined")
  out
}

cap_first <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))

# "5 iterations (Newton)", "11 iterations (2 EM, 9 Newton)": the kinds of
# step that were taken.
iterations_text <- function(it) {
  used <- it[it > 0]
  kinds <- gsub("_", "-", names(used))
  sprintf("%s (%s)", n_of(sum(it), "iteration"),
          if (!length(used)) "none" else if (length(used) == 1L) kinds
          else paste(used, kinds, collapse = ", "))
}

quad_line <- function(quad, check, shift) {
  sprintf("Quadrature: %d %s nodes; the log-likelihood changes by %.2g and the estimates by %s at %d nodes",
          quad$H, if (quad$adaptive) "adaptive" else "Gauss-Hermite", check, shift_text(shift), quad_check_nodes(quad$H))
}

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
#' changed call. With frequency weights or counts (`weights =`, a response
#' `cbind(events, non_events)`, see [tovald()]) the number of subjects is
#' the sum of the weights, not the number of rows, and the degrees of
#' freedom count the parameters as without weights. Parameters held at
#' given values (`fixed =`) count no degrees of freedom.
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
#'   number (whole unless the frequency weights are not). `update()`: the refitted `tovald` object, or the call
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
  df <- if (is.finite(object$edf)) object$edf else length(object$coefficients) - length(object$fixed)
  structure(object$loglik_unpenalised, df = df, nobs = n_subjects(object$model),
            penalised = object$loglik, class = "logLik")
}

#' @rdname tovald-methods
#' @export
nobs.tovald <- function(object, ...) n_subjects(object$model)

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
# formula without '|' as update.formula() does); a new formula of one part
# changes the subject part, and the terms it removes leave either part.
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
  # a one-part update that drops a cluster covariate (. ~ . - z1) drops it
  # from the cluster part, where it stands
  if (!two && "." %in% all.names(ns)) {
    gone <- setdiff(term_labels(fo$clus[[2]]), term_labels(part(call("~", fo$clus[[2]]), ns)))
    if (length(gone)) clus <- part(call("~", clus), call("-", as.name("."), join_terms(lapply(gone, str2lang))))
  }
  # the cluster term (1 | id) of the old formula stays, unless the new one has its own
  if (!is.null(fo$cluster) && !any(vapply(addends(nc), is_cluster_term, NA)))
    clus <- call("+", clus, call("(", call("|", 1, as.name(fo$cluster))))
  out <- call("~", lhs, call("|", part(fo$subj, ns), clus))
  stats::as.formula(out, env = environment(old))
}

# The term labels of the right-hand side `rhs` of a formula.
term_labels <- function(rhs) attr(stats::terms(stats::as.formula(call("~", rhs))), "term.labels")

#' @rdname tovald-methods
#' @export
print.tovald <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mixture cure model for clustered current-status data\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(counts_line(fit_counts(x)), "\n", sep = "")
  cat(sprintf("r = %s (%s)%s; cure model: %s\n", format(x$r, digits = digits), r_family(x$r),
              r_estimated_text(x), cure_label(x$cure)))
  nt <- if (!is.null(x$profile)) c(r_form_note(x$profile, !is.null(x$control$hazard0_aic)), r_failed_note(x$profile, x$loglik))
  if (length(nt)) cat(paste0(nt, "\n"), sep = "")
  cf <- coef(x)
  b <- name_blocks(names(cf))
  block <- function(v) if (length(v)) print.default(format(v, digits = digits), print.gap = 2L, quote = FALSE)
                       else cat("(none)\n")
  if (isTRUE(x$model$nocure)) cat("\nCure: none (no cure fraction, cure probability 0)\n") else {
    cat("\nCure (logit of the cure probability):\n")
    block(cf[b$cure])
  }
  cat(sprintf("\nHazard (susceptibles; %s):\n", hazard_label(x$r)))
  block(cf[b$hazard])
  cat(sprintf("\nRandom-effect sd: %s\n", format(exp(cf[[b$sigma]]), digits = digits)))
  ll <- format(c(x$loglik_unpenalised, x$loglik), digits = max(5L, digits + 1L))
  cat(sprintf("Log-likelihood: %s (penalised %s); %s after %s\n", ll[1], ll[2],
              if (isTRUE(x$converged)) "converged" else "NOT converged", iterations_text(x$iterations)))
  cat(quad_line(x$quad, x$quad_check, x$quad_shift), "\n", sep = "")
  nt <- fit_notes(x)
  if (length(nt)) cat(paste0("Note: ", nt, "\n"), sep = "")
  invisible(x)
}

#' Summary of a tovald fit
#'
#' Coefficient tables (estimate, standard error, z value and p value) of the
#' cure part and the hazard part; the random-effect scale as `log(sigma)`
#' and `sigma` with their standard errors (that of `sigma` by the delta
#' method; no test, since `sigma = 1` is no hypothesis of interest and
#' `sigma = 0` lies on the boundary); the baseline and its smoothing
#' weight; the log-likelihood, AIC (with the effective degrees of freedom,
#' see [logLik.tovald()]); the number and kinds of iterations, the largest
#' element of the score at the estimates and the quadrature check.
#' Coefficients of aliased columns are `NA`; parameters at a boundary
#' (separation, sigma at 0) are listed below the tables; without standard
#' errors (`se = FALSE` or an information matrix that is not positive
#' definite) the summary says so.
#'
#' Below the random effect a line gives the check of the follow-up (see
#' "Follow-up and the cure fraction" in [tovald()]): the cure fraction, the
#' plateau of the population curve and the susceptibles' survival at the
#' end of follow-up with their standard errors, and the nonparametric
#' estimate's level there and the time from which it is flat; a note says
#' when the data do not separate a cure fraction from a late baseline.
#' Notes also name the spline coefficients held for the standard errors
#' (`$held` of the fit) and, where (nearly) every cluster has one subject,
#' what the data say of sigma (the fit at sigma = 0).
#'
#' When `r` was estimated, the profile over `r` stored with the fit is
#' printed with what it tells about `r` (the values tried that lie inside
#' the 95% cutoff, or that `r` is not identified when they are the whole
#' grid), the values of `r` whose fits did not converge (never the chosen
#' one; [print()] names them too), and the standard error of `r` with the
#' reason when it has none (as for `r` at 0 or at an end of its grid). The
#' note on the starting points then says at which `r` they ran (the best
#' point of the grid). Where `hazard0` was chosen from the data (see
#' [tovald.control()]), the line of the baseline gives Akaike's criterion
#' of the other form beside the fit's AIC.
#'
#' Below the tables the summary gives one advice on which confidence
#' interval to use, the same as [confint.tovald()]'s (see "Which interval
#' to use" there): the cluster bootstrap's percentile interval where sigma
#' is poorly determined (the standard error of `log(sigma)` above 0.2) and
#' the starts reached no other maximum within the 95% cutoff, the profile
#' likelihood otherwise (`$advice`).
#'
#' Profile intervals cost many fits, so the summary does not compute them
#' by default. With `profile = TRUE` (the profiles of the cure, hazard and
#' random-effect parameters) or the result of `confint(fit)` at level 0.95
#' (to reuse it) it notes the coefficients whose Wald and
#' profile intervals differ by more than a quarter of the Wald interval's
#' width: the data identify them weakly, and their Wald standard errors and
#' p values are not to be trusted (`$profile_ci`, `$weak`); which interval
#' to use instead is the advice above.
#'
#' @param object a `tovald` fit.
#' @param profile `FALSE`, `TRUE` or a matrix of 95% profile intervals from
#'   [confint.tovald()]: compare the Wald and profile intervals (see
#'   Details).
#' @param x a `summary.tovald` object.
#' @param digits number of significant digits.
#' @param signif.stars logical: show significance stars.
#' @param ... passed to [printCoefmat()].
#' @return An object of class `summary.tovald`: among others `coefficients`
#'   (the table of all cure, hazard and `log(sigma)` parameters, whose z
#'   value and p value are `NA` for `log(sigma)`), `cure` and `hazard` (its
#'   two parts), `random` (estimates and standard errors of `log(sigma)` and
#'   `sigma`), `counts` (subjects, clusters, events), `loglik`, `aic`, `df`,
#'   `entangled`, `profile_ci`, `weak`, `followup` and `sigma_zero` (those
#'   of the fit) and `advice` (a list: `method`, `"profile"` or `"boot"`,
#'   and `text`).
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
  # parameters held at given values have no standard error
  se[names(object$fixed)] <- NA_real_
  b <- name_blocks(names(cf))
  tab <- function(i, test = TRUE) {
    z <- if (test) cf[i] / se[i] else rep(NA_real_, length(i))
    cbind(Estimate = cf[i], `Std. Error` = se[i], `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  sg <- exp(cf[[b$sigma]])
  random <- rbind(`log(sigma)` = c(cf[[b$sigma]], se[[b$sigma]]), sigma = c(sg, sg * se[[b$sigma]]))
  colnames(random) <- c("Estimate", "Std. Error")
  ll <- logLik(object)
  mo <- object$model
  structure(list(call = object$call, counts = fit_counts(object), r = object$r, r_se = object$r_se,
                 cure_model = cure_label(object$cure), fixed = object$fixed,
                 coefficients = rbind(tab(b$cure), tab(b$hazard), tab(b$sigma, FALSE)),
                 cure = tab(b$cure), hazard = tab(b$hazard), random = random,
                 entangled = entangled(object), vcov_status = object$vcov_status,
                 K = mo$K, hazard0 = if (isTRUE(mo$basis_spec$intercept)) "free" else "zero",
                 hazard0_aic = object$control$hazard0_aic,
                 lambda = mo$lambda, smoothing = object$smoothing,
                 loglik = object$loglik_unpenalised, loglik_pen = object$loglik,
                 aic = stats::AIC(object), df = attr(ll, "df"),
                 converged = object$converged, iterations = object$iterations,
                 score_max = max(abs(object$score)), starts = object$starts,
                 quad = object$quad[c("H", "adaptive")], quad_check = object$quad_check,
                 quad_shift = object$quad_shift,
                 profile = object$profile, r_note = r_note(object$profile, object$loglik, object$r),
                 notes = fit_notes(object), profile_ci = pci$profile, weak = pci$weak,
                 followup = object$followup, time_name = object$time_name, sigma_zero = object$sigma_zero,
                 advice = interval_advice(object)),
            class = "summary.tovald")
}

# Covariates whose cure and hazard coefficients are so correlated
# (|r| > `tol`) that the data cannot tell the two effects apart: the
# correlation of each such pair.
entangled <- function(object, tol = 0.8) {
  r <- cure_hazard_cor(object)
  if (anyNA(r)) return(numeric(0))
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
  cat(counts_line(x$counts), "\n", sep = "")
  cat(sprintf("r = %s (%s)%s; cure model: %s\n", format(x$r, digits = digits), r_family(x$r),
              r_estimated_text(x, digits, se = TRUE), x$cure_model))
  if (x$vcov_status == "not computed")
    cat("\nStandard errors were not computed (tovald.control(se = FALSE)): no SEs, z or p values.\n")
  else if (x$vcov_status != "ok")
    cat("\nStandard errors are not available: the observed information is not positive definite.\n")
  coefs <- function(tab) stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                                             signif.legend = FALSE, na.print = "NA", ...)
  if (identical(x$cure_model, "none")) cat("\nCure part: none (no cure fraction, cure probability 0)\n") else {
    cat("\nCure part (logit of the cure probability):\n")
    coefs(x$cure)
  }
  cat(sprintf("\nHazard part (susceptibles; %s):\n", hazard_label(x$r)))
  if (nrow(x$hazard)) coefs(x$hazard) else cat("(no covariates)\n")
  if (isTRUE(signif.stars) && any(rbind(x$cure, x$hazard)[, "Pr(>|z|)"] < 0.1, na.rm = TRUE))
    cat("---\nSignif. codes:  ", stars_legend(), "\n", sep = "")
  cat("\nRandom effect of the clusters (normal, sd sigma):\n")
  stats::printCoefmat(x$random, digits = digits, cs.ind = 1:2, tst.ind = integer(0), P.values = FALSE,
                      has.Pvalue = FALSE, na.print = "NA")
  if (!is.null(x$followup)) cat(paste0(followup_line(x$followup, x$time_name), "\n"), sep = "")
  nt <- c(x$notes, entangled_note(x$entangled), x$advice$text, weak_note(x),
          if (length(x$fixed)) sprintf("Held at given values (fixed =; no standard errors): %s",
                                       paste0(names(x$fixed), " = ", format(x$fixed), collapse = ", ")))
  if (length(nt)) cat(paste0("Note: ", nt, "\n"), sep = "")
  cat("\n", baseline_lines(x, digits), sep = "")
  dg <- max(5L, digits + 1L)
  ll <- format(c(x$loglik, x$loglik_pen), digits = dg)
  cat(sprintf("Log-likelihood: %s (penalised %s), %s %s, AIC %s\n", ll[1], ll[2],
              if (x$vcov_status == "ok") "effective df" else "df (number of parameters)",
              format(x$df, digits = 3, nsmall = 1), format(x$aic, digits = dg)))
  cat(sprintf("%s after %s; max |score| %s\n", if (isTRUE(x$converged)) "Converged" else "NOT converged",
              iterations_text(x$iterations),
              if (is.finite(x$score_max)) format(x$score_max, digits = 2) else "not finite"))
  st <- starts_note(x)
  if (length(st)) cat(st, sep = "\n")
  cat(quad_line(x$quad, x$quad_check, x$quad_shift), "\n", sep = "")
  if (!is.null(x$profile)) print_r_profile(x, digits)
  invisible(x)
}

# How r was obtained, after its value: "" (given), ", estimated over a grid
# of N values", ", estimated at the upper end of its grid"; with `se` its
# standard error or why it has none (a fit or its summary, `x`).
r_estimated_text <- function(x, digits = 4L, se = FALSE) {
  pr <- x$profile
  if (is.null(pr)) return("")
  edge <- r_grid_edge(x)
  out <- if (!is.na(edge)) sprintf(", estimated at the %s end of its grid", edge)
         else sprintf(", estimated over a grid of %d values", sum(pr$grid))
  if (!se || is.null(x$r_se)) return(out)
  paste0(out, if (is.finite(x$r_se)) sprintf(", SE %s", format(x$r_se, digits = digits)) else " (no SE, see below)")
}

# The legend of the significance stars, as printCoefmat() gives it below a
# table (here once, below both tables).
stars_legend <- function() {
  attr(stats::symnum(0.5, corr = FALSE, na = FALSE, cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
                     symbols = c("***", "**", "*", ".", " ")), "legend")
}

# The lines of the baseline and its smoothing weight: given, or chosen by
# the Laplace marginal likelihood (the steps, the derivative of the
# criterion at the estimates and the baseline's effective df).
baseline_lines <- function(x, digits) {
  sm <- x$smoothing
  chosen <- !is.null(sm) && nrow(sm) > 0L
  fin <- if (chosen) sm[nrow(sm), ]
  c(sprintf("Baseline: %d integrated-spline terms, hazard at time 0: %s%s%s\n", x$K, x$hazard0, hazard0_text(x$hazard0_aic, x$hazard0),
            if (chosen) sprintf("; effective df %s", format(fin$edf, digits = 2, nsmall = 1)) else ""),
    sprintf("Smoothing: lambda = %s%s\n", format(x$lambda, digits = digits),
            if (!chosen) " (not chosen from the data)"
            else sprintf(", the maximum of the Laplace marginal likelihood (%s in log(lambda) from %s; derivative %s)",
                         n_of(nrow(sm) - 1L, "step"), format(sm$lambda[1], digits = digits),
                         format(fin$gradient, digits = 2))))
}

# How the baseline's form at time 0 was chosen (see tovald.control(hazard0
# =)): from the data, with Akaike's criterion of the other form (that of
# the fit is on the line of the log-likelihood); "" when it was given.
hazard0_text <- function(aic, kept) {
  if (is.null(aic)) return("")
  other <- setdiff(c("zero", "free"), kept)
  v <- aic[[other]]
  at <- attr(aic, "r", exact = TRUE)
  sprintf(" (chosen from the data%s; Akaike's criterion %s with %s%s)",
          if (is.null(at)) "" else " at each point of the grid of r, see the profile",
          if (is.finite(v)) format(round(v, 2), nsmall = 2) else "not available (no converged fit)",
          if (other == "free") "the hazard free at time 0" else "a hazard of 0 at time 0",
          if (is.null(at)) "" else sprintf(" at r = %g, the nearest point of the grid", at))
}

# The profile over r of a summary: r, the penalised log-likelihood and its
# difference from the maximum, then what it says of r and of r's SE.
print_r_profile <- function(x, digits) {
  pr <- x$profile
  ll <- pr$penalised_logLik
  tab <- data.frame(r = format(signif(pr$r, digits), drop0trailing = TRUE),
                    penalised_logLik = format(ll, digits = max(5L, digits + 1L)),
                    difference = format(signif(ll - max(ll, na.rm = TRUE), 2), drop0trailing = TRUE),
                    converged = pr$converged, grid = pr$grid)
  if (!is.null(pr$hazard0)) tab$hazard0 <- pr$hazard0
  cat("\nProfile over r (penalised log-likelihood, difference from its maximum):\n")
  print(tab, row.names = FALSE)
  cat(paste0(x$r_note, "\n"), sep = "")
  if (!is.null(x$r_se) && !is.finite(x$r_se)) cat(sprintf("No standard error of r: %s\n", r_se_reason(x)))
}

#' @rdname tovald_boot
#' @param x a `tovald_boot` object.
#' @param digits significant digits.
#' @param ... unused.
#' @export
print.tovald_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- stats::complete.cases(x$t)
  cat(sprintf("%s: %d of %d replicates converged%s\n\n", boot_label(x$type), sum(ok), x$R,
              if (is.null(x$seed)) "" else sprintf(" (seed %s)", format(x$seed))))
  if (!any(ok)) return(invisible(x))
  tt <- x$t[ok, , drop = FALSE]
  tab <- cbind(estimate = x$t0, bias = colMeans(tt) - x$t0, "std. error" = apply(tt, 2, boot_se),
               SD = apply(tt, 2, stats::sd))
  print(tab, digits = digits)
  notes <- c(if (identical(x$type, "parametric")) "Events drawn from the fitted model"
             else if (!is.null(x$distinct))
               sprintf("Resamples held %.0f%% of the %d clusters distinct on average", 100 * mean(x$distinct) / x$fit$m,
                       x$fit$m),
             if (any(x$maximum[ok] > 1L, na.rm = TRUE))
               sprintf("%d replicates had their best maximum from another maximum of the fit", sum(x$maximum[ok] > 1L, na.rm = TRUE)),
             if (isTRUE(x$search.r)) "r chosen again in every replicate" else "r held at its estimate")
  if (!is.null(x$maximum)) cat("\n", paste(notes, collapse = "; "), "\n", sep = "")
  invisible(x)
}
