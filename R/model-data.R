# The model's data: spline basis description, the stacked arrays, the
# blocks of clusters, the per-cluster lists the compiled routines take,
# parameter names.

make_basis_spec <- function(time, knots, control, events = length(time)) {
  upper <- max(time)
  if (is.null(knots)) {
    nk <- if (is.null(control$nknots)) knots_for_events(events) else control$nknots
    knots <- default_knots(time, nk)
  } else {
    if (!is.numeric(knots) || any(!is.finite(knots)))
      stop("'knots' must be a numeric vector of interior knots", call. = FALSE)
    knots <- sort(unique(knots))
    if (any(knots <= 0 | knots >= upper))
      stop(sprintf("'knots' must lie strictly between 0 and the largest observation time (%g)", upper),
           call. = FALSE)
  }
  knots <- knots[knots > 0 & knots < upper]
  list(knots = knots, boundary = c(0, upper), degree = control$degree,
       penalty.order = control$penalty.order, intercept = identical(control$hazard0, "free"))
}

# The model of `dat`. `like`, a model built from the same subjects (the
# same data on another scale of the covariates), lends its order of the
# subjects, cluster index and spline basis, which are then not formed again.
# The per-cluster lists the compiled routines take come with
# `cluster_lists = TRUE` (or from cluster_lists() later).
build_model <- function(dat, basis_spec, cure, lambda, cauchy, cluster_lists = FALSE, like = NULL,
                        blocks = TRUE) {
  if (is.null(like)) {
    ord <- order(match(dat$id, unique(dat$id)))
    lev <- unique(dat$id[ord])
    cid <- match(dat$id[ord], lev)
    B <- spline_basis(dat$time[ord], basis_spec)
    # the basis is non-decreasing in time: the earliest subject has the
    # smallest sum
    if (sum(B[which.min(dat$time[ord]), ]) <= 0)
      stop("internal: a subject has an all-zero spline basis", call. = FALSE)
  } else {
    ord <- like$ord; lev <- like$cluster_levels; cid <- like$cid; B <- like$B
  }
  X <- dat$X[ord, , drop = FALSE]
  Zs <- dat$Z[ord, , drop = FALSE]
  K <- ncol(B)
  first <- !duplicated(cid)
  Z <- Zs[first, , drop = FALSE]
  nvec <- as.numeric(tabulate(cid, length(lev)))
  w <- c(colnames(X), colnames(Zs))
  cc <- if (!is.null(dat$cure_cols)) match(dat$cure_cols, w) else if (identical(cure, "intercept")) integer(0) else
    seq_along(w)
  layout <- if (length(cc)) "full" else "reduced"
  p <- ncol(X); q <- ncol(Zs)
  mod <- list(layout = layout, p = p, q = q, K = K, m = length(lev), N = length(cid), cure_cols = cc,
              cid = cid, X = unname(X), Zs = unname(Zs), delta = dat$event[ord], B = B,
              time = dat$time[ord], basis_spec = basis_spec, ord = ord, cluster_levels = lev,
              zmat = unname(Z), nvec = nvec,
              lambda = lambda, omega = difference_penalty(K, basis_spec$penalty.order),
              cauchy = cauchy, ix = param_index(layout, p, q, K, length(cc)),
              xnames = colnames(X), znames = colnames(Zs))
  if (blocks) mod$blocks <- make_blocks(mod)
  if (cluster_lists) mod <- c(mod, cluster_lists(mod))
  mod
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

# Blocks of whole clusters of about `size` subjects each (the layout
# depends on the data only, so sums over blocks taken in block order do
# not depend on how blocks are shared among workers). In each block the
# subjects with and without event form two parts; each part has its local
# cluster index, the clusters present, and its design rows: Dc for the cure
# linear predictor, Dh for the hazard covariates, B the spline basis.
make_blocks <- function(mod, size = 8192L) {
  ix <- mod$ix
  npar <- ix$npar
  start <- cumsum(mod$nvec) - mod$nvec
  bid <- floor(start / size)
  bid <- match(bid, unique(bid))
  crange <- split(seq_len(mod$m), bid)
  first <- start + 1
  lapply(crange, function(cl) {
    rows <- first[cl[1]]:(first[cl[length(cl)]] + mod$nvec[cl[length(cl)]] - 1)
    lc <- mod$cid[rows] - cl[1] + 1L
    parts <- lapply(c(TRUE, FALSE), function(evt) {
      i <- rows[(mod$delta[rows] == 1) == evt]
      n <- length(i)
      W <- cbind(mod$X[i, , drop = FALSE], mod$Zs[i, , drop = FALSE])
      Dc <- cure_design(mod, W)
      cid <- lc[(mod$delta[rows] == 1) == evt]
      list(event = evt, n = n, cid = cid, ucl = sort(unique(cid)), Dc = unname(Dc), Dh = unname(W),
           B = mod$B[i, , drop = FALSE], ic = ix$alpha, ib = c(ix$betax, ix$betaz),
           iv = c(ix$betax, ix$betaz, ix$gamma), gamma_cols = ix$gamma, logsigma_col = ix$logsigma)
    })
    list(m = length(cl), clusters = cl, parts = parts)
  })
}

# The model with its blocks: the model kept in a fit object leaves them out
# (a second copy of the data, which only the cluster effects need); they
# are made again from the stacked arrays where a function needs them.
with_blocks <- function(mod) {
  if (is.null(mod$blocks)) mod$blocks <- make_blocks(with_basis(mod))
  mod
}

# The model with the spline basis at its subjects' times (N x K, the
# largest of its arrays): the model kept in a fit object leaves it out, and
# it is made again from the times, knots and degree where needed.
with_basis <- function(mod) {
  if (is.null(mod$B)) mod$B <- spline_basis(mod$time, mod$basis_spec)
  mod
}

# Subjects (rows of the stacked arrays) a start is computed from: all of
# them, or on large data (20 blocks or more) those of every tenth block,
# chosen by the data alone.
start_subjects <- function(mod) {
  nb <- length(mod$blocks)
  if (nb < 20L) return(seq_len(mod$N))
  cl <- unlist(lapply(mod$blocks[seq(1L, nb, by = 10L)], `[[`, "clusters"), use.names = FALSE)
  which(mod$cid %in% cl)
}

# Design rows of the cure linear predictor (intercept and the cure part's
# columns) from those of both covariate parts side by side.
cure_design <- function(mod, W) cbind(rep(1, nrow(W)), W[, mod$cure_cols, drop = FALSE])

param_names <- function(mod) {
  w <- c(mod$xnames, mod$znames)
  c(paste0("cure:", c("(Intercept)", w[mod$cure_cols])),
    sprintf("hazard:%s", w), "log(sigma)", paste0("spline", seq_len(mod$K)))
}
