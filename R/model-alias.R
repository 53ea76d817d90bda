# Design columns that the data cannot estimate: constant or aliased columns, dropped with a message.

is_constant <- function(v) {
  r <- range(v)
  constant_range(r[1L], r[2L])
}

# Whether columns whose smallest and largest values are lo and hi are
# constant (to rounding of their size).
constant_range <- function(lo, hi) hi - lo <= 1e-10 * pmax(abs(lo), abs(hi))

# The cross-products of the intercept and of columns centred and scaled to
# unit standard deviation, from `cross`, those of the centred columns, over
# n rows.
scaled_cross <- function(cross, n) {
  sd <- sqrt(pmax(diag(cross), 0) / max(1, n - 1))
  p <- length(sd)
  S <- matrix(0, p + 1L, p + 1L)
  S[1L, 1L] <- n
  if (p) S[-1L, -1L] <- cross / outer(sd, sd)
  S
}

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
  if (is_constant(v)) return(constant_text(nm, cluster))
  combination_text(nm, qr.coef(qr(W[, keep, drop = FALSE]), v), colnames(W)[keep])
}

constant_text <- function(nm, cluster)
  sprintf("'%s' is constant%s", nm, if (cluster) " (it does not vary between clusters)" else "")

# Column `nm` as the combination `b` of the columns named `kept`.
combination_text <- function(nm, b, kept) {
  b[!is.finite(b)] <- 0
  b <- signif(b, 3)
  used <- which(abs(b) > 1e-6)
  parts <- ifelse(kept[used] == "(Intercept)", format(b[used]), paste(format(b[used]), "*", kept[used]))
  rhs <- gsub("+ -", "- ", paste(trimws(parts), collapse = " + "), fixed = TRUE)
  sprintf("'%s' = %s", nm, rhs)
}

# Columns of W (its first the intercept) that are constant or (to tol) a
# linear combination of earlier ones, by a pivoted QR of the columns
# centred and scaled first (the same column space, so a covariate of small
# spread around a large mean is not taken for a constant), as lm() finds
# them: `drop`, their positions, and `text`, what each is (`cluster`
# marks the columns of cluster covariates). W is given by its parts
# without the intercept (a list of matrices side by side) and the names of
# its columns; it is formed only when the moments of the parts (from the
# kernel, on `threads`) leave the rank in doubt.
aliased_columns <- function(parts, names, tol, cluster = logical(length(names)), threads = 1L) {
  none <- list(drop = integer(0), text = character(0))
  mo <- design_moments(parts, threads)
  W <- function() {
    w <- cbind(1, do.call(cbind, parts))
    colnames(w) <- names
    w
  }
  if (any(mo$nonfinite > 0L)) return(aliased_qr(W(), tol, cluster))
  if (any(constant_range(mo$min, mo$max))) return(aliased_qr(W(), tol, cluster))
  # a well-conditioned design (the reciprocal condition number of the
  # cross-product of its columns centred and scaled, beside the
  # intercept, far above tol^2) has full rank at tol; only a design near
  # that edge needs the pivoted QR of all its rows
  if (well_conditioned(scaled_cross(mo$cross, mo$n), tol)) return(none)
  aliased_qr(W(), tol, cluster)
}

# The moments of the columns of the matrices of the list `parts` side by
# side (TOVALDengine::kernel_moments(), on `threads`).
design_moments <- function(parts, threads = 1L) {
  parts <- lapply(parts, function(m) { if (!is.double(m)) storage.mode(m) <- "double"; m })
  TOVALDengine::kernel_moments(parts, threads)
}

# aliased_columns() by the pivoted QR of all rows of W.
aliased_qr <- function(W, tol, cluster) {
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
drop_aliased <- function(dat, tol = 1e-7, threads = 1L) {
  X <- dat$X; Z <- dat$Z
  wn <- c("(Intercept)", colnames(X), colnames(Z))
  h <- aliased_columns(list(X, Z), wn, tol, c(rep(FALSE, 1L + ncol(X)), rep(TRUE, ncol(Z))), threads)
  a <- NULL
  cn <- c("(Intercept)", colnames(dat$C))
  if (!identical(dat$cure, "covariates") && !is.null(dat$C) && ncol(dat$C))
    a <- aliased_columns(list(dat$C), cn, tol, threads = threads)
  res <- alias_result(h, a, wn, cn, ncol(X), dat$cure)
  dat$cols_all <- list(X = colnames(X), Z = colnames(Z), cure = cure_names(dat))
  dat$aliased <- res$aliased
  if (!length(res$text)) return(dat)
  drop_columns(dat, res$aliased)
}

# The dropped columns of each design from those of the hazard part's
# [1, X, Z] (`h`, columns named `wn`, p of them in X) and of the cure
# part's own design [1, C] (`a`, columns `cn`, NULL without one), with a
# message naming them.
alias_result <- function(h, a, wn, cn, p, cure) {
  inX <- h$drop <= 1L + p
  aliased <- list(X = wn[h$drop[inX]], Z = wn[h$drop[!inX]], cure = character(0))
  txt <- h$text
  if (identical(cure, "covariates")) {
    aliased$cure <- c(aliased$X, aliased$Z)
  } else if (!is.null(a)) {
    aliased$cure <- cn[a$drop]
    if (length(a$drop)) txt <- c(txt, paste0("in the cure part, ", a$text))
  }
  nd <- length(txt)
  if (nd)
    message(sprintf("tovald: %s not estimable and dropped (%s); %s NA",
                    if (nd == 1L) "1 covariate column is" else sprintf("%d covariate columns are", nd),
                    paste(txt, collapse = "; "),
                    if (nd == 1L) "its coefficients are" else "their coefficients are"))
  list(aliased = aliased, text = txt)
}

# The aliasing check from the moments `mo` of the columns of W without its
# intercept (design_moments(), pooled over the shares of data that are not
# in this process, see tovald_shards()): n rows, the columns' means,
# smallest and largest values and centred cross-products; `names` those of
# W's columns, the intercept first. A pivoted QR sees the columns only
# through their cross-products, so that of a square root of the centred
# and scaled cross-products drops what that of the columns drops (up to
# rounding); a dropped column's combination of the kept ones comes from the
# normal equations.
aliased_columns_moments <- function(mo, names, tol, cluster = logical(length(names))) {
  none <- list(drop = integer(0), text = character(0))
  n <- mo$n
  const <- c(FALSE, constant_range(mo$min, mo$max))
  ok <- which(!const)
  j <- ok[-1L] - 1L
  S <- scaled_cross(mo$cross[j, j, drop = FALSE], n)
  if (length(ok) == length(names) && well_conditioned(S, tol)) return(none)
  e <- eigen(S, symmetric = TRUE)
  qw <- qr(sqrt(pmax(e$values, 0)) * t(e$vectors), tol = tol)
  keep <- sort(ok[qw$pivot[seq_len(qw$rank)]])
  if (length(keep) == length(names)) return(none)
  drop <- setdiff(seq_along(names), keep)
  # W'W, the intercept's row holding the column sums
  s <- n * mo$mean
  G <- rbind(c(n, s), cbind(s, mo$cross + n * tcrossprod(mo$mean)))
  text <- vapply(drop, function(k) {
    if (const[k]) return(constant_text(names[k], cluster[k]))
    b <- tryCatch(solve(G[keep, keep, drop = FALSE], G[keep, k]), error = function(e) rep(NA_real_, length(keep)))
    combination_text(names[k], b, names[keep])
  }, "")
  list(drop = drop, text = text)
}

# Moments of the same columns over several blocks of rows (the shares),
# from each block's (design_moments()): the means weighted by the rows, the
# centred cross-products with the spread of the blocks' means about the
# pooled one, the ranges and whether each column holds only 0 and 1 in
# every block.
pool_moments <- function(mos) {
  n <- vapply(mos, `[[`, 0, "n")
  N <- sum(n)
  mean <- Reduce(`+`, Map(function(m, k) k * m$mean, mos, n)) / N
  cross <- Reduce(`+`, lapply(mos, function(m) m$cross + m$n * tcrossprod(m$mean - mean)))
  list(n = N, mean = mean, min = do.call(pmin, lapply(mos, `[[`, "min")), max = do.call(pmax, lapply(mos, `[[`, "max")),
       binary = Reduce(`&`, lapply(mos, `[[`, "binary")), nonfinite = Reduce(`+`, lapply(mos, `[[`, "nonfinite")),
       cross = cross, names = mos[[1L]]$names)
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
