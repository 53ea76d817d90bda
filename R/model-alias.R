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
