# Likelihood-ratio tests of nested fits.

#' Likelihood-ratio tests of nested tovald fits
#'
#' Compares fits of the same data by their marginal log-likelihoods, as
#' `anova()` does for nested [glm()] or lme4 fits: the fits are ordered by
#' their number of parameters and each is tested against the one before it
#' with the statistic `2 (logLik1 - logLik0)`, referred to a chi-squared
#' distribution with the difference in the number of estimated parameters
#' as degrees of freedom. (`AIC` is that of [AIC()], which counts the
#' effective degrees of freedom of the penalised fit.)
#'
#' The log-likelihoods are those of [logLik.tovald()]: the marginal
#' log-likelihood without the penalty terms, at the penalised estimates.
#' With the default weak Cauchy terms and the same spline basis and
#' smoothing weight in both fits the test is the usual one to a close
#' approximation. Nested fits should share the smoothing weight, which is
#' chosen from the data for each fit (`lambda = NULL`): when the weights
#' differ, the fits are refitted at the weight of the largest model (the
#' one with the most parameters), with a message saying so (`refit = FALSE`
#' keeps them as they are). Fits that differ in anything but their
#' covariates are not nested, and no test is given between them (its columns are `NA`, with a
#' warning and a line of the heading saying why): fits at other values of
#' `r` (a fit with `r` chosen from a grid is compared only with fits over
#' the same grid), with other spline bases (knots, degree, the hazard at
#' time 0) or with other smoothing weights (beyond a relative difference of
#' 1e-8: with `refit = FALSE`, or where a fit's call could not be evaluated
#' again). Their AIC can still be
#' compared. Nesting of the covariates (every covariate of each part of
#' the smaller model in that part of the larger: a cure formula inside a
#' larger one, such as `cure = ~ 1` inside `cure = ~ x1` inside the
#' default, or `event ~ x1 | z1` with `cure = ~ x1 + x3` inside
#' `event ~ x1 + x3 | z1` with the same cure formula) is the user's
#' responsibility; the same subjects in another order of the rows are the
#' same data; fits of different data (other
#' subjects, clusters, events or observation times) are refused.
#'
#' @section Is a cure fraction needed?:
#' A fit without a cure fraction (`cure = "none"`, cure probability 0)
#' is nested in each fit with one: its cure probability 0 is the limit
#' `logit(pi) = -Inf` of the cure intercept, a point that is not in the
#' parameter space of the cure model but on the boundary of the space of
#' the cure probability `pi` in `[0, 1)`. The likelihood ratio then does
#' not have the usual chi-squared distribution. For a single cure
#' intercept (`cure = "intercept"`) its limit under no cure is the 50:50
#' mixture of a point mass at 0 (chi2_0) and chi2_1 (Self and Liang 1987;
#' Maller and Zhou 1996 derive it for the test of no cured subjects, with
#' the test carried out on the cure probability `pi`, for which 0 is a
#' boundary point of its range), so the p-value is half that of chi2_1;
#' `anova(fit_none, fit_cure)` gives it and says so in its heading. With
#' `k` cure covariates the table uses the 50:50 mixture of chi2_k and
#' chi2_(k+1), which is only an approximation: when no one is cured the
#' coefficients of the cure covariates are not identified (the problem of
#' Davies 1977), and the limit distribution of the statistic depends on
#' the data; a parametric bootstrap of the statistic (data drawn from the
#' fit without cure, both models refitted to each) is the safer reference
#' then. The Cauchy term on the cure coefficients
#' keeps the fit with a cure fraction from reaching the boundary, so the
#' statistic can be slightly negative, reported as a p-value of 1.
#'
#' In the package's simulation of the test under no cure (1,000 data sets
#' of 100 clusters of 5 subjects, none cured, `lambda = 1`;
#' `system.file("study", "boundary-lrt.R", package = "TOVALD")`) the
#' mixture's p-value fell below 0.05 in 5.7% of the data sets and below
#' 0.10 in 9.9% for a cure intercept (5.9% and 10.1% with
#' `cauchy = FALSE`), where chi2_1 gave 3.2%; with one cure covariate
#' (`cure = ~ x1`, the mixture of chi2_1 and chi2_2) 4.9% and 8.6%.
#'
#' @section Parameters held at given values:
#' A fit with `fixed =` ([tovald()]) is nested in the same model with
#' those parameters free; the held parameters are not counted in `npar`,
#' so `Df` is the number of parameters freed. An `offset()` of a known
#' effect is the same model as that coefficient held at its value.
#'
#' @param object a `tovald` fit.
#' @param ... further `tovald` fits.
#' @param refit logical: refit the fits whose smoothing weight differs from
#'   that of the largest model at its weight (their calls are evaluated
#'   again where `anova()` is called).
#' @return A data frame of class `anova` with one row per fit and columns
#'   `npar` (number of estimated parameters), `AIC`, `logLik`, `Chisq`, `Df` (its
#'   degrees of freedom) and `Pr(>Chisq)`; the formulas are in its heading.
#' @references
#' Davies, R. B. (1977). Hypothesis testing when a nuisance parameter is
#' present only under the alternative. *Biometrika*, 64, 247--254.
#'
#' Maller, R. A. and Zhou, S. (1996). *Survival Analysis with Long-Term
#' Survivors*. Chichester: Wiley.
#'
#' Self, S. G. and Liang, K.-Y. (1987). Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions. *Journal of the American Statistical Association*, 82,
#' 605--610.
#' @seealso [logLik.tovald()] for the log-likelihood and its degrees of
#'   freedom; [summary.tovald()]; [confint.tovald()] for profile intervals,
#'   which test one parameter at a time.
#' @examples
#' fit1 <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'                time = "obs_time", cluster = "id")
#' fit0 <- update(fit1, event ~ x1 | z1)
#' # fit0 is refitted at the smoothing weight of fit1 when the two differ
#' anova(fit0, fit1)
#' # is a cure fraction needed? (the test at the boundary)
#' fc <- tovald(event ~ x1 | z1, data = tovald_example, time = obs_time,
#'              cluster = id, cure = "intercept", lambda = 1)
#' fn <- update(fc, cure = "none")
#' anova(fn, fc)
#' @importFrom stats anova
#' @export
anova.tovald <- function(object, ..., refit = TRUE) {
  fits <- c(list(object), list(...))
  args <- as.list(match.call(expand.dots = TRUE))[-1L]
  args$refit <- NULL
  nm <- make.unique(vapply(args, function(e) paste(deparse(e), collapse = ""), ""))
  if (!all(vapply(fits, inherits, NA, "tovald")))
    stop("anova(): every argument must be a tovald fit", call. = FALSE)
  if (!is.logical(refit) || length(refit) != 1L || is.na(refit))
    stop("anova(): 'refit' must be TRUE or FALSE", call. = FALSE)
  if (length(fits) < 2L)
    stop("anova(): give two or more nested tovald fits of the same data", call. = FALSE)
  for (k in seq_along(fits)[-1L]) same_data(fits[[1L]], fits[[k]], nm[1L], nm[k])
  # fits at other r or on other bases are no nested pair at any weight: no refit
  other <- vapply(fits[-1L], function(f) !is.na(not_nested(fits[[1L]], f, lambda = FALSE)), NA)
  if (refit && !any(other)) fits <- common_lambda(fits, nm, parent.frame())
  ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), 0)
  aic <- vapply(fits, stats::AIC, 0)
  # parameters held at given values are not estimated
  np <- vapply(fits, function(f) length(f$coefficients) - length(f$fixed), 0L)
  o <- order(np)
  fits <- fits[o]; ll <- ll[o]; aic <- aic[o]; np <- np[o]; nm <- nm[o]
  chisq <- c(NA, 2 * diff(ll))
  df <- c(NA, diff(np))
  # each fit is tested against the one before it, when the two are nested
  why <- c(NA_character_, vapply(seq_along(fits)[-1L], function(i) not_nested(fits[[i - 1L]], fits[[i]]), ""))
  untested <- which(!is.na(why))
  chisq[untested] <- NA
  df[untested] <- NA
  # the test of a cure fraction against the fit without one is at the
  # boundary of the parameter space
  bnd <- c(FALSE, vapply(seq_along(fits)[-1L], function(k)
    isTRUE(fits[[k - 1L]]$model$nocure) && !isTRUE(fits[[k]]$model$nocure), NA))
  bnd[untested] <- FALSE
  pv <- ifelse(!is.na(df) & df > 0,
               ifelse(bnd, boundary_pvalue(chisq, df), stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE)), NA)
  lines <- sprintf("No test of %s against %s: %s", nm[untested], nm[untested - 1L], why[untested])
  if (length(lines))
    warning(paste0("anova(): ", sub("^No", "no", lines), collapse = "\n"), call. = FALSE)
  tab <- data.frame(npar = np, AIC = aic, logLik = ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = pv, check.names = FALSE, row.names = nm)
  forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = ""), "")
  head <- c("Likelihood-ratio tests of nested mixture cure models\n",
            paste0(nm, ": ", forms, ", r = ", vapply(fits, function(f) format(f$r), ""),
                   ", cure: ", vapply(fits, function(f) cure_label(f$cure), ""),
                   vapply(fits, function(f) if (length(f$fixed)) paste0(", fixed: ", paste0(names(f$fixed), " = ", format(f$fixed), collapse = ", ")) else "", ""),
                   collapse = "\n"),
            if (any(bnd)) paste0("\n", boundary_note(df[bnd]), "\n"),
            if (length(lines)) paste0("\n", paste(lines, collapse = "\n")))
  structure(tab, heading = head, class = c("anova", "data.frame"))
}

# The p-value of the likelihood ratio `x` for a cure fraction of `df`
# parameters against the model without one: the 50:50 mixture of
# chi-squared distributions with df - 1 and df degrees of freedom (chi2_0
# the point mass at 0), the limit of Self and Liang (1987) for one
# parameter on the boundary.
boundary_pvalue <- function(x, df) {
  x <- pmax(x, 0)
  upper <- function(k) ifelse(k > 0, stats::pchisq(x, pmax(k, 1), lower.tail = FALSE), as.numeric(x <= 0))
  0.5 * upper(df - 1) + 0.5 * upper(df)
}

boundary_note <- function(df) {
  paste0("The test of the cure fraction against the model without one (cure = \"none\", cure probability 0, a point on the boundary of the parameter space) refers the statistic to the 50:50 mixture of chi-squared distributions with Df - 1 and Df degrees of freedom (Self and Liang 1987; for one cure intercept chi2_0 and chi2_1, as Maller and Zhou 1996 give for the test of no cure)",
         if (any(df > 1)) "; with cure covariates this is an approximation (their coefficients are not identified when no one is cured): see ?anova.tovald" else "",
         ".")
}

# Stop unless two fits describe the same subjects, in any order of the
# rows: the number of subjects, the cluster sizes, and the pairs of
# observation time and event.
same_data <- function(a, b, na, nb) {
  ma <- a$model; mb <- b$model
  ok <- ma$N == mb$N && ma$m == mb$m && identical(sort(ma$nvec), sort(mb$nvec))
  if (!is.null(ma$shards) || !is.null(mb$shards)) {
    # fits of data on shards: the same shares, the same subjects kept
    ok <- ok && identical(ma$shards$key, mb$shards$key) && identical(ma$events, mb$events)
  } else {
    oa <- order(ma$time, ma$delta); ob <- order(mb$time, mb$delta)
    ok <- ok && identical(ma$delta[oa], mb$delta[ob]) && isTRUE(all.equal(ma$time[oa], mb$time[ob], tolerance = 0))
  }
  if (!ok)
    stop(sprintf("anova(): %s and %s are fits of different data (%d subjects in %d clusters against %d in %d, or other events or times); a likelihood-ratio test needs the same subjects",
                 na, nb, ma$N, ma$m, mb$N, mb$m), call. = FALSE)
  invisible(TRUE)
}

# Why fit b is not nested in fit a (or a in b), whatever their
# covariates, or NA when it may be: another r (fits with r chosen over the
# same grid may be compared), another spline basis (knots, degree, hazard at
# time 0) or another smoothing weight, beyond rounding (with `lambda`).
not_nested <- function(a, b, lambda = TRUE) {
  grid <- function(f) if (!is.null(f$profile)) sort(unique(f$profile$r))
  same_grid <- !is.null(grid(a)) && isTRUE(all.equal(grid(a), grid(b)))
  if (!same_grid && (!is.null(grid(a)) || !is.null(grid(b))))
    return(sprintf("one fit chose r from a grid and the other %s; a fit at fixed r is not nested in a fit over a grid of r",
                   if (is.null(grid(a)) || is.null(grid(b))) "holds it fixed" else "from another grid"))
  if (!same_grid && !isTRUE(all.equal(a$r, b$r, tolerance = 1e-8)))
    return(sprintf("they are fitted at r = %s and r = %s, survival families that are not nested in one another; compare them by AIC, or fit r from a grid (tovald(r = seq(0, 2, 0.25)))",
                   format(a$r), format(b$r)))
  ba <- a$model$basis_spec; bb <- b$model$basis_spec
  num_same <- function(x, y) length(x) == length(y) && isTRUE(all.equal(x, y, tolerance = 1e-8, check.attributes = FALSE))
  if (!num_same(ba$knots, bb$knots) || !num_same(ba$boundary, bb$boundary) || !identical(ba$degree, bb$degree) ||
      !identical(isTRUE(ba$intercept), isTRUE(bb$intercept)))
    return(sprintf("they have different spline bases of the baseline (%d and %d terms; knots, degree or hazard at time 0 differ), so neither is the other with coefficients removed; refit one with the 'knots' and 'hazard0' of the other",
                   a$model$K, b$model$K))
  if (lambda && !num_same(a$model$lambda, b$model$lambda))
    return(sprintf("they have different smoothing weights (lambda = %s and %s), so their baselines are penalised differently and neither is nested in the other; refit the smaller with the lambda of the larger (lambda = fit$model$lambda)",
                   format(a$model$lambda, digits = 4), format(b$model$lambda, digits = 4)))
  NA_character_
}

# Whether the fits' smoothing weights agree (to 1e-8 of their size: the
# same weight chosen from the same data in another row order differs by
# rounding).
same_lambda <- function(fits) {
  lam <- vapply(fits, function(f) f$model$lambda, 0)
  all(abs(lam - lam[1L]) <= 1e-8 * max(abs(lam), 1e-8))
}

# The fits with those whose smoothing weight differs from that of the
# largest (most parameters) refitted at its weight, their calls evaluated
# in `env` (where anova() was called), with a message naming them. A call
# that cannot be evaluated there leaves its fit as it was (not_nested()
# then gives no test).
common_lambda <- function(fits, nm, env) {
  if (same_lambda(fits)) return(fits)
  big <- which.max(vapply(fits, function(f) length(f$coefficients), 0L))
  lam <- fits[[big]]$model$lambda
  redo <- which(vapply(fits, function(f) abs(f$model$lambda - lam) > 1e-8 * max(lam, 1e-8), NA))
  done <- character(0)
  for (k in redo) {
    f <- tryCatch(refit_at(fits[[k]], env, lambda = lam), error = function(e) NULL)
    if (!is.null(f)) { fits[[k]] <- f; done <- c(done, nm[k]) }
  }
  if (length(done))
    message(sprintf("anova(): %s refitted at the smoothing weight of %s (lambda = %s), so that the fits differ only in their covariates (refit = FALSE keeps %s as %s)",
                    paste(done, collapse = ", "), nm[big], format(lam, digits = 6),
                    if (length(done) > 1L) "them" else "it", if (length(done) > 1L) "they were" else "it was"))
  fits
}

# A fit made again from its call with the arguments in `...` (values, put
# in the call as they are) changed, evaluated in `env`.
refit_at <- function(object, env, ...) {
  call <- object$call
  ch <- list(...)
  # (a NULL takes the argument out of the call)
  for (a in names(ch)) if (!is.null(ch[[a]]) || a %in% names(call)) call[[a]] <- ch[[a]]
  eval(call, env)
}

#' Likelihood-ratio tests of dropping each term of a tovald fit
#'
#' Refits the model without each term of each part in turn and tests it
#' against the fit, as [drop1()] does for [glm()]: the hazard part's
#' subject and cluster terms (the cure part kept as it is) and the terms of
#' the cure part (the hazard part kept). With the default cure part
#' (`cure = "covariates"`, every covariate of the formula) a covariate is
#' thus tested in one part at a time. The refits hold the smoothing weight
#' and `r` at those of the fit (an estimated `r` at its estimate), so that
#' they differ from it only in the term dropped; the statistic
#' `2 (logLik - logLik without the term)` is referred to a chi-squared
#' distribution with the number of parameters the term has. The refits
#' evaluate the fit's call again where `drop1()` is called.
#'
#' @param object a `tovald` fit.
#' @param scope terms to drop: names as in the result's rows (`"hazard: x1"`,
#'   `"cure: x1"`), or the term labels of either part (`"x1"`: both);
#'   all by default.
#' @param test `"Chisq"` (the likelihood-ratio test) or `"none"`.
#' @param k the penalty per parameter of the AIC column.
#' @param ... unused.
#' @return A data frame of class `anova` with one row for the fit
#'   (`<none>`) and one per term dropped, and columns `Df`, `logLik`, `AIC`
#'   and (with `test = "Chisq"`) `LRT` and `Pr(>Chi)`.
#' @seealso [anova.tovald()] for nested fits of one's own.
#' @examples
#' \donttest{
#' fit <- tovald(event ~ x1 + x2 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' drop1(fit)
#' }
#' @importFrom stats drop1
#' @export
drop1.tovald <- function(object, scope, test = c("Chisq", "none"), k = 2, ...) {
  test <- match.arg(test)
  if (length(list(...))) stop(sprintf("drop1(): unknown argument%s %s", if (length(list(...)) > 1L) "s" else "",
                                      paste0("'", names(list(...)), "'", collapse = ", ")), call. = FALSE)
  cand <- drop_candidates(object)
  if (!missing(scope)) {
    if (inherits(scope, "formula")) scope <- attr(stats::terms(scope), "term.labels")
    keep <- names(cand) %in% scope | vapply(cand, `[[`, "", "term") %in% scope
    bad <- setdiff(scope, c(names(cand), vapply(cand, `[[`, "", "term")))
    if (length(bad))
      stop(sprintf("drop1(): 'scope': no term %s in the fit; its terms are %s", paste0("'", bad, "'", collapse = ", "),
                   paste0("'", names(cand), "'", collapse = ", ")), call. = FALSE)
    cand <- cand[keep]
  }
  env <- parent.frame()
  lam <- object$model$lambda
  bar <- progress_start("Refitting without each term", length(cand))
  fits <- vector("list", length(cand))
  for (i in seq_along(cand)) {
    fits[[i]] <- refit_at(object, env, formula = cand[[i]]$formula, cure = cand[[i]]$cure, lambda = lam,
                          r = object$r, fixed = fixed_without(object, env, names(cand)[i]))
    progress_tick(bar, i)
  }
  progress_done(bar)
  ll0 <- as.numeric(stats::logLik(object))
  # parameters held at given values are not tested (a term held whole has Df 0)
  free <- function(f) length(f$coefficients) - length(f$fixed)
  ll <- c(ll0, vapply(fits, function(f) as.numeric(stats::logLik(f)), 0))
  df <- c(NA, free(object) - vapply(fits, free, 0L))
  edf <- c(attr(stats::logLik(object), "df"), vapply(fits, function(f) attr(stats::logLik(f), "df"), 0))
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + k * edf, row.names = c("<none>", names(cand)),
                    check.names = FALSE)
  if (test == "Chisq") {
    tab$LRT <- c(NA, 2 * (ll0 - ll[-1L]))
    tab[["Pr(>Chi)"]] <- c(NA, ifelse(df[-1L] > 0, stats::pchisq(pmax(tab$LRT[-1L], 0), df[-1L], lower.tail = FALSE), NA))
  }
  structure(tab, heading = c("Single term deletions (likelihood-ratio tests, refits at the fit's lambda and r)\n",
                             sprintf("Model: %s, r = %s, cure: %s", paste(deparse(object$formula), collapse = ""),
                                     format(object$r), cure_label(object$cure))),
            class = c("anova", "data.frame"))
}

# The values held (tovald(fixed =)) of the fit's call without those of the
# term drop1() drops (`drop`, as "hazard: x1"): the parameters of a factor
# are named by its levels. NULL when the call holds none.
fixed_without <- function(object, env, drop) {
  fx <- eval(object$call$fixed, env)
  if (is.null(fx)) return(NULL)
  part <- sub(":.*", "", drop)
  term <- sub("^[a-z]+: ", "", drop)
  cols <- if (term %in% names(object$xlev)) paste0(term, object$xlev[[term]]) else term
  fx[!(names(fx) %in% paste0(part, ":", cols))]
}

# The terms drop1() can drop: for each, the formula and the cure part of
# the fit without it, by name ("hazard: x1", "cure: x1").
drop_candidates <- function(object) {
  cf <- cure_formula_of(object)
  labels <- function(tt) {
    lab <- attr(tt, "term.labels")
    lab[!grepl("|", lab, fixed = TRUE)]
  }
  out <- list()
  one <- function(part, term, formula, cure) out[[paste0(part, ": ", term)]] <<- list(term = term, formula = formula, cure = cure)
  for (t in labels(object$terms_subj))
    one("hazard", t, update_formula(object$formula, str2lang(sprintf(". ~ . - %s | .", t))), cf)
  for (t in labels(stats::delete.response(object$terms_clus)))
    one("hazard", t, update_formula(object$formula, str2lang(sprintf(". ~ . | . - %s", t))), cf)
  for (t in labels(stats::terms(cf)))
    one("cure", t, object$formula, stats::update.formula(cf, str2lang(sprintf("~ . - %s", t))))
  out
}
