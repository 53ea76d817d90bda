# Data that stay on the workers: each node of a socket cluster holds its
# share of the subjects (whole clusters), reads it itself, and builds from
# it its frame, its standardised designs, its model and its kernel data; this
# process holds the sums it needs (counts, cross-products of the designs,
# the distinct observation times streamed in pieces for the knots, the
# cluster sizes) and the parameters, and an engine on such a model
# evaluates on the nodes without sending them data (open_on_shards()).

#' Data split by cluster across socket workers
#'
#' Makes each node of a socket cluster read its share of the data (or take
#' a data frame it already holds), for [tovald()] to fit without the data
#' ever being in this R process: `tovald(formula, data = tovald_shards(cl,
#' files), time, cluster)`. Every node builds its own model frame, designs
#' and spline basis and evaluates the likelihood on its subjects; this
#' process builds the knots, the standardisation, the aliasing check and
#' the start from sums and a sample that the nodes return, and holds only
#' the parameters, such sums and the size of every cluster (8 bytes a
#' cluster).
#'
#' The format is a file per share that the node reads with `read`: by
#' default R's own `.rds` (one data frame per file, written by
#' [saveRDS()]), which keeps the columns' types (factors with their levels,
#' logicals, dates) as they were, needs no other package and reads fast;
#' any function that reads one file into a data frame will do (for example
#' `function(f) utils::read.csv(f)`, or a reader of Parquet files). A node
#' given several files binds their rows. Files are read where the node
#' runs: give paths as that host sees them. Instead of files, `name`
#' names a data frame that each node holds in its global environment
#' (made there with [parallel::clusterEvalQ()], for example).
#'
#' A node keeps its data frame only until a fit has built its designs
#' from it: it then holds what the fit evaluates, the designs (on the
#' optimiser's scale), times, events and the spline basis at the times,
#' about 8 bytes a subject for each covariate column and each spline term
#' plus about 30 (some 170 bytes a subject for 4 covariates and 14 terms);
#' its peak is about 1.2 times that. A later fit on the same shares
#' ([update()], another formula) reads the files again.
#'
#' Every cluster (the `cluster` column of [tovald()]) must have all its
#' rows in one share; the fit checks that no cluster is in two. The
#' fit's clusters are ordered as the shares are, node by node: the fit is
#' that of the data of all shares bound in their order, up to the order in
#' which sums are added (estimates agree to about 1e-8).
#'
#' What a fit on shards differs in: `r` is one number (not a grid);
#' `subset`, `weights`, `fixed`, `offset()` terms and
#' `tovald.control(tail = "zero")` are not taken; a term of the formula computed
#' from the data (`poly()`, `scale()`, `ns()`) is refused, since every share
#' would compute its own; `na.action` drops rows with a missing value as
#' [na.omit()] does. The fit object holds no data (as `lm(model = FALSE)`):
#' [coef()], [vcov()] (the robust covariance too: the nodes form the
#' cross-product of their clusters' scores), [summary()], [print()],
#' [logLik()], [AIC()], [anova()] of such fits, [update()] while the
#' cluster runs, Wald intervals and [predict()] with `newdata` work as for
#' any fit; the methods that need the subjects or their per-cluster
#' quantities (predictions, residuals and fitted values without `newdata`,
#' [ranef()], profile and bootstrap intervals) stop with an error saying
#' so; the check of the follow-up (`$followup`, see [tovald()]) is not
#' made, nor, by default, the quick comparison with a baseline hazard free
#' at time 0 (a first fit in doubt is still refitted with it; give
#' `tovald.control(hazard0 =)` to choose). The start is computed from the same blocks of clusters as for
#' data in memory (at most 500,000 subjects, which the nodes send), and the
#' starts are screened
#' on about a thousand subjects that the nodes send. Per evaluation only
#' parameters and sums travel; under an adaptive quadrature rule each node
#' keeps the placement of its clusters (the fit's `$quad` holds a mark of
#' it).
#'
#' @param cl a cluster of package parallel, socket workers (as made by
#'   [parallel::makePSOCKcluster()], on this host or others) with this
#'   package installed where their R looks for it.
#' @param files one element per node of `cl`: the file or files (a
#'   character vector) that node reads.
#' @param read a function reading one file into a data frame; by default
#'   [readRDS()].
#' @param name instead of `files`: the name of a data frame in the global
#'   environment of every node.
#' @return An object of class `tovald_shards`: the cluster, the name under
#'   which the nodes hold their shares, the number of rows and the columns
#'   of each share. Give it as `data` to [tovald()]; it stays valid while
#'   the cluster runs.
#' @seealso [tovald()]; the section on several hosts in the README.
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' d <- tovald_example
#' ids <- unique(d$id)
#' files <- vapply(1:2, function(k) {
#'   f <- tempfile(fileext = ".rds")
#'   saveRDS(d[d$id %in% ids[(seq_along(ids) %% 2) == k - 1], ], f)
#'   f
#' }, "")
#' sh <- tovald_shards(cl, as.list(files))
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = sh, time = obs_time, cluster = id)
#' parallel::stopCluster(cl)
#' }
#' @export
tovald_shards <- function(cl, files = NULL, read = readRDS, name = NULL) {
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster of package parallel, e.g. parallel::makePSOCKcluster(4)", call. = FALSE)
  if (is.null(files) == is.null(name))
    stop("give either 'files' (what each node of 'cl' reads) or 'name' (a data frame on every node)", call. = FALSE)
  if (!is.null(files)) {
    files <- as.list(files)
    if (length(files) != length(cl) || !all(vapply(files, function(f) is.character(f) && length(f) >= 1L, NA)))
      stop(sprintf("'files' must have one element per node of 'cl' (%d), each one or more file names; got %d",
                   length(cl), length(files)), call. = FALSE)
  } else if (!is.character(name) || length(name) != 1L || is.na(name)) {
    stop("'name' must be the name of a data frame on every node, as a string", call. = FALSE)
  }
  if (!is.function(read)) stop("'read' must be a function that reads one file into a data frame, e.g. readRDS", call. = FALSE)
  load_on_workers(cl)
  key <- next_key("s")
  what <- if (is.null(files)) rep(list(NULL), length(cl)) else files
  # each node's share of its host's processors, for its set-up; the
  # connections made to send at once (nodelay_sockets()) for the set-up's
  # many short exchanges
  ni <- node_info(cl)
  own <- nodelay_sockets(ni)
  info <- parallel::clusterApply(cl, Map(function(f, t, s) list(files = f, threads = t, nodelay = s), what,
                                         node_threads(ni), own),
                                 worker_apply, "shard_worker_read", key = key, read = read, name = name)
  cols <- lapply(info, `[[`, "columns")
  if (!all(vapply(cols, identical, NA, cols[[1L]])))
    stop("the shares do not have the same columns: every node's data must have the columns of the others", call. = FALSE)
  structure(list(cl = cl, key = key, rows = vapply(info, `[[`, 0, "rows"), columns = cols[[1L]]),
            class = "tovald_shards")
}

#' @export
print.tovald_shards <- function(x, ...) {
  cat(sprintf("Data on %d nodes, %s rows in all (%s), columns %s\n", length(x$cl),
              format(sum(x$rows), big.mark = ","), paste(format(x$rows, big.mark = ","), collapse = ", "),
              paste(x$columns, collapse = ", ")))
  invisible(x)
}

# Calls on the nodes of shares `sh`: every node runs worker function `what`
# with the key of its share (shard_call), or with its element of x first
# (shard_apply).
shard_call <- function(sh, what, ...) parallel::clusterCall(sh$cl, worker_call, what, sh$key, ...)
shard_apply <- function(sh, x, what, ...) parallel::clusterApply(sh$cl, x, worker_apply, what, key = sh$key, ...)

# The most subjects a start is computed from on shares (shard_sample()).
SHARD_SAMPLE <- 500000L

# The subjects of clusters `keep` of a model on shares, from the nodes:
# times, events, designs and basis in the model's order (at most
# SHARD_SAMPLE subjects: beyond that every k-th of those clusters).
shard_sample <- function(mod, keep) {
  sh <- mod$shards
  total <- sum(mod$nvec[keep])
  if (total > SHARD_SAMPLE) keep <- keep[seq(1L, length(keep), by = ceiling(total / SHARD_SAMPLE))]
  ck <- paste(sh$model, length(keep), sum(as.numeric(keep)))
  if (is.null(sh$cache[[ck]])) assign(ck, shard_rows(mod, keep), envir = sh$cache)
  sh$cache[[ck]]
}

# The subjects of clusters `keep` of a model on shares, from the nodes.
shard_rows <- function(mod, keep) {
  sh <- mod$shards
  if (!is.null(sh$keep)) keep <- sh$keep[keep]
  parts <- shard_apply(sh, node_clusters(sh, keep), "shard_worker_rows", model = sh$model)
  parts <- Filter(Negate(is.null), parts)
  rows <- function(nm) if (!is.null(parts[[1L]][[nm]])) do.call(rbind, lapply(parts, `[[`, nm))
  tt <- unlist(lapply(parts, `[[`, "time"))
  list(N = length(tt), time = tt, delta = unlist(lapply(parts, `[[`, "delta")),
       X = rows("X"), Zs = rows("Zs"), C = rows("C"), B = rows("B"))
}

# The model of clusters `keep` of a model on shares as a model in this
# process, its subjects fetched from the nodes (for the screening of the
# starts, on about a thousand subjects).
shard_local <- function(mod, keep) {
  out <- mod
  out$shards <- NULL
  s <- shard_rows(mod, keep)
  for (nm in names(s)) out[nm] <- list(s[[nm]])
  out$nvec <- mod$nvec[keep]
  out$m <- length(keep)
  out$N <- sum(out$nvec)
  out$cid <- rep(seq_len(out$m), out$nvec)
  out
}

# Default interior knots (default_knots()) of the times on shares `sh`:
# quantiles of the distinct times of all shares, found exactly by passing
# the distinct times through this process in pieces (between quantiles
# of each node's own), counted there, and then taking the order statistics
# the quantiles need from the pieces that hold them.
shard_default_knots <- function(sh, nknots) {
  if (nknots < 1L) return(numeric(0))
  edges <- sort(unique(unlist(shard_call(sh, "shard_worker_time_edges", 64L))))
  lo <- c(-Inf, edges[-length(edges)])
  piece <- function(i) sort(unique(unlist(shard_call(sh, "shard_worker_time_piece", lo[i], edges[i]))))
  counts <- vapply(seq_along(edges), function(i) length(piece(i)), 0)
  n <- sum(counts)
  index <- type7_index(n, (seq_len(nknots) - 1L) / nknots)
  at <- c(floor(index), ceiling(index))
  ends <- cumsum(counts)
  val <- numeric(length(at))
  for (i in unique(findInterval(at - 1, ends) + 1L)) {
    u <- piece(i)
    j <- at > ends[i] - counts[i] & at <= ends[i]
    val[j] <- u[at[j] - (ends[i] - counts[i])]
  }
  # type 7, as stats::quantile() forms it
  k <- length(index)
  unique(type7_between(index, val[seq_len(k)], val[k + seq_len(k)]))
}

# ---- node side: each node's share, under its key in .tovald_engine

# A node keeps its share's data frame only until it has built its frame
# and designs from it (shard_worker_frame()); a later fit on the same shares
# reads the files again (shard_raw()).
shard_worker_read <- function(a, key, read, name) {
  st <- new.env(parent = emptyenv())
  st$source <- list(files = a$files, read = read, name = name)
  st$threads <- a$threads
  if (length(a$nodelay)) TOVALDengine::tcp_nodelay(a$nodelay)
  d <- shard_raw(st)
  assign(key, st, envir = .tovald_engine)
  list(rows = nrow(d), columns = names(d))
}

# The share's data frame: the one held, or read again from its files (or
# taken from the node's global environment).
shard_raw <- function(st) {
  if (!is.null(st$raw)) return(st$raw)
  src <- st$source
  d <- if (is.null(src$name)) {
    parts <- lapply(src$files, src$read)
    if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  } else get(src$name, envir = globalenv())
  if (!is.data.frame(d))
    stop(sprintf("tovald_shards(): the share of node %s is not a data frame", Sys.info()[["nodename"]]), call. = FALSE)
  st$raw <- d
  d
}

# Memory freed on a node once a step of its set-up has dropped what it no
# longer needs (the share's arrays are large, and R returns them to the
# system only at a collection).
shard_free <- function() invisible(gc(verbose = FALSE))

# The levels of the factor and text columns `vars` of the share, whether
# the term labels `labels` vary within its clusters, whether it has a
# cluster of several subjects, and its cluster identifiers.
shard_worker_levels <- function(key, vars, labels, cluster) {
  d <- shard_raw(engine_worker_state(key))
  lev <- lapply(stats::setNames(nm = vars), function(v) {
    x <- d[[v]]
    if (is.factor(x)) levels(x) else if (is.character(x)) sort(unique(x))
  })
  id <- d[[cluster]]
  list(levels = lev, factor = vapply(vars, function(v) is.factor(d[[v]]), NA),
       vary = if (length(labels)) terms_vary(labels, d, match(id, unique(id))), several = anyDuplicated(id) > 0L,
       ids = unique(id))
}

# The share's frame and designs (its factors with the levels of all
# shares) and what this process needs of them: counts, the range of the
# times, and the moments of the designs' columns (design_moments(): means,
# ranges, centred cross-products), which it pools over the shares. The
# node keeps the designs, the times, the events and the clusters' index,
# and drops its data frame.
shard_worker_frame <- function(key, formula, time, cluster, na.action, cure, levels) {
  st <- engine_worker_state(key)
  d <- shard_raw(st)
  st$raw <- NULL
  for (v in names(levels)) if (!is.null(levels[[v]])) d[[v]] <- factor(as.character(d[[v]]), levels = levels[[v]])
  dat <- tovald_frame(formula, d, time, cluster, na.action, cure = cure, checks = FALSE)
  rm(d)
  if (!is.null(dat$offset_cure) || !is.null(dat$offset_hazard))
    stop("tovald: offset() terms are not taken with data on shards (tovald_shards())", call. = FALSE)
  dat[c("frame", "id")] <- NULL
  st$dat <- dat
  shard_free()
  ev <- dat$event
  moments <- function(M) if (!is.null(M)) c(design_moments(M, st$threads), list(names = unlist(lapply(M, colnames))))
  list(N = length(ev), events = sum(ev), m = length(dat$cluster_index$levels), na = length(dat$na.action),
       t_lo = min(dat$time), t_hi = max(dat$time),
       t0 = if (any(ev == 0)) max(dat$time[ev == 0]) else -Inf, t1 = if (any(ev == 1)) min(dat$time[ev == 1]) else Inf,
       hazard = moments(list(dat$X, dat$Z)), cure = moments(if (!is.null(dat$C)) list(dat$C)), p = ncol(dat$X),
       frame = dat[c("formula", "split", "cure", "terms_subj", "terms_clus", "terms_cure", "xlev", "time_name",
                     "cluster_name", "contr_X", "contr_Z", "contr_C", "offsets")])
}

shard_worker_drop <- function(key, aliased) {
  st <- engine_worker_state(key)
  st$dat <- drop_columns(st$dat, aliased)
  shard_free()
  TRUE
}

# The designs on the standardised scale. Their columns' names are kept
# beside them (build_model() takes them from `colnames`), so that the
# model the node builds holds the designs themselves, not unnamed copies.
shard_worker_standardise <- function(key, scaling) {
  st <- engine_worker_state(key)
  sdat <- standardise_data(st$dat, scaling, st$threads)
  st$dat <- NULL
  sdat$colnames <- list(X = colnames(sdat$X), Z = colnames(sdat$Z), C = colnames(sdat$C))
  for (nm in c("X", "Z", "C")) if (!is.null(sdat[[nm]])) dimnames(sdat[[nm]]) <- NULL
  st$sdat <- sdat
  st$times <- NULL
  shard_free()
  TRUE
}

# The share's distinct times, sorted (for the knots; dropped when the
# node builds its model).
shard_times <- function(st) {
  if (is.null(st$times)) st$times <- time_table(st$sdat$time, threads = st$threads)$time
  st$times
}

# `k` + 1 quantiles of the share's distinct times (the smallest and the
# largest among them), and its distinct times in (lo, hi].
shard_worker_time_edges <- function(key, k) {
  u <- shard_times(engine_worker_state(key))
  u[unique(round(seq(1, length(u), length.out = k + 1L)))]
}

shard_worker_time_piece <- function(key, lo, hi) {
  u <- shard_times(engine_worker_state(key))
  i <- findInterval(c(lo, hi), u)
  if (i[2L] > i[1L]) u[(i[1L] + 1L):i[2L]] else numeric(0)
}

# The share's model (R/model-build.R) for a fit's basis, kept as `model`
# (the node holds one model a share); its cluster sizes and the model's
# layout.
shard_worker_model <- function(key, model, basis_spec, cure, lambda, cauchy) {
  st <- engine_worker_state(key)
  st$mod <- NULL
  st$times <- NULL
  shard_free()
  st$mod <- build_model(st$sdat, basis_spec, cure, lambda, cauchy, threads = st$threads)
  st$mod$key <- model
  m <- st$mod
  list(nvec = m$nvec, K = m$K, p = m$p, q = m$q, C = !is.null(m$C), xnames = m$xnames, znames = m$znames,
       cnames = m$cnames, nocure = isTRUE(m$nocure))
}

# The subjects of the share's clusters `keep` (its own indices).
shard_worker_rows <- function(keep, key, model) {
  if (!length(keep)) return(NULL)
  mod <- sub_model(shard_model_of(engine_worker_state(key), model), keep)
  list(time = mod$time, delta = mod$delta, X = mod$X, Zs = mod$Zs, C = mod$C, B = mod$B)
}
