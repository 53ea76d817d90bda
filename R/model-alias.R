# Design columns that the data cannot estimate: constant or aliased columns, dropped with a message.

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

# Columns of W (its first the intercept) that are constant or (to tol) a
# linear combination of earlier ones, by a pivoted QR of the columns
# centred and scaled first (the same column space, so a covariate of small
# spread around a large mean is not taken for a constant), as lm() finds
# them: `drop`, their positions, and `text`, what each is (`cluster`
# marks the columns of cluster covariates).
aliased_columns <- function(W, tol, cluster = logical(ncol(W))) {
  none <- list(drop = integer(0), text = character(0))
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
  if (length(ok) == ncol(W) && well_conditioned(crossprod(Ws), tol)) return(none)
  qw <- qr(Ws[, ok, drop = FALSE], tol = tol)
  keep <- sort(ok[qw$pivot[seq_len(qw$rank)]])
  if (length(keep) == ncol(W)) return(none)
  drop <- setdiff(seq_len(ncol(W)), keep)
  list(drop = drop, text = vapply(drop, function(k) alias_text(W, keep, k, cluster[k]), ""))
}

# Aliased columns of the covariate designs, dropped. The hazard part's
# columns are tested against a constant (the level of the baseline: a
# constant column would move every log spline coefficient) and against each
# other, those of subject and cluster covariates together, [1, X, Z] over
# the subjects; the cure part's own design (a cure formula) likewise with
# its intercept, [1, C]; with cure = "covariates" the cure part drops the
# columns the hazard part drops. Returns `dat` with the reduced designs,
# `aliased`, the names of the dropped columns of each design (X, Z and
# cure), and `cols_all`, the names of all columns.
drop_aliased <- function(dat, tol = 1e-7) {
  X <- dat$X; Z <- dat$Z
  W <- cbind(1, X, Z)
  colnames(W) <- c("(Intercept)", colnames(X), colnames(Z))
  h <- aliased_columns(W, tol, c(rep(FALSE, 1L + ncol(X)), rep(TRUE, ncol(Z))))
  inX <- h$drop <= 1L + ncol(X)
  aliased <- list(X = colnames(W)[h$drop[inX]], Z = colnames(W)[h$drop[!inX]], cure = character(0))
  txt <- h$text
  if (identical(dat$cure, "covariates")) {
    aliased$cure <- c(aliased$X, aliased$Z)
  } else if (!is.null(dat$C) && ncol(dat$C)) {
    Wc <- cbind(1, dat$C)
    colnames(Wc) <- c("(Intercept)", colnames(dat$C))
    a <- aliased_columns(Wc, tol)
    aliased$cure <- colnames(Wc)[a$drop]
    if (length(a$drop)) txt <- c(txt, paste0("in the cure part, ", a$text))
  }
  dat$cols_all <- list(X = colnames(X), Z = colnames(Z), cure = cure_names(dat))
  dat$aliased <- aliased
  if (!length(txt)) return(dat)
  nd <- length(txt)
  message(sprintf("tovald: %s not estimable and dropped (%s); %s NA",
                  if (nd == 1L) "1 covariate column is" else sprintf("%d covariate columns are", nd),
                  paste(txt, collapse = "; "),
                  if (nd == 1L) "its coefficients are" else "their coefficients are"))
  drop_columns(dat, aliased)
}

# `dat` without the columns named in `aliased` (list of X, Z and cure
# names; without cure names, the cure part drops the X and Z names).
drop_columns <- function(dat, aliased) {
  if (is.null(dat$cols_all))
    dat$cols_all <- list(X = colnames(dat$X), Z = colnames(dat$Z), cure = cure_names(dat))
  cure <- if (is.null(aliased$cure)) unlist(aliased[c("X", "Z")]) else aliased$cure
  dat$X <- dat$X[, setdiff(colnames(dat$X), aliased$X), drop = FALSE]
  dat$Z <- dat$Z[, setdiff(colnames(dat$Z), aliased$Z), drop = FALSE]
  if (!is.null(dat$C)) dat$C <- dat$C[, setdiff(colnames(dat$C), cure), drop = FALSE]
  dat$aliased <- aliased
  dat
}

# The names of the cure part's columns of the data of a fit: those of its
# own design, or those of both hazard designs where it has none.
cure_names <- function(dat) {
  if (is.null(dat$C)) c(colnames(dat$X), colnames(dat$Z)) else colnames(dat$C)
}
