# The model's data: spline basis specification, the per-cluster lists the
# compiled routines take and the stacked arrays, parameter names.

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
       penalty.order = control$penalty.order)
}

build_model <- function(dat, bspec, cure, lambda, cauchy) {
  ord <- order(match(dat$id, unique(dat$id)))
  id <- dat$id[ord]
  lev <- unique(id)
  cid <- match(id, lev)
  X <- dat$X[ord, , drop = FALSE]
  Zs <- dat$Z[ord, , drop = FALSE]
  B <- spline_basis(dat$time[ord], bspec)
  if (any(rowSums(B) <= 0)) stop("internal: a subject has an all-zero spline basis", call. = FALSE)
  K <- ncol(B)
  first <- !duplicated(cid)
  Z <- Zs[first, , drop = FALSE]
  nvec <- as.numeric(tabulate(cid, length(lev)))
  sp <- split(seq_along(cid), cid)
  layout <- if (cure == "covariates") "full" else "reduced"
  p <- ncol(X); q <- ncol(Zs)
  mod <- list(layout = layout, p = p, q = q, K = K, m = length(lev), N = length(cid),
              cid = cid, X = unname(X), Zs = unname(Zs), delta = dat$event[ord], B = B,
              time = dat$time[ord], ord = ord, cluster_levels = lev,
              deltaF = lapply(sp, function(i) dat$event[ord][i]),
              xF = lapply(sp, function(i) unname(X[i, , drop = FALSE])),
              zmat = unname(Z), nvec = nvec,
              basisF = lapply(sp, function(i) t(B[i, , drop = FALSE])),
              lambda = lambda, omega = difference_penalty(K, bspec$penalty.order),
              cauchy = cauchy, ix = param_index(layout, p, q, K),
              xnames = colnames(X), znames = colnames(Zs))
  names(mod$deltaF) <- names(mod$xF) <- names(mod$basisF) <- NULL
  if (p == 1L) mod$xF1 <- lapply(mod$xF, function(x) x[, 1])
  mod
}

param_names <- function(mod) {
  w <- c(mod$xnames, mod$znames)
  c(if (mod$layout == "full") paste0("cure:", c("(Intercept)", w)) else "cure:(Intercept)",
    paste0("hazard:", w), "log(sigma)", paste0("spline", seq_len(mod$K)))
}
