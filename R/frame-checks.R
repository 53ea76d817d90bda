# What the data can estimate: checks before the fit (aliased columns,
# events, clusters, parameters against subjects) and after it (estimates at
# a boundary, non-finite score).

n_of <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1) "" else "s")

is_constant <- function(v) diff(range(v)) <= 1e-10 * max(abs(v))

# Whether a cross-product matrix XtX is so well conditioned that X has
# full rank in a pivoted QR with tolerance tol: its estimated reciprocal
# condition number (1-norm) above 1e4 tol^2, so that the smallest singular
# value of X exceeds 100 tol times the largest.
well_conditioned <- function(XtX, tol) {
  rc <- tryCatch(rcond(XtX), error = function(e) 0)
  is.finite(rc) && rc > 1e4 * tol^2 * ncol(XtX)
}

# A dropped column described by the kept columns it is a combination of.
alias_text <- function(W, keep, k, cluster = FALSE) {
  v <- W[, k]
  nm <- colnames(W)[k]
  if (is_constant(v))
    return(sprintf("'%s' is constant%s", nm, if (cluster) " (it does not vary between clusters)" else ""))
  b <- qr.coef(qr(W[, keep, drop = FALSE]), v)
  b[!is.finite(b)] <- 0
  b <- signif(b, 3)
  used <- which(abs(b) > 1e-6)
  parts <- ifelse(colnames(W)[keep][used] == "(Intercept)", format(b[used]),
                  paste(format(b[used]), "*", colnames(W)[keep][used]))
  rhs <- gsub("+ -", "- ", paste(trimws(parts), collapse = " + "), fixed = TRUE)
  sprintf("'%s' = %s", nm, rhs)
}

# Aliased columns of the covariate designs, dropped. Both parts share the
# covariates: the cure part has an intercept and the hazard part the level
# of the baseline (a constant column would move every log spline
# coefficient), so the columns of X and Z are tested against a constant and
# against each other by a pivoted QR of [1, X, Z] over the subjects, as lm()
# does, but with every column centred and scaled first (the same column
# space, so a covariate of small spread around a large mean is not taken
# for a constant); a column that is (to 1e-7) a linear combination of
# earlier ones is dropped. Returns `dat` with the reduced designs,
# `aliased`, the names of the dropped columns of each part, and `cols_all`,
# the names of all columns.
drop_aliased <- function(dat, tol = 1e-7) {
  X <- dat$X; Z <- dat$Z
  W <- cbind(1, X, Z)
  colnames(W) <- c("(Intercept)", colnames(X), colnames(Z))
  dat$aliased <- list(X = character(0), Z = character(0))
  dat$cols_all <- list(X = colnames(X), Z = colnames(Z), cure = dat$cure_cols)
  const <- c(FALSE, vapply(seq_len(ncol(W))[-1L], function(j) is_constant(W[, j]), NA))
  ok <- which(!const)
  # the kept columns centred and scaled one at a time (as scale() does)
  Ws <- W
  n <- nrow(W)
  cm <- colMeans(W)
  for (j in ok[-1L]) {
    v <- W[, j] - cm[j]
    Ws[, j] <- v / sqrt(sum(v^2) / max(1, n - 1L))
  }
  # a well-conditioned design (the reciprocal condition number of its
  # cross-product far above tol^2) has full rank at tol; only a design
  # near that edge needs the pivoted QR of all its rows
  if (length(ok) == ncol(W) && well_conditioned(crossprod(Ws), tol)) return(dat)
  qw <- qr(Ws[, ok, drop = FALSE], tol = tol)
  keep <- sort(ok[qw$pivot[seq_len(qw$rank)]])
  if (length(keep) == ncol(W)) return(dat)
  drop <- setdiff(seq_len(ncol(W)), keep)
  inX <- drop <= 1L + ncol(X)
  txt <- vapply(seq_along(drop), function(i) alias_text(W, keep, drop[i], !inX[i]), "")
  dat$aliased <- list(X = colnames(W)[drop[inX]], Z = colnames(W)[drop[!inX]])
  message(sprintf("tovald: %s not estimable and dropped (%s); %s NA",
                  if (length(drop) == 1L) "1 covariate column is" else sprintf("%d covariate columns are", length(drop)),
                  paste(txt, collapse = "; "),
                  if (length(drop) == 1L) "its coefficients are" else "their coefficients are"))
  drop_columns(dat, dat$aliased)
}

# `dat` without the columns named in `aliased` (list of X and Z names).
drop_columns <- function(dat, aliased) {
  if (is.null(dat$cols_all))
    dat$cols_all <- list(X = colnames(dat$X), Z = colnames(dat$Z), cure = dat$cure_cols)
  dat$X <- dat$X[, setdiff(colnames(dat$X), aliased$X), drop = FALSE]
  dat$Z <- dat$Z[, setdiff(colnames(dat$Z), aliased$Z), drop = FALSE]
  dat$cure_cols <- setdiff(dat$cure_cols, unlist(aliased))
  dat$aliased <- aliased
  dat
}

# Events and clusters: the model needs both outcomes and several clusters.
check_outcomes <- function(event, id) {
  N <- length(event); ne <- sum(event); m <- length(unique(id))
  if (ne == 0)
    stop(sprintf("no events among the %s: the cure probability and the hazard cannot be estimated (the estimates would be the prior's)",
                 n_of(N, "subject")), call. = FALSE)
  if (ne == N)
    stop(sprintf("every subject had the event (%d of %d): the cure probability is at its boundary 0 and cannot be estimated; these data call for a model without a cure fraction",
                 ne, N), call. = FALSE)
  if (m == 1L)
    stop("the data have only 1 cluster: the random-effect sd (sigma) cannot be estimated; at least 2 clusters are needed",
         call. = FALSE)
  invisible(NULL)
}

# Events, clusters and subjects against the parameters. `npar` counts all
# parameters, `nreg` the regression parameters and sigma.
check_counts <- function(event, id, npar, nreg) {
  N <- length(event); ne <- sum(event); m <- length(unique(id))
  todo <- "use fewer covariates, fewer knots (tovald.control(nknots =)) or cure = \"intercept\""
  if (N <= npar)
    stop(sprintf("%s cannot determine %d parameters; %s", n_of(N, "subject"), npar, todo), call. = FALSE)
  if (min(ne, N - ne) < nreg)
    warning(sprintf("tovald: only %s %s for %d regression parameters: the estimates lean on the Cauchy prior and their standard errors are unreliable; %s",
                    if (ne <= N - ne) n_of(ne, "event") else n_of(N - ne, "subject"),
                    if (ne <= N - ne) sprintf("among %d subjects", N) else sprintf("of %d without the event", N),
                    nreg, todo), call. = FALSE)
  else if (m < 5L)
    warning(sprintf("tovald: only %s: the random-effect sd (sigma) rests on them and its standard error is unreliable",
                    n_of(m, "cluster")), call. = FALSE)
  invisible(NULL)
}

# Estimates at a boundary, judged on the standardised scale: a regression
# coefficient above `big` in absolute value (a change of one sd of a
# covariate, or of a 0/1 covariate, multiplying odds or hazards by more than
# exp(10)) is the mark of separation, held finite only by the Cauchy prior;
# sigma below 0.01 is at its boundary 0. Returns the names (user's) of the
# parameters at a boundary, with one warning each kind.
check_boundary <- function(theta, mod, nm, big = 10) {
  ix <- mod$ix
  reg <- c(ix$alpha[-1L], ix$betax, ix$betaz)
  sep <- reg[abs(theta[reg]) > big]
  a0 <- if (abs(theta[ix$alpha[1L]]) > big) ix$alpha[1L] else integer(0)
  sig0 <- exp(theta[ix$logsigma]) < 0.01
  held <- boundary_hold(mod$cauchy)
  if (length(sep))
    warning(sprintf("tovald: %s at a boundary (the data separate the outcomes by %s): the estimate%s %s and %s standard error and test are not meaningful; remove or recode the covariate, or merge sparse levels",
                    paste(nm[sep], collapse = ", "), if (length(sep) == 1L) "this covariate" else "these covariates",
                    if (length(sep) == 1L) " is" else "s are", held, if (length(sep) == 1L) "its" else "their"),
            call. = FALSE)
  if (length(a0))
    warning(sprintf("tovald: the cure probability is at its boundary %s (%s = %.3g): its estimate is %s; the data may not support a cure fraction (try cure = \"intercept\", fewer covariates, or a model without cure)",
                    if (theta[a0] < 0) "0" else "1", nm[a0], theta[a0], held), call. = FALSE)
  if (sig0)
    warning(sprintf("tovald: the random-effect sd is at its boundary 0 (sigma = %.2g): the data show no variation between clusters beyond the covariates; the SE and test of log(sigma) are not meaningful, and the other estimates are those of a model without the random effect (cauchy = TRUE keeps sigma away from 0)",
                    exp(theta[ix$logsigma])), call. = FALSE)
  nm[c(sep, a0, if (sig0) ix$logsigma)]
}

# What keeps an estimate at a boundary finite: the Cauchy prior, or (without
# it) only the point where the fit stopped.
boundary_hold <- function(cauchy)
  if (isTRUE(cauchy)) "held finite only by the Cauchy prior" else "finite only where the fit stopped (cauchy = FALSE)"

# The per-cluster scores of the robust (sandwich) covariance, with a
# warning when there are too few clusters for it: the scores of m clusters
# sum to about 0 at the estimates, so their cross-product has rank at most
# m - 1, and with fewer than the parameters the sandwich is singular.
robust_scores <- function(object) {
  S <- object$score_clusters
  np <- ncol(S)
  if (nrow(S) - 1L < np)
    warning(sprintf("tovald: the robust covariance rests on %s for %d parameters: it is singular (rank at most %d) and its standard errors are not reliable; use the model-based vcov(fit) or more clusters",
                    n_of(nrow(S), "cluster"), np, nrow(S) - 1L), call. = FALSE)
  S
}

# Non-finite score or information at the estimates.
check_finite <- function(score, nm) {
  bad <- !is.finite(score)
  if (any(bad))
    warning(sprintf("tovald: the score at the estimates is not finite for %s: the fit cannot be trusted; check for extreme covariate values or a boundary estimate, or simplify the model",
                    paste(nm[bad], collapse = ", ")), call. = FALSE)
  !any(bad)
}
