# Predictions: designs of new data, the predicted probabilities with their
# gradients in the parameters, delta-method intervals, predict().

# Design rows of new data: subject and cluster covariates and the cure
# part's design, built as at the fit (safe prediction): the terms carry the
# data-dependent parts of the covariates (`predvars`: poly(), scale(), ns()
# with the fit's coefficients, centres and knots), factors get the fit's
# levels, and only the columns the fit estimated (aliased ones dropped) are
# returned.
new_design <- function(object, newdata) {
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  tS <- object$terms_subj; tC <- stats::delete.response(object$terms_clus); tA <- object$terms_cure
  need <- unique(c(all.vars(tS), all.vars(tC), all.vars(tA), unlist(lapply(unlist(object$offsets), all.vars))))
  miss <- setdiff(need, names(newdata))
  if (length(miss))
    stop(sprintf("'newdata' lacks column%s %s", if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  newdata <- logical_columns(newdata, c(attr(tS, "dataClasses"), attr(tC, "dataClasses"),
                                        attr(tA, "dataClasses")))
  xl <- object$xlev
  design <- function(tt, contr, keep) {
    # the levels by the terms' variables, as named in the model frame
    # (`factor(g)` inline as well as `g`)
    vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
    mf <- stats::model.frame.default(tt, newdata, xlev = xl[intersect(names(xl), vars)],
                             na.action = stats::na.pass)
    if (!is.null(cl <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cl, mf)
    M <- stats::model.matrix(tt, mf, contrasts.arg = contr)
    j <- match(keep, colnames(M))
    if (anyNA(j))
      stop(sprintf("'newdata' does not give the column%s %s of the fit (check factor levels)",
                   if (sum(is.na(j)) > 1) "s" else "", paste0("'", keep[is.na(j)], "'", collapse = ", ")),
           call. = FALSE)
    M[, j, drop = FALSE]
  }
  mod <- object$model
  X <- design(tS, object$contr_X, mod$xnames)
  Z <- design(tC, object$contr_Z, mod$znames)
  # a cure part without terms of its own takes its columns from X and Z
  C <- if (is.null(tA)) cbind(X, Z)[, match(mod$cnames, c(mod$xnames, mod$znames)), drop = FALSE] else
    design(tA, object$contr_C, mod$cnames)
  # the offsets of the fit's formulas, on the new data
  env <- environment(object$formula)
  off <- lapply(c(hazard = "hazard", cure = "cure"), function(p) offset_values(object$offsets[[p]], newdata, env, p))
  list(X = X, Z = Z, C = C, offset = off)
}

# Columns that were logical at the fit, given as text or factor ("TRUE",
# "FALSE"), back to logical.
logical_columns <- function(newdata, classes) {
  for (v in intersect(names(classes)[classes == "logical"], names(newdata))) {
    val <- newdata[[v]]
    if (is.logical(val)) next
    lv <- as.logical(as.character(val))
    if (any(is.na(lv) & !is.na(val)))
      stop(sprintf("'newdata' column '%s' must be logical (TRUE/FALSE), as in the fit", v), call. = FALSE)
    newdata[[v]] <- lv
  }
  newdata
}

# Predictions for the rows of the fit padded with NA at the rows that
# na.action = na.exclude left out (as lm does); `x` a vector, a matrix with
# one row per subject, or a list of them.
pad_na <- function(object, x, apply = TRUE) {
  na <- object$na.action
  if (!apply || !inherits(na, "exclude")) return(x)
  if (is.list(x) && !is.data.frame(x)) {
    x[] <- lapply(x, function(e) if (is.numeric(e) && NROW(e) == object$model$N) stats::napredict(na, e) else e)
    return(x)
  }
  stats::napredict(na, x)
}

# Cumulative baseline hazard at times t.
baseline_cumhaz <- function(object, times) {
  B <- spline_basis(times, object$model$basis_spec)
  drop(B %*% exp(object$coefficients[block_index(object)$spline]))
}

# Its logarithm, exact where the log spline coefficients are far from 0.
log_baseline_cumhaz <- function(object, times)
  log_basis_sum(spline_basis(times, object$model$basis_spec), unname(object$coefficients[block_index(object)$spline]))

# Probabilities on their natural scale for design rows (W: subject and
# cluster covariates side by side, C: the cure part's design) at `times`, each row at its standardised
# random effect `b` (NA: averaged over the effect's normal distribution),
# with their gradients in the parameters. `type` "cure" gives the cure
# probability (one column), "susceptible" the survival S of a susceptible
# subject, "population" pi + (1 - pi) S, "event" its complement
# (1 - pi) (1 - S). With `A` (a matrix with one column
# per row) the results are A times the row results, e.g. averages over
# subjects. `db` (rows x parameters), when given, holds the derivatives of
# the rows' effects b in the parameters (predicted effects of clusters).
# With `pairwise` each row is at its own time (`times` one per row, T = 1).
# Returns `fit` (g x T) and, with `grad = TRUE`, `grad` (g x T x parameters).
pred_prob <- function(object, W, C, type, times, b, A = NULL, db = NULL, nodes = 40L, grad = TRUE,
                      pairwise = FALSE, offset = NULL) {
  cf <- unname(object$coefficients); ix <- object$model$ix
  n <- nrow(W)
  nocure <- isTRUE(object$model$nocure)
  Wa <- if (nocure) C else cbind(rep(1, n), C)
  # a model without a cure fraction: cure probability 0
  eta_c <- if (nocure) rep(-Inf, n) else drop(Wa %*% cf[ix$alpha]) + if (is.null(offset$cure)) 0 else offset$cure
  pi_ <- cure_prob(eta_c)
  if (type == "cure") { times <- 0; pairwise <- FALSE }
  nt <- if (pairwise) 1L else length(times)
  sp <- if (type == "cure") list(S = matrix(0, n, 1)) else
    surv_pieces(object, W, times, b, nodes, pairwise, offset$hazard)
  agg <- if (is.null(A)) function(M) M else function(M) A %*% M
  if (type == "cure") {
    fit <- matrix(pi_, n, 1L); Ma <- pi_ * (1 - pi_); Mb <- Ms <- Mu <- sp$S
  } else if (type == "susceptible") {
    fit <- sp$S; Ma <- 0 * sp$S; Mb <- sp$D; Ms <- sp$Ds; Mu <- sp$Du
  } else {
    # "event", 1 - "population", from the accurate complement F = 1 - S, so
    # that it keeps its relative accuracy where it is near 0
    sgn <- if (type == "event") -1 else 1
    fit <- if (type == "event") (1 - pi_) * sp$F else pi_ + (1 - pi_) * sp$S
    Ma <- sgn * pi_ * (1 - pi_) * sp$F; Mb <- sgn * (1 - pi_) * sp$D; Ms <- sgn * (1 - pi_) * sp$Ds
    Mu <- sgn * (1 - pi_) * sp$Du
  }
  Ma <- matrix(Ma, n, nt)
  # 1 - fit, accurate where fit is near 1
  comp <- agg(switch(type, cure = matrix(cure_prob(-eta_c), n, 1L), susceptible = sp$F,
                     population = (1 - pi_) * sp$F, event = fit))
  if (type == "event") comp <- 1 - comp
  fit <- agg(fit)
  if (!grad) return(list(fit = fit, comp = comp))
  g <- nrow(fit)
  grad <- array(0, c(g, nt, ix$npar))
  for (k in seq_along(ix$alpha)) grad[, , ix$alpha[k]] <- agg(Ma * Wa[, k])
  hz <- c(ix$betax, ix$betaz)
  for (k in seq_along(hz)) grad[, , hz[k]] <- agg(Mb * W[, k])
  grad[, , ix$logsigma] <- agg(Ms)
  if (type != "cure") {
    # d log Lambda0(t) / d g_k, the same for every row at one time
    G <- dlog_cumhaz(object, times)
    if (pairwise) {
      for (k in seq_along(ix$gamma)) grad[, , ix$gamma[k]] <- agg(Mb * G[, k])
    } else {
      AMb <- agg(Mb)
      for (k in seq_along(ix$gamma)) grad[, , ix$gamma[k]] <- AMb * rep(G[, k], each = g)
    }
  }
  if (!is.null(db) && type != "cure")
    for (k in which(colSums(db != 0) > 0)) grad[, , k] <- grad[, , k] + agg(Mu * db[, k])
  list(fit = fit, grad = grad, comp = comp)
}

# Survival of a susceptible subject S (n x T) for design rows W at their
# standardised effects b (NA: averaged over the effect by Gauss-Hermite
# quadrature), its complement F = 1 - S, its derivative D in the linear predictor (equal to that in
# log Lambda0), Ds in log sigma and Du in b. With `pairwise` row i is at
# times[i] only (n x 1).
surv_pieces <- function(object, W, times, b, nodes, pairwise = FALSE, offset = NULL) {
  cf <- unname(object$coefficients); ix <- object$model$ix
  r <- object$r
  # on the log scale: a covariate far from 0 gives a large linear predictor
  # and a baseline (at covariates 0) that is as small
  lL0 <- log_baseline_cumhaz(object, times)
  eta <- drop(W %*% cf[c(ix$betax, ix$betaz)]) + if (is.null(offset)) 0 else offset
  sg <- exp(cf[ix$logsigma])
  n <- length(eta); nt <- if (pairwise) 1L else length(times)
  at <- function(u) {
    H <- if (pairwise) matrix(exp(eta + sg * u + lL0), n, 1L) else exp(outer(eta + sg * u, lL0, "+"))
    S <- surv_susceptible(H, r)
    D <- -S * H / (1 + r * H)  # dS/dlog H of both survival forms
    list(S = S, F = event_susceptible(H, r), D = D, Ds = D * (sg * u), Du = D * sg)
  }
  b <- rep_len(b, n)
  cond <- !is.na(b)
  out <- at(ifelse(cond, b, 0))
  if (any(!cond)) {
    acc <- prior_average(function(u) at(rep(u, n)), nodes)
    for (nm in names(acc)) out[[nm]][!cond, ] <- acc[[nm]][!cond, , drop = FALSE]
  }
  for (nm in names(out)) dim(out[[nm]]) <- c(n, nt)
  out
}

# Derivatives of log Lambda0(t) in the log spline coefficients (T x K);
# zero at t = 0, where Lambda0 is 0.
dlog_cumhaz <- function(object, times) {
  B <- spline_basis(times, object$model$basis_spec)
  g <- unname(object$coefficients[block_index(object)$spline])
  # relative weights: the ratio is the same for exp(g - max(g))
  e <- exp(g - max(g))
  L0 <- drop(B %*% e)
  G <- B * matrix(e, nrow(B), length(e), byrow = TRUE) / L0
  G[L0 <= 0, ] <- 0
  G
}

# Delta-method standard errors and intervals from values p (natural scale)
# and their gradients. The interval is formed on the scale `scale` (logit or
# complementary log-log, log(-log p), the log cumulative hazard of a
# survival) and mapped back, so it stays in [0, 1] and shrinks with p - 0 or
# 1 - p where p is pinned at 0 or 1; where p is 0 or 1 the interval is the
# point itself. `comp`, 1 - p, computed accurately, keeps the scale
# accurate where p is near 1.
delta_interval <- function(fit, grad, V, scale, level, comp = 1 - fit) {
  Gm <- matrix(grad, length(fit), NROW(V))
  se <- sqrt(pmax(rowSums((Gm %*% V) * Gm), 0))
  dim(se) <- dim(fit)
  z <- stats::qnorm(1 - (1 - level) / 2)
  inner <- fit > 0 & comp > 0
  p <- ifelse(inner, fit, 0.5)
  cp <- ifelse(inner, comp, 0.5)
  if (scale == "logit") {
    h <- log(p) - log(cp); sh <- se / (p * cp); inv <- stats::plogis
  } else {
    lp <- ifelse(p < 0.5, log(p), log1p(-cp))
    h <- log(-lp); sh <- se / abs(p * lp); inv <- function(v) exp(-exp(v))
  }
  a <- inv(h - z * sh); b <- inv(h + z * sh)
  lower <- ifelse(inner, pmin(a, b), fit); upper <- ifelse(inner, pmax(a, b), fit)
  dim(lower) <- dim(upper) <- dim(fit)
  list(se = se, lower = lower, upper = upper)
}

# Standardised effects of the rows: the predicted effects of their
# clusters (re.form = NULL, clusters in the fit), otherwise 0, or NA
# (averaged over the effect) when `marginal`. Attribute "grad": their
# derivatives in the parameters (rows x parameters).
row_effects <- function(object, newdata, n, re.form, marginal, grad = TRUE) {
  none <- if (marginal) NA_real_ else 0
  if (!is.null(re.form)) {
    ok <- (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) ||
      (inherits(re.form, "formula") && identical(re.form[[length(re.form)]], 0))
    if (!ok) stop("'re.form' must be NA or ~0 (no cluster's effect) or NULL (conditional on the clusters' predicted effects)",
                  call. = FALSE)
    return(rep(none, n))
  }
  mod <- object$model
  if (is.null(newdata)) {
    j <- mod$cid[order(mod$ord)]
  } else {
    cn <- object$cluster_name
    if (is.null(newdata[[cn]]))
      stop(sprintf("'re.form = NULL' needs the cluster column '%s' in 'newdata'", cn), call. = FALSE)
    cl <- newdata[[cn]]
    if (length(cl) != n) stop("'newdata' rows and its cluster column do not match", call. = FALSE)
    j <- match(as.character(cl), as.character(mod$cluster_levels))
  }
  ce <- cluster_effects(object, unique(j[!is.na(j)]), grad)
  k <- match(j, ce$clusters)
  b <- ce$mean[k]
  b[is.na(k)] <- none
  db <- ce$grad[k, , drop = FALSE]
  db[is.na(k), ] <- 0
  structure(b, grad = db)
}

# Posterior means of the standardised random effects of clusters `js` at
# the estimates (effect_posterior()), and (with `grad`) their derivatives in
# the parameters (central differences, the nodes held where they are).
cluster_effects <- function(object, js, grad = TRUE) {
  post <- effect_posterior(object)
  post_mean <- function(th) {
    p <- post$at(th)
    rowSums(p$weights[js, , drop = FALSE] * p$nodes[js, , drop = FALSE])
  }
  th <- unname(object$coefficients)
  G <- matrix(0, length(js), length(th))
  if (grad) {
    h <- 1e-5
    for (k in seq_along(th)) {
      e <- replace(numeric(length(th)), k, h)
      G[, k] <- (post_mean(th + e) - post_mean(th - e)) / (2 * h)
    }
  }
  list(clusters = js, mean = post_mean(th), grad = G)
}

# Predictions at times other than that of the fit's observations when all
# of them were made at one time: the baseline there is the spline's shape,
# not the data's, and a warning says so.
one_time <- function(object, times) {
  tt <- range(object$model$time)
  other <- times[times > 0 & abs(times - tt[1]) > 1e-8 * tt[1]]
  if (tt[1] == tt[2] && length(other))
    warning(sprintf("tovald: every subject of the fit was observed at time %g: predictions at other times (here %s) come only from the shape the spline assumes, not from the data",
                    tt[1], paste(format(utils::head(other, 3)), collapse = ", ")), call. = FALSE)
}

#' Predictions from a tovald fit
#'
#' Cure probabilities, survival of susceptible subjects and population
#' survival for new data, with delta-method standard errors and intervals.
#'
#' `type = "cure"` gives the cure probability `pi = plogis(a0 + x'a_x + z'a_z)`
#' (with a cure formula, `plogis(a0 + w'a_w)` of its covariates `w`);
#' `"susceptible"` the survival of a susceptible subject at `times`,
#' `S(t) = exp(-Lambda0(t) exp(eta))` (\code{r = 0}) or
#' `(1 + r Lambda0(t) exp(eta))^(-1/r)`, `eta = x'b_x + z'b_z + sigma u`;
#' `"population"` gives `pi + (1 - pi) S(t)`, the probability that the event
#' has not happened by `t`. Times beyond the largest observation time are
#' held at it (the baseline is not extrapolated).
#'
#' The random effect, as in `lme4`: with `re.form = NA` (or `~0`) no
#' cluster's effect is used: the survival is that of a cluster with effect
#' `u = 0` (a median cluster), or, with `marginal = TRUE`, it is averaged over
#' the effect's normal distribution (40-point Gauss-Hermite quadrature), the
#' population-averaged prediction. With `re.form = NULL` each row is
#' conditional on the predicted effect of its cluster (the posterior mean of
#' `u` given the cluster's data, at the estimates), read from the cluster
#' column of `newdata`; rows of clusters that are not in the fit are
#' predicted as for `NA`. The cure probability does not involve the random
#' effect.
#'
#' Standard errors are from the delta method with [vcov()] of the fit; for
#' `re.form = NULL` they carry the dependence of the predicted effects on
#' the parameters, not the posterior spread of the effects themselves. Intervals are formed on
#' the logit scale (cure and population probabilities) or the complementary
#' log-log scale `log(-log S)` (susceptible survival; for \code{r = 0} this is
#' `log Lambda0(t) + eta`) and transformed back, so they stay in `[0, 1]`;
#' `se.fit` is the standard error of the probability itself.
#'
#' `times` gives the same times to every row (a matrix of rows by
#' times), unless each row is to be at its own time: `times` with one value
#' per row and `pairwise = TRUE`, or the name of a column of `newdata` (of
#' the fit's data without `newdata`), such as the observation times; the
#' result is then a vector, one value per row. A result that would need more
#' memory than the session has (estimated before any of it is allocated;
#' see `options(TOVALD.max_bytes =)`) is refused with its size.
#'
#' With `vcov = TRUE` the result also holds the covariance matrix of the
#' predicted values (`vcov`, delta method, with [vcov()] of the fit) and
#' their Jacobian in the parameters (`jacobian`, one row per value, one
#' column per estimated parameter), in the order of `as.vector(fit)` (the
#' rows at the first time, then at the second, ...): a contrast `c` of the
#' values, such as a difference between two covariate patterns or an
#' average marginal effect (the mean over rows of the difference between
#' the predictions with a covariate raised by one and as it is), has
#' standard error `sqrt(t(c) %*% vcov %*% c)`, and `jacobian` combines with
#' another covariance, such as `vcov(fit, type = "robust")`. The values keep
#' the row names of `newdata`. For the linear predictors of the two parts
#' (the logit of the cure probability and the hazard's linear predictor)
#' the methods of the emmeans package give estimated marginal means and
#' contrasts: see [tovald-emmeans].
#'
#' @param object a `tovald` fit.
#' @param newdata data frame with the covariates of both parts and of the
#'   cure formula (and the cluster column for `re.form = NULL`); the data of
#'   the fit when missing.
#' @param type `"cure"`, `"susceptible"` or `"population"`.
#' @param times observation times for the survival types: numbers, or
#'   the name of a column of `newdata` holding each row's own time.
#' @param pairwise logical: with `times` of one value per row, each row at
#'   its own time (a vector, one value per row) instead of every row at
#'   every time.
#' @param re.form `NA` or `~0` (no cluster's effect) or `NULL` (conditional
#'   on the clusters' predicted effects).
#' @param marginal logical: without a cluster's effect, average over the
#'   random effect (`TRUE`) or take it at 0 (`FALSE`).
#' @param se.fit logical: return standard errors.
#' @param interval `"none"` or `"confidence"` (pointwise intervals).
#' @param level confidence level.
#' @param vcov logical: also return the covariance matrix of the predicted
#'   values and their Jacobian in the parameters (see Details).
#' @param ... unused.
#' @return Without `se.fit`, `vcov` and intervals, a vector (type `"cure"`,
#'   or each row at its own time) or a matrix with one row per row of
#'   `newdata` and one column per time, named by the row names of `newdata`.
#'   Otherwise a list with `fit` (that vector or matrix), `se.fit` (when
#'   asked), `lower` and `upper` (for `interval = "confidence"`), all of the
#'   same shape, `scale`, the scale of the intervals, and with `vcov = TRUE`
#'   `vcov` and `jacobian`.
#' @inherit tovald references
#' @seealso [plot.tovald()], which draws these curves; [fitted.tovald()]
#'   for the subjects of the fit; [tovald.object].
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'               time = "obs_time", cluster = "id")
#' nd <- data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0)
#' predict(fit, nd, type = "cure", se.fit = TRUE, interval = "confidence")
#' predict(fit, nd, type = "population", times = c(1, 2, 4), marginal = TRUE,
#'         interval = "confidence")$lower
#' # conditional on the predicted effects of clusters 1 and 2
#' predict(fit, data.frame(nd, id = 1:2), type = "population", times = 2,
#'         re.form = NULL)
#' # each subject at its own observation time
#' head(predict(fit, tovald_example, type = "population", times = "obs_time"))
#' # the difference in cure probability between x2 = 1 and x2 = 0, with its SE
#' p <- predict(fit, nd, type = "cure", vcov = TRUE)
#' k <- c(-1, 1)
#' c(estimate = sum(k * p$fit), se = sqrt(drop(k %*% p$vcov %*% k)))
#' @export
predict.tovald <- function(object, newdata, type = c("cure", "susceptible", "population"),
                           times = NULL, re.form = NA, marginal = FALSE, se.fit = FALSE,
                           interval = c("none", "confidence"), level = 0.95, pairwise = FALSE,
                           vcov = FALSE, ...) {
  type <- match.arg(type)
  interval <- match.arg(interval)
  for (a in c("se.fit", "marginal", "pairwise", "vcov")) {
    v <- get(a)
    if (!is.logical(v) || length(v) != 1L || is.na(v))
      stop(sprintf("'%s' must be TRUE or FALSE", a), call. = FALSE)
  }
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  mod <- object$model
  own <- missing(newdata) || is.null(newdata)
  if (own) {
    newdata <- NULL
    X <- mod$X[order(mod$ord), , drop = FALSE]
    Z <- mod$Zs[order(mod$ord), , drop = FALSE]
    C <- cure_matrix(mod, order(mod$ord))
    rn <- rownames(mod$frame)
    off <- list(cure = mod$off_cure[order(mod$ord)], hazard = mod$off_hazard[order(mod$ord)])
  } else {
    d <- new_design(object, newdata)
    X <- d$X; Z <- d$Z; C <- d$C; off <- d$offset
    rn <- rownames(newdata)
  }
  if (ncol(X) != mod$p || ncol(Z) != mod$q || ncol(C) != length(mod$cnames))
    stop("'newdata' gives a design that does not match the fit (check factor levels)", call. = FALSE)
  if (length(rn) != nrow(X)) rn <- NULL
  if (type != "cure") {
    tm <- row_times(object, newdata, times, pairwise, nrow(X), type)
    times <- tm$times; pairwise <- tm$pairwise
  } else pairwise <- FALSE
  want_se <- se.fit || vcov || interval != "none"
  check_predict_size(nrow(X), if (type == "cure" || pairwise) 1L else length(times),
                     length(object$coefficients), want_se, vcov)
  one_time(object, if (type != "cure") times)
  b <- if (type == "cure") NA_real_ else row_effects(object, newdata, nrow(X), re.form, marginal, want_se)
  pr <- pred_prob(object, unname(cbind(X, Z)), unname(C), type, times, b, db = attr(b, "grad"), grad = want_se,
                  pairwise = pairwise, offset = off)
  shape <- function(M) {
    if (type == "cure" || pairwise) return(stats::setNames(M[, 1L], rn))
    dimnames(M) <- list(rn, format(times))
    M
  }
  out <- shape(pr$fit)
  if (want_se) {
    scale <- if (type == "susceptible") "cloglog" else "logit"
    V <- unname(object$vcov)
    di <- delta_interval(pr$fit, pr$grad, V, scale, level, pr$comp)
    out <- list(fit = out)
    if (se.fit) out$se.fit <- shape(di$se)
    if (interval != "none") { out$lower <- shape(di$lower); out$upper <- shape(di$upper) }
    out$scale <- scale
    if (vcov) out[c("vcov", "jacobian")] <- prediction_vcov(object, pr$grad, V, rn,
                                                           if (type != "cure" && !pairwise) times)
  }
  if (!vcov) return(pad_na(object, out, own))
  cov <- out[c("vcov", "jacobian")]
  out <- pad_na(object, out[setdiff(names(out), names(cov))], own)
  c(out, cov)
}

# The times of the rows: `times` for every row, or each row at its own time
# (`pairwise`, or `times` the name of a column of `newdata`, of the fit's
# data without it). Returns the times and whether they are pairwise.
row_times <- function(object, newdata, times, pairwise, n, type) {
  if (is.character(times) && length(times) == 1L) {
    src <- if (is.null(newdata)) object$model$frame else newdata
    if (is.null(src[[times]]))
      stop(sprintf("'times' = \"%s\" is not a column of %s", times,
                   if (is.null(newdata)) "the fit's data" else "'newdata'"), call. = FALSE)
    times <- src[[times]]
    pairwise <- TRUE
  }
  if (is.null(times) || !is.numeric(times) || (!length(times) && !(pairwise && n == 0L)) ||
      any(!is.finite(times)) || any(times < 0))
    stop("'times' must be given as non-negative numbers (or the name of a column of 'newdata') for type = \"",
         type, "\"", call. = FALSE)
  if (pairwise && length(times) != n)
    stop(sprintf("'times' has %d values; with pairwise = TRUE it needs one per row of 'newdata' (%d)",
                 length(times), n), call. = FALSE)
  list(times = as.numeric(times), pairwise = pairwise)
}

# Refuse, before anything is allocated, a prediction whose working arrays
# would not fit in memory: the survival pieces of every row at every time
# (some 16 n x T matrices), with standard errors their gradients in every
# parameter (the array and the three copies of its size that the delta
# method makes: 4 n x T x P), with `vcov` the (n T) x (n T) covariance and
# its product. (Measured: 1000 rows at 1000 times with 18 parameters peak
# at 700 MB.) The limit is options(TOVALD.max_bytes =), by default half the
# memory the system reports available (8 GB where it reports none).
check_predict_size <- function(n, nt, np, se, vcov) {
  cells <- as.numeric(n) * nt
  bytes <- 8 * cells * (16 + if (se) 4 * np else 0) + if (vcov) 2 * 8 * cells^2 else 0
  lim <- getOption("TOVALD.max_bytes")
  if (is.null(lim)) lim <- 0.5 * memory_available()
  if (bytes <= lim) return(invisible(bytes))
  size <- function(b) format(structure(b, class = "object_size"), units = "auto", standard = "SI", digits = 3L)
  stop(sprintf("predict(): %d rows at %s%s need about %s of memory, more than the %s this session allows (options(TOVALD.max_bytes =)); predict fewer rows or times at a time%s%s",
               n, if (nt == 1L) "one time each" else sprintf("%d times", nt),
               if (vcov) " with their covariance" else if (se) " with standard errors" else "",
               size(bytes), size(lim),
               if (nt > 1L) ", or give each row its own time (pairwise = TRUE with one time per row, or times = the name of a column of 'newdata')" else "",
               if (vcov) ", or without vcov = TRUE" else ""), call. = FALSE)
}

# Bytes of memory the system reports available (MemAvailable of
# /proc/meminfo), 16 GB where it reports none.
memory_available <- function() {
  mi <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", grep("^MemAvailable:", mi, value = TRUE))))
  if (length(kb) == 1L && is.finite(kb) && kb > 0) 1024 * kb else 16e9
}

# The covariance of predicted values (grad: g x T x P) by the delta method
# with V, and their Jacobian, both labelled by row (and time).
prediction_vcov <- function(object, grad, V, rn, times) {
  dg <- dim(grad)
  J <- matrix(grad, dg[1] * dg[2], dg[3])
  if (is.null(rn)) rn <- as.character(seq_len(dg[1]))
  lab <- if (is.null(times)) rn else paste0(rep(rn, dg[2]), ", t = ", rep(format(times), each = dg[1]))
  dimnames(J) <- list(lab, names(object$coefficients))
  Vp <- J %*% V %*% t(J)
  Vp <- (Vp + t(Vp)) / 2
  dimnames(Vp) <- list(lab, lab)
  list(Vp, J)
}
