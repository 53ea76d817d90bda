# The model's data: spline basis description (knots from the number of
# events), the stacked arrays, the per-cluster lists the compiled routines
# take, the parameter layout and names.

# `upper` is the largest time and `knots_of(nk)` the default interior knots
# (for data that are not in this process, see tovald_shards(), which do not
# take a zero tail). `times`, where it is at hand, the time table of the
# subjects (time_table(), its distinct times) with the last block of their
# nonparametric estimate (npmle_last_block()) in `last`.
make_basis_spec <- function(time, knots, control, events = length(time), event = NULL, weight = NULL,
                            upper = max(time), threads = 1L, times = NULL,
                            knots_of = function(nk) default_knots(time, nk, threads, distinct = times$time)) {
  tail <- NULL
  if (identical(control$tail, "zero")) {
    tail <- npmle_flat_from(time, event, weight, threads, times$last)
    if (is.null(tail))
      stop("tovald.control(tail = \"zero\"): the nonparametric estimate of the probability of the event is flat from the first observation time on, so there is no baseline before the tail to fit", call. = FALSE)
    upper <- tail
    time <- time[time < tail]
    if (!is.null(times)) times$time <- times$time[times$time < tail]
  }
  if (is.null(knots)) {
    nk <- if (is.null(control$nknots)) knots_for_events(events) else control$nknots
    knots <- knots_of(nk)
  } else {
    if (!is.numeric(knots) || any(!is.finite(knots)))
      stop("'knots' must be a numeric vector of interior knots", call. = FALSE)
    knots <- sort(unique(knots))
    if (any(knots <= 0 | knots >= upper))
      stop(sprintf("'knots' must lie strictly between 0 and %s (%g)", if (is.null(tail)) "the largest observation time"
                   else "the start of the zero tail", upper), call. = FALSE)
  }
  knots <- knots[knots > 0 & knots < upper]
  intercept <- identical(control$hazard0, "free")
  # a difference penalty has an order below the number of spline terms:
  # the order used is recorded, with a warning when one above the default
  # (2) was asked for
  K <- length(knots) + control$degree + intercept
  order <- control$penalty.order
  if (order > K - 1L && order > 2L)
    warning(sprintf("tovald: 'penalty.order' = %d is more than the %d spline terms of the baseline allow (at most %d); the penalty of order %d is used%s",
                    order, K, K - 1L, K - 1L, if (K > 1L) "" else ", that is none"), call. = FALSE)
  order <- min(order, K - 1L)
  list(knots = knots, boundary = c(0, upper), degree = control$degree,
       penalty.order = as.integer(order), intercept = intercept, tail = tail)
}

# The model of `dat` (its spline basis made on `threads`). `like`, a model
# built from the same subjects (the same data on another scale of the
# covariates), lends its order of the subjects, cluster index and spline
# basis, which are then not formed again.
# The per-cluster lists the compiled routines take come from cluster_lists().
build_model <- function(dat, basis_spec, cure, lambda, cauchy, like = NULL, threads = 1L) {
  if (is.null(like)) {
    ci <- dat$cluster_index
    if (is.null(ci)) ci <- list(levels = unique(dat$id), index = match(dat$id, unique(dat$id)))
    lev <- ci$levels
    g <- ci$index
    # subjects already grouped by cluster (the usual layout) keep their
    # order, and their columns are not copied
    ord <- if (is.unsorted(g)) order(g) else seq_along(g)
    take <- rows_in(ord)
    cid <- take(g)
    time <- take(dat$time)
    B <- spline_basis(time, basis_spec, threads)
    # the basis is non-decreasing in time: the earliest subject has the
    # smallest sum
    if (sum(B[which.min(time), ]) <= 0)
      stop("internal: a subject has an all-zero spline basis", call. = FALSE)
    nvec <- as.numeric(tabulate(cid, length(lev)))
  } else {
    ord <- like$ord; lev <- like$cluster_levels; cid <- like$cid; B <- like$B; nvec <- like$nvec
    take <- rows_in(ord)
  }
  X <- take(dat$X)
  Zs <- take(dat$Z)
  # designs held without names (on the nodes of tovald_shards(), which
  # keep one copy of them) have them in `colnames`
  nm <- function(M, part) if (is.null(colnames(M))) dat$colnames[[part]] else colnames(M)
  K <- ncol(B)
  # the subjects are grouped by cluster, in the order of the clusters: the
  # first row of each follows the sizes of those before it
  Z <- Zs[cumsum(c(1, nvec[-length(nvec)])), , drop = FALSE]
  # a cure design equal to the hazard's columns side by side is not kept
  # twice (see cure_matrix())
  nocure <- identical(cure, "none")
  C <- if (identical(cure, "intercept") || nocure) dat$X[, 0L, drop = FALSE] else dat$C
  cnames <- if (is.null(C)) c(nm(X, "X"), nm(Zs, "Z"))
  if (!is.null(C)) {
    cnames <- if (ncol(C)) nm(C, "C") else character(0)
    C <- unname(take(C))
    if (ncol(C) == ncol(X) + ncol(Zs) && identical(C, unname(cbind(X, Zs)))) C <- NULL
  }
  p <- ncol(X); q <- ncol(Zs)
  mod <- list(p = p, q = q, K = K, m = length(lev), N = length(cid),
              cid = cid, X = unname(X), Zs = unname(Zs), C = C, delta = take(dat$event), B = B,
              time = take(dat$time), basis_spec = basis_spec, ord = ord, cluster_levels = lev,
              zmat = unname(Z), nvec = nvec,
              lambda = lambda, omega = difference_penalty(K, basis_spec$penalty.order),
              cauchy = cauchy, ix = param_index(p, q, K, length(cnames), cure = !nocure),
              xnames = nm(X, "X"), znames = nm(Zs, "Z"), cnames = cnames, nocure = nocure,
              weight = take(dat$weight), off_cure = take(dat$offset_cure), off_hazard = take(dat$offset_hazard))
  mod
}

# Rows `ord` of a vector or matrix; the object itself when they are all of
# its rows in order.
in_order <- function(x, ord) {
  if (identity_order(ord, NROW(x))) return(x)
  if (is.matrix(x)) x[ord, , drop = FALSE] else x[ord]
}

# in_order() of every array of the subjects whose order is `ord` (checked
# once).
rows_in <- function(ord) {
  same <- identity_order(ord)
  function(x) if (same && NROW(x) == length(ord)) x else in_order(x, ord)
}

# Whether `ord` is 1, ..., n.
identity_order <- function(ord, n = length(ord)) {
  length(ord) == n && (n == 0L || (ord[1L] == 1L && ord[n] == n && !is.unsorted(ord, strictly = TRUE)))
}

# Per-cluster lists of a model in the form the compiled routines take:
# deltaF (event indicators), xF (subject covariates, n_j x p; xF1 their
# first column when p = 1) and basisF (spline basis, K x n_j). Many small
# objects (about a second for 100,000 clusters), so the fit does not keep
# them: forked workers would copy the memory pages that hold them.
cluster_lists <- function(mod) {
  sp <- split(seq_len(mod$N), mod$cid)
  names(sp) <- NULL
  out <- list(deltaF = unname(split(mod$delta, mod$cid)),
              xF = lapply(sp, function(i) mod$X[i, , drop = FALSE]))
  if (mod$p == 1L) out$xF1 <- unname(split(mod$X[, 1], mod$cid))
  B <- with_basis(mod)$B
  out$basisF <- lapply(sp, function(i) t(B[i, , drop = FALSE]))
  out
}

# Block of every cluster: contiguous runs of whole clusters of about `size`
# subjects each, made from the cluster sizes alone.
cluster_blocks <- function(mod, size = 8192L) {
  bid <- floor((cumsum(mod$nvec) - mod$nvec) / size)
  # (non-decreasing: the blocks are the runs of equal values)
  runs <- TOVALDengine::kernel_runs(bid)
  if (is.null(runs)) match(bid, unique(bid)) else runs$index
}

# Stops where `what` needs the subjects of a fit's model whose data stayed
# on the nodes of tovald_shards() (the fit holds none of them).
need_subjects <- function(mod, what) {
  if (!is.null(mod$shards))
    stop(sprintf("tovald: %s needs the subjects of the fit, whose data stayed on the nodes of tovald_shards() (the fit holds none): give 'newdata' where the method takes it, or fit data in memory",
                 what), call. = FALSE)
  invisible(TRUE)
}

# The model with the spline basis at its subjects' times (N x K, the
# largest of its arrays): the model kept in a fit object leaves it out, and
# it is made again from the times, knots and degree where needed.
with_basis <- function(mod) {
  if (is.null(mod$B)) mod$B <- spline_basis(mod$time, mod$basis_spec)
  mod
}

# Clusters a start is computed from: all of them, or on large data (20
# blocks or more) those of every tenth block, chosen by the data alone;
# with `most`, of every k-th block (k >= 10) so that at most about that
# many blocks are used. Attribute "blocks", the number of blocks they come
# from.
start_clusters <- function(mod, size = 8192L, most = Inf) {
  bid <- cluster_blocks(mod, size)
  nb <- max(bid)
  if (nb < 20L) return(structure(seq_len(mod$m), blocks = nb))
  by <- max(10L, ceiling(nb / most))
  # the blocks 1, 1 + by, 1 + 2 by, ...
  structure(which((bid - 1L) %% by == 0L), blocks = length(seq(1L, nb, by = by)))
}

# The model on the clusters `keep` (indices in cluster order). A model
# whose data are on the workers of tovald_shards() records the clusters
# (their indices over all clusters of the shares, the nodes' one after the
# other), which the nodes take when an engine is opened on it.
sub_model <- function(mod, keep) {
  if (!is.null(mod$shards)) {
    sm <- mod
    sm$shards$keep <- if (is.null(mod$shards$keep)) keep else mod$shards$keep[keep]
    sm$nvec <- mod$nvec[keep]
    sm$m <- length(keep)
    sm$N <- sum(sm$nvec)
    return(sm)
  }
  rows <- cluster_rows(mod, keep)
  sm <- mod
  # each subject's position of its cluster in `keep` (the first, as match() gives)
  at <- integer(mod$m)
  at[rev(keep)] <- rev(seq_along(keep))
  sm$cid <- at[mod$cid[rows]]
  for (nm in c("X", "Zs", "C", "B")) if (!is.null(mod[[nm]])) sm[[nm]] <- mod[[nm]][rows, , drop = FALSE]
  for (nm in c("delta", "time", "weight", "off_cure", "off_hazard")) if (!is.null(mod[[nm]])) sm[[nm]] <- mod[[nm]][rows]
  sm$zmat <- mod$zmat[keep, , drop = FALSE]
  sm$nvec <- mod$nvec[keep]
  sm$m <- length(keep)
  sm$N <- length(rows)
  sm$cluster_levels <- mod$cluster_levels[keep]
  sm[c("ord", "deltaF", "xF", "xF1", "basisF")] <- NULL
  sm
}

# The model on the clusters `keep` standing for all the clusters of `mod`:
# the fit counts its log-likelihood, score and information m / length(keep)
# times (eval_fit()), about those of all the clusters, so that at a given
# lambda the penalty weighs against them as against all the data's and the
# estimates are near all the data's (the clusters kept, a systematic sample,
# are as the others). (Not for choosing lambda: the blocks' sampling noise
# in the criterion counts as many times.)
standing_model <- function(mod, keep) {
  sm <- sub_model(mod, keep)
  sm$loglik_scale <- mod$m / sm$m
  sm
}

# Subjects (rows of the stacked arrays) of those clusters.
start_subjects <- function(mod, size = 8192L, most = Inf) {
  keep <- start_clusters(mod, size, most)
  if (length(keep) == mod$m) seq_len(mod$N) else cluster_rows(mod, keep)
}

# The rows of the subjects of the clusters `keep` (indices in cluster
# order), as which(mod$cid %in% keep) without matching every subject: for
# increasing clusters of subjects grouped by cluster (the model's layout)
# the runs of their rows, from the sizes of the clusters.
cluster_rows <- function(mod, keep) {
  if (!is.unsorted(keep, strictly = TRUE) && !is.unsorted(mod$cid) && length(mod$nvec) == mod$m) {
    first <- cumsum(c(1, mod$nvec[-length(mod$nvec)]))
    return(sequence(as.integer(mod$nvec[keep]), from = as.integer(first[keep])))
  }
  on <- logical(mod$m)
  on[keep] <- TRUE
  which(on[mod$cid])
}

# The cure part's design of a model (without its intercept), of the
# subjects `rows` (all by default): `C`, or where the model holds none (the
# cure part has the columns of both hazard parts) X and Zs side by side.
cure_matrix <- function(mod, rows = NULL) {
  if (!is.null(mod$C)) return(if (is.null(rows)) mod$C else mod$C[rows, , drop = FALSE])
  if (is.null(rows)) cbind(mod$X, mod$Zs) else cbind(mod$X[rows, , drop = FALSE], mod$Zs[rows, , drop = FALSE])
}

# Design rows of the cure linear predictor, the intercept and the cure
# part's columns.
cure_design <- function(mod, rows = NULL) {
  C <- cure_matrix(mod, rows)
  if (isTRUE(mod$nocure)) return(C)
  cbind(rep(1, nrow(C)), C)
}

# The cure linear predictor of the subjects `rows` (all by default) at the
# coefficients `cf` (user's layout of `mod`), with the cure offset; -Inf
# (a cure probability of 0) in a model without a cure fraction.
cure_lp <- function(mod, cf, rows = NULL) {
  n <- if (is.null(rows)) mod$N else length(rows)
  if (isTRUE(mod$nocure)) return(rep(-Inf, n))
  eta <- drop(cure_design(mod, rows) %*% cf[mod$ix$alpha])
  if (is.null(mod$off_cure)) eta else eta + (if (is.null(rows)) mod$off_cure else mod$off_cure[rows])
}

# The subjects' frequency weights (1 for all without weights) and their
# sum, the number of subjects the rows stand for.
subject_weights <- function(mod) if (is.null(mod$weight)) rep(1, mod$N) else mod$weight
n_subjects <- function(mod) if (is.null(mod$weight)) mod$N else sum(mod$weight)

# The hazard offset of the subjects `rows` (all by default), 0 without one.
hazard_offset <- function(mod, rows = NULL) {
  if (is.null(mod$off_hazard)) return(0)
  if (is.null(rows)) mod$off_hazard else mod$off_hazard[rows]
}

# Interior knots for `events` events: the cube root of the number of events,
# rounded, at least 4 and at most 12 (4 knots up to 91 events, 8 at about
# 500, 12 from about 1,700). A baseline too coarse for the data biases the
# random-effect scale and the hazard coefficients upwards (the mismatch of
# the baseline's shape is taken up by them); more knots than the events
# support only cost time, since the smoothing penalty holds their
# coefficients together.
knots_for_events <- function(events) {
  as.integer(min(12, max(4, round(events^(1 / 3)))))
}
