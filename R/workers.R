# The blocks of clusters and the processes that evaluate them.
#
# An engine holds the model's blocks and either evaluates them in this
# process (one worker) or spreads them over the processes of a `parallel`
# cluster: local processes forked from this one (they inherit the blocks,
# nothing is copied) or the nodes of a cluster object made by
# parallel::makeCluster() (each is sent its blocks once). Every evaluation
# sends the parameters and receives one result per block; the results are
# combined in block order, so the sums do not depend on the number of
# workers.

# Worker-side states, one per engine key.
.tovald_engine <- new.env(parent = emptyenv())

# `collect`: free each block's temporaries as soon as it is done (see
# engine_op()).
new_engine_state <- function(blocks, ids, m, collect = FALSE) {
  st <- new.env(parent = emptyenv())
  st$collect <- collect
  st$blocks <- blocks
  st$ids <- ids
  st$mu <- numeric(m)
  st$s <- rep(1, m)
  st$lo <- st$hi <- numeric(m)
  st
}

# Runs one operation on the blocks of a state; returns a list with one
# element per block (in the order of st$ids). `clusters`: evaluations
# return the per-cluster scores too.
engine_op <- function(st, op, tp, quad, level = 0L, npar = 0L, only = NULL, clusters = FALSE) {
  ids <- if (is.null(only)) st$ids else intersect(st$ids, only)
  lapply(ids, function(b) {
    blk <- st$blocks[[as.character(b)]]
    cl <- blk$clusters
    if (op == "modes") {
      md <- block_modes(blk, tp, if (isTRUE(quad$warm)) st$mu[cl])
      st$mu[cl] <- md$mu; st$s[cl] <- md$s; st$lo[cl] <- md$lo; st$hi[cl] <- md$hi
      return(md)
    }
    if (op == "set_quad") {
      st$mu[cl] <- quad$mu[cl]; st$s[cl] <- quad$s[cl]
      st$lo[cl] <- quad$lo[cl]; st$hi[cl] <- quad$hi[cl]
      return(NULL)
    }
    q <- quad
    if (q$adaptive) { q$mu <- st$mu; q$s <- st$s; q$lo <- st$lo; q$hi <- st$hi }
    out <- block_eval(blk, tp, q, level, npar, clusters)
    # A forked worker inherits the garbage collector's threshold from the
    # session, whose data make it large: left alone, the temporaries of
    # many blocks (tens of MB each with the information or a rule of many
    # nodes) pile up in every worker before a collection. A collection of
    # the youngest objects (a few ms, the inherited data are old) frees
    # them block by block.
    if (st$collect && (level >= 1L || q$H > 20L)) gc(full = FALSE)
    out
  })
}

# Worker side of engine_open(): the worker's block ids and, unless it
# inherited them from a fork, its blocks. These functions live in the
# package namespace, so that calling them on a worker sends their arguments
# only (a closure made inside engine_open() would take its frame, with all
# the blocks, along).
engine_worker_init <- function(ids, key, m, blocks = NULL) {
  forked <- is.null(blocks)
  if (forked) blocks <- .tovald_engine[[paste0(key, ":data")]]
  assign(key, new_engine_state(blocks, ids, m, collect = forked), envir = .tovald_engine)
  TRUE
}

engine_worker_init_sent <- function(a, key, m) engine_worker_init(a$i, key, m, a$b)

engine_worker_op <- function(key, ...) engine_op(get(key, envir = .tovald_engine), ...)

engine_worker_drop <- function(key) {
  if (exists(key, envir = .tovald_engine, inherits = FALSE)) rm(list = key, envir = .tovald_engine)
  TRUE
}

# Starts an engine for model `mod`: `workers` a positive whole number or a
# cluster object of package parallel. Close it with engine_close().
engine_open <- function(mod, workers = 1L) {
  mod <- with_blocks(mod)
  nb <- length(mod$blocks)
  blocks <- stats::setNames(mod$blocks, as.character(seq_len(nb)))
  # a key of its own without drawing random numbers (the session's stream
  # is left alone)
  n <- if (is.null(.tovald_engine$count)) 1L else .tovald_engine$count + 1L
  assign("count", n, envir = .tovald_engine)
  key <- paste0("e", Sys.getpid(), "_", n)
  eng <- new.env(parent = emptyenv())
  eng$only <- NULL
  eng$key <- key; eng$nb <- nb; eng$m <- mod$m; eng$npar <- mod$ix$npar
  eng$cl <- NULL; eng$own <- FALSE
  if (inherits(workers, "cluster")) {
    nw <- min(length(workers), nb)
    eng$cl <- workers[seq_len(nw)]
  } else {
    nw <- min(as.integer(workers), nb)
  }
  if (nw <= 1L) {
    eng$local <- new_engine_state(blocks, seq_len(nb), mod$m)
    return(eng)
  }
  ids <- split(seq_len(nb), cut(seq_len(nb), nw, labels = FALSE))
  if (is.null(eng$cl)) {
    if (.Platform$OS.type == "unix") {
      # forked processes inherit the blocks from this process
      assign(paste0(key, ":data"), blocks, envir = .tovald_engine)
      on.exit(rm(list = paste0(key, ":data"), envir = .tovald_engine), add = TRUE)
      eng$cl <- no_delay_cluster(nw, fork = TRUE)
      eng$own <- TRUE
      parallel::clusterApply(eng$cl, ids, engine_worker_init, key = key, m = mod$m)
      return(eng)
    }
    eng$cl <- no_delay_cluster(nw, fork = FALSE)
    eng$own <- TRUE
  }
  load_on_workers(eng$cl)
  # each worker gets its own blocks only
  parallel::clusterApply(eng$cl, lapply(ids, function(i) list(i = i, b = blocks[as.character(i)])),
                         engine_worker_init_sent, key = key, m = mod$m)
  eng
}

# A local cluster of n processes (forked, or new R processes) whose socket
# connections send every message at once. By default a message of a few KB
# waits for the acknowledgement of its first part (Nagle's algorithm meeting
# the receiver's delayed acknowledgement), about 40 ms on Linux, which was
# most of the time of an evaluation of small blocks. Both ends of a
# connection read the option when they connect: forked processes inherit it,
# new ones are given it on their command line.
no_delay_cluster <- function(n, fork) {
  old <- options(socketOptions = "no-delay")
  on.exit(options(old), add = TRUE)
  if (fork) return(parallel::makeForkCluster(n))
  parallel::makePSOCKcluster(n, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
}

# Loads the package on every worker of cluster cl (new R processes, local
# or remote, know nothing of this session); an error where it cannot be
# loaded, instead of a missing function on the worker.
load_on_workers <- function(cl) {
  ok <- unlist(parallel::clusterCall(cl, requireNamespace, "TOVALD", quietly = TRUE))
  bad <- sum(!(ok %in% TRUE))
  if (bad)
    stop(sprintf("tovald: package TOVALD cannot be loaded on %d of the %d workers of tovald.control(workers =); install it where they run",
                 bad, length(ok)), call. = FALSE)
  invisible(TRUE)
}

engine_close <- function(eng) {
  if (is.null(eng$cl)) return(invisible())
  if (eng$own) {
    parallel::stopCluster(eng$cl)
  } else {
    try(parallel::clusterCall(eng$cl, engine_worker_drop, eng$key), silent = TRUE)
  }
  eng$cl <- NULL
  invisible()
}

# Runs an operation on every block (on the blocks eng$only when that is
# set); returns the per-block results in block order. The per-cluster
# scores (an m x npar matrix in all) come back only when `clusters` asks
# for them.
engine_run <- function(eng, op, tp, quad = NULL, level = 0L, clusters = FALSE) {
  if (!is.null(quad) && op != "set_quad") quad$mu <- quad$s <- quad$lo <- quad$hi <- NULL
  if (is.null(eng$cl)) return(engine_op(eng$local, op, tp, quad, level, eng$npar, eng$only, clusters))
  res <- parallel::clusterCall(eng$cl, engine_worker_op, eng$key, op, tp, quad, level, eng$npar,
                               eng$only, clusters)
  do.call(c, res)
}
