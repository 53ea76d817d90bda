# The steps of tovald() on data that stay on the nodes of tovald_shards()
# (tovald_on_shards() in R/fit-tovald.R): the nodes build their frames,
# designs and models (R/engine-shards.R) and this process works from their
# sums. The optimiser is the same; its model holds no subject, and an engine
# opened on it evaluates on the nodes.

# The nodes' frames and the moments of their designs: the formula split as
# tovald() splits it (the terms constant within every cluster of every
# share are the cluster covariates), factors with the levels of all shares,
# aliased columns dropped on every node. Returns the totals (subjects,
# events, clusters, times), `dat`, the frame's description (terms, levels,
# contrasts, the aliased columns) for the fit object, and `moments`, those
# of the designs' columns pooled over the shares.
shard_frames <- function(sh, formula, time, cluster, na.action, cure) {
  fp <- split_formula(formula)
  cluster <- cluster_of(fp, cluster)
  check_lhs(fp$lhs, time)
  cf <- if (inherits(cure, "formula")) cure_formula(cure)
  vars <- check_columns(fp, cf, stats::setNames(vector("list", length(sh$columns)), sh$columns), time, cluster)
  na.action <- shard_na_action(na.action)
  labels <- if (is.null(fp$clus)) attr(stats::terms.formula(fp$subj), "term.labels")
  lv <- shard_call(sh, "shard_worker_levels", setdiff(vars, cluster), labels, cluster)
  ids <- lapply(lv, `[[`, "ids")
  if (anyDuplicated(unlist(ids, use.names = FALSE))) {
    both <- unlist(ids[-1L])[unlist(ids[-1L]) %in% unlist(ids)[duplicated(unlist(ids))]]
    stop(sprintf("tovald_shards(): cluster %s of '%s' has rows in more than one share; every cluster must be in one share",
                 format(both[1L]), cluster), call. = FALSE)
  }
  rm(ids)
  if (!is.null(labels)) {
    several <- any(vapply(lv, `[[`, NA, "several"))
    vary <- Reduce(`|`, lapply(lv, `[[`, "vary"))
    fp <- split_terms(fp, several & !vary)
  }
  levels <- shard_levels(lv)
  # formulas go to the nodes without the environment they were written in
  f2 <- two_part_formula(fp)
  environment(f2) <- globalenv()
  if (inherits(cure, "formula")) environment(cure) <- globalenv()
  res <- shard_call(sh, "shard_worker_frame", f2, time, cluster, na.action, cure, levels)
  dat <- res[[1L]]$frame
  dat$formula <- formula
  shard_check_terms(dat)
  tot <- function(nm) sum(vapply(res, `[[`, 0, nm))
  na <- tot("na")
  if (na) message(sprintf("tovald: %d row%s with missing values dropped (na.action = omit)", na, if (na > 1) "s" else ""))
  # the moments of the designs' columns pooled over the shares
  mo <- lapply(c(hazard = "hazard", cure = "cure"), function(part)
    if (!is.null(res[[1L]][[part]])) pool_moments(lapply(res, `[[`, part)))
  bad <- unique(unlist(lapply(mo, function(x) x$names[x$nonfinite > 0L])))
  if (length(bad))
    stop(sprintf("tovald: the covariate column%s %s hold%s values that are not finite (Inf or NaN)",
                 if (length(bad) > 1L) "s" else "", paste0("'", bad, "'", collapse = ", "),
                 if (length(bad) > 1L) "" else "s"), call. = FALSE)
  N <- tot("N")
  # the aliasing check from the moments (aliased_columns_moments())
  p <- res[[1L]]$p
  wn <- c("(Intercept)", mo$hazard$names)
  h <- aliased_columns_moments(mo$hazard, wn, 1e-7, seq_along(wn) > 1L + p)
  a <- NULL
  cn <- if (!is.null(mo$cure)) c("(Intercept)", mo$cure$names)
  if (!identical(cure, "covariates") && length(cn) > 1L) a <- aliased_columns_moments(mo$cure, cn, 1e-7)
  al <- alias_result(h, a, wn, cn, p, cure)
  dat$aliased <- al$aliased
  xn <- wn[1L + seq_len(p)]; zn <- wn[-seq_len(1L + p)]
  dat$cols_all <- list(X = xn, Z = zn, cure = if (is.null(cn)) c(xn, zn) else cn[-1L])
  if (length(al$text)) shard_call(sh, "shard_worker_drop", al$aliased)
  dat$na.action <- NULL
  list(dat = dat, moments = mo, N = N, events = tot("events"), m = tot("m"),
       t_lo = min(vapply(res, `[[`, 0, "t_lo")), t_hi = max(vapply(res, `[[`, 0, "t_hi")),
       t0 = max(vapply(res, `[[`, 0, "t0")), t1 = min(vapply(res, `[[`, 0, "t1")))
}

# na.omit and na.exclude drop the rows with a missing value on the nodes;
# na.fail stops there.
shard_na_action <- function(na.action) {
  f <- if (is.character(na.action)) get(na.action, mode = "function") else na.action
  if (identical(f, stats::na.fail)) return(stats::na.fail)
  if (!identical(f, stats::na.omit) && !identical(f, stats::na.exclude))
    stop("'na.action' must be na.omit, na.exclude or na.fail with data on shards", call. = FALSE)
  stats::na.omit
}

# The levels every share's factors get: those of all shares, a factor's in
# the order rbind() would give them, text in sorted order.
shard_levels <- function(lv) {
  vars <- names(lv[[1L]]$levels)
  out <- lapply(stats::setNames(nm = vars), function(v) {
    each <- lapply(lv, function(x) x$levels[[v]])
    if (all(vapply(each, is.null, NA))) return(NULL)
    u <- unique(unlist(each))
    if (any(vapply(lv, function(x) x$factor[[v]], NA))) u else sort(u)
  })
  out[!vapply(out, is.null, NA)]
}

# Terms computed from the data (poly(), scale(), ns(), ...) would be
# computed on every share from its own rows.
shard_check_terms <- function(dat) {
  for (tt in list(dat$terms_subj, dat$terms_clus, dat$terms_cure)) {
    if (is.null(tt)) next
    if (!identical(deparse(attr(tt, "predvars")), deparse(attr(tt, "variables"))))
      stop(sprintf("the formula's terms %s are computed from the data (as poly(), scale() or ns() are): with data on shards every share would compute its own; compute them before the data are split",
                   paste(deparse(attr(tt, "predvars")), collapse = "")), call. = FALSE)
  }
}

# The centres and scales (standardise_spec()) of the kept columns from
# the moments pooled over the shares, as column_scales() forms them from
# those of data in memory; the nodes then standardise their designs.
shard_scaling <- function(sh, pre) {
  kept <- function(part, drop) {
    mo <- pre$moments[[part]]
    if (is.null(mo)) return(NULL)
    j <- !(mo$names %in% drop)
    scales_of(mo$binary[j], mo$mean[j], sqrt(diag(mo$cross)[j] / (mo$n - 1)))
  }
  al <- pre$dat$aliased
  cs <- kept("hazard", c(al$X, al$Z))
  cc <- kept("cure", al$cure)
  if (is.null(cc)) cc <- cs
  scaling <- list(centre = cs$centre, scale = cs$scale, cure_centre = cc$centre, cure_scale = cc$scale)
  shard_call(sh, "shard_worker_standardise", scaling)
  scaling
}

# The optimiser's model (R/model-build.R) of the shares for a basis: every
# node builds the model of its share; this process keeps the layout, the
# sizes of the clusters and the shares' handle.
shard_model <- function(sh, basis_spec, cure, lambda, cauchy) {
  key <- next_key("m")
  res <- shard_call(sh, "shard_worker_model", key, basis_spec, cure, lambda, cauchy)
  r1 <- res[[1L]]
  nvec <- unlist(lapply(res, `[[`, "nvec"), use.names = FALSE)
  list(p = r1$p, q = r1$q, K = r1$K, m = length(nvec), N = sum(nvec), nvec = nvec, basis_spec = basis_spec,
       lambda = lambda, omega = difference_penalty(r1$K, basis_spec$penalty.order), cauchy = cauchy,
       ix = param_index(r1$p, r1$q, r1$K, length(r1$cnames), cure = !r1$nocure), xnames = r1$xnames,
       znames = r1$znames, cnames = r1$cnames, nocure = r1$nocure,
       shards = list(cl = sh$cl, key = sh$key, model = key, m_node = vapply(res, function(x) length(x$nvec), 0L),
                     keep = NULL, cache = new.env(parent = emptyenv())))
}
