# The engine: a handle on the compiled kernel (package TOVALDengine) for
# one model. It evaluates the clusters at a point on threads in this
# process, or on the nodes of a `parallel` cluster (socket workers, on this
# host or others): each node is sent its share of whole clusters once and
# runs the threaded kernel on it; an evaluation sends the parameters and
# the rule and receives sums (log-likelihood, score, information), with
# per-cluster quantities only where a result asks for them. The kernel
# sums its chunks of clusters in a fixed order, so that a fit does not
# depend on the number of threads.

# Worker-side states, one per engine key.
.tovald_engine <- new.env(parent = emptyenv())

# The stacked data of a model in the kernel's form: the cure part's design
# and the hazard covariates, each as one matrix (kernel_columns() with its
# lists of matrices bound), the spline basis at the observation times, the
# event indicators and the clusters' offsets.
kernel_data <- function(mod) {
  out <- kernel_columns(mod)
  xh <- do.call(cbind, out$xh)
  out$xc <- if (is.null(mod$C)) xh else out$xc
  out$xh <- xh
  out
}

# Weights and offsets only where the model has them, so that a model
# without them runs the kernel's plain path.
kernel_extras <- function(out, mod) {
  out$weight <- if (!is.null(mod$weight)) as.double(mod$weight)
  out$offset_cure <- if (!is.null(mod$off_cure)) as.double(mod$off_cure)
  out$offset_hazard <- if (!is.null(mod$off_hazard)) as.double(mod$off_hazard)
  out
}

# The same for the threads of this process, without copies: the hazard
# covariates as the model's subject and cluster designs (the kernel takes
# a list of matrices side by side), the cure part's the same unless it has
# a design of its own.
kernel_columns <- function(mod) {
  dbl <- function(M) { if (!is.double(M)) storage.mode(M) <- "double"; M }
  xh <- list(dbl(mod$X), dbl(mod$Zs))
  B <- with_basis(mod)$B
  kernel_extras(list(xc = if (is.null(mod$C)) xh else dbl(mod$C), xh = xh, basis = dbl(B),
                     delta = as.double(mod$delta), start = as.integer(c(0, cumsum(mod$nvec)))), mod)
}

# Positions of the parameters in theta, for the kernel.
kernel_index <- function(ix) {
  b <- layout_blocks(ix)
  lapply(list(cure0 = b$cure[seq_len(min(1L, length(b$cure)))], cure = b$cure[-1L], hazard = b$hazard, logsigma = b$sigma, spline = b$spline),
         as.integer)
}

# The rule in the kernel's form; for an adaptive rule the per-cluster
# placement of clusters `js` (all by default), or none (`placement =
# FALSE`) where the workers hold it.
kernel_rule <- function(quad, js = NULL, placement = TRUE) {
  if (!quad$adaptive)
    return(list(H = as.integer(quad$H), adaptive = FALSE, node = quad$x,
                log_weight = quad$logw0 + quad$x^2 / 2 - 0.5 * log(2 * pi)))
  out <- list(H = as.integer(quad$H), adaptive = TRUE, node = quad$x, log_weight = quad$logw0,
              panel_n = as.integer(quad$n), gl_node = quad$gl_x, gl_log_weight = quad$gl_logw)
  if (placement) {
    pick <- function(v) as.double(if (is.null(js)) v else v[js])
    out[c("mu", "s", "lo", "hi")] <- lapply(quad[c("mu", "s", "lo", "hi")], pick)
  }
  out
}

# Opens an engine for model `mod` on `workers`: a number of threads, or a
# cluster object of package parallel. A cluster that cannot be reached (a
# stopped one, or one saved with a fit) gives a warning and the engine runs
# on as many threads instead. Close it with engine_close().
engine_open <- function(mod, workers = 1L) {
  eng <- new.env(parent = emptyenv())
  eng$m <- mod$m
  eng$npar <- mod$ix$npar
  eng$idx <- kernel_index(mod$ix)
  eng$cl <- NULL
  if (!is.null(mod$shards)) return(open_on_shards(eng, mod))
  workers <- live_workers(workers)
  eng$workers <- workers
  if (inherits(workers, "cluster")) return(open_shares(eng, mod, workers))
  # a task run side by side with others has its share of the threads
  eng$threads <- max(1L, min(as.integer(workers), getOption("tovald.task_threads", Inf)))
  eng$data <- kernel_columns(mod)
  eng
}

# The threads of this process for a small fit beside the fit on `workers`
# (a part of the data the workers were not sent): as many as a cluster has
# nodes, at most the processors; the threads themselves otherwise.
local_workers <- function(workers) {
  if (inherits(workers, "cluster")) min(length(workers), TOVALDengine::kernel_threads()) else workers
}

# An engine for another model (a part of the data) beside `eng`: on its
# threads, or, where its workers are a socket cluster, on threads of this
# process (local_workers(): the part is not worth sending); data on the
# nodes of tovald_shards() stay there.
engine_like <- function(eng, mod) engine_open(mod, local_workers(eng$workers))

# The workers to evaluate on: a cluster that does not answer (stopped, or
# saved with a fit and read back) is replaced, with a warning, by as many
# threads of this process as it had nodes (at most the processors).
live_workers <- function(workers) {
  if (!inherits(workers, "cluster")) return(workers)
  ok <- tryCatch(unlist(parallel::clusterCall(workers, function() TRUE)), error = function(e) NULL)
  if (length(ok) == length(workers) && all(ok %in% TRUE)) return(workers)
  threads <- min(length(workers), TOVALDengine::kernel_threads())
  warning(sprintf("tovald: the cluster of tovald.control(workers =) does not answer (stopped, or saved with a fit); evaluating on %s of this process instead",
                  n_of(threads, "thread")), call. = FALSE)
  threads
}

# Shares of whole chunks of clusters (those the threads share), contiguous
# and of about equal numbers of subjects, one per node of cl; each node
# gets its share once. A node's chunks are then those of the threads, and
# the fit differs from theirs only by the order in which the nodes' sums
# are added.
open_shares <- function(eng, mod, cl) {
  load_on_workers(cl)
  eng$key <- next_key("e")
  data <- kernel_data(mod)
  ch <- TOVALDengine::kernel_chunks(data)
  nw <- min(length(cl), length(ch) - 1L)
  cl <- cl[seq_len(nw)]
  # each chunk to the share of its middle subject
  first <- data$start[ch[-length(ch)] + 1L]
  at <- (first + data$start[ch[-1L] + 1L]) / 2
  cshare <- pmin(nw, 1L + floor(at / mod$N * nw))
  share <- rep(cshare, diff(ch))
  eng$shares <- split(seq_len(mod$m), factor(share, levels = seq_len(nw)))
  rows <- split(seq_len(mod$N), factor(share[mod$cid], levels = seq_len(nw)))
  parts <- lapply(seq_len(nw), function(w) share_data(data, rows[[w]], mod$nvec[eng$shares[[w]]]))
  info <- node_info(cl)
  own <- nodelay_sockets(info)
  parallel::clusterApply(cl, Map(function(d, t, s) list(data = d, threads = t, nodelay = s), parts,
                                 node_threads(info), own),
                         engine_worker_init, key = eng$key, idx = eng$idx)
  eng$cl <- cl
  eng
}

# A name for what the workers hold, new in this process.
next_key <- function(prefix) {
  n <- if (is.null(.tovald_engine$count)) 1L else .tovald_engine$count + 1L
  assign("count", n, envir = .tovald_engine)
  paste0(prefix, Sys.getpid(), "_", n)
}

# Rows `i` of the kernel data, clusters of sizes nvec.
share_data <- function(data, i, nvec) {
  list(xc = data$xc[i, , drop = FALSE], xh = data$xh[i, , drop = FALSE],
       basis = data$basis[i, , drop = FALSE], delta = data$delta[i],
       start = as.integer(c(0, cumsum(nvec))), weight = data$weight[i],
       offset_cure = data$offset_cure[i], offset_hazard = data$offset_hazard[i])
}

# Each node's host, processors and connected TCP sockets.
node_info <- function(cl)
  parallel::clusterCall(cl, function()
    list(host = Sys.info()[["nodename"]], cores = TOVALDengine::kernel_threads(),
         sockets = TOVALDengine::tcp_sockets()))

# Both ends of the nodes' connections made to send at once (TCP_NODELAY,
# as options(socketOptions = "no-delay") would have made them): otherwise a
# message of more than a few KB, as the information a node returns, waits
# for the delayed acknowledgement of its first part, about 40 ms an
# evaluation. A socket of this process whose local and peer ports are a
# node's peer and local ports is that node's connection; it is set here,
# and the node's descriptors are returned for the node to set.
nodelay_sockets <- function(info) {
  mine <- TOVALDengine::tcp_sockets()
  lapply(info, function(a) {
    s <- a$sockets
    hit <- outer(s[, "peer"], mine[, "local"], "==") & outer(s[, "local"], mine[, "peer"], "==")
    if (any(hit)) TOVALDengine::tcp_nodelay(mine[col(hit)[hit], "fd"])
    s[row(hit)[hit], "fd"]
  })
}

# Threads of each node: the processors of its host, shared among the
# nodes on that host.
node_threads <- function(info) {
  host <- vapply(info, `[[`, "", "host")
  cores <- vapply(info, `[[`, 0L, "cores")
  as.integer(pmax(1L, cores %/% as.vector(table(host)[host])))
}

load_on_workers <- function(cl) {
  ok <- unlist(parallel::clusterCall(cl, requireNamespace, "TOVALD", quietly = TRUE))
  bad <- sum(!(ok %in% TRUE))
  if (bad)
    stop(sprintf("tovald: package TOVALD cannot be loaded on %d of the %d workers of tovald.control(workers =); install it where they run",
                 bad, length(ok)), call. = FALSE)
  invisible(TRUE)
}

engine_close <- function(eng) {
  if (!is.null(eng$cl)) try(parallel::clusterCall(eng$cl, engine_worker_drop, eng$key), silent = TRUE)
  eng$cl <- NULL
  invisible()
}

# One evaluation at theta under rule quad: the log-likelihood (ll), with
# level >= 1 its score, with level 2 the Hessian (hess) and its
# complete-data part (hess_complete); on request the per-cluster scores
# (clusters, m x npar), log-integrals (cluster_ll) and the nodes with their
# posterior weights (nodes, weights, m x H), and with `cross` the
# cross-product of the per-cluster scores (formed where they are).
engine_eval <- function(eng, theta, r, quad, level = 0L, clusters = FALSE, cluster_ll = FALSE,
                        posterior = FALSE, cross = FALSE) {
  if (is.null(eng$cl))
    return(cross_of(TOVALDengine::kernel_eval(theta, r, eng$data, eng$idx, kernel_rule(quad), level,
                                              clusters || cross, cluster_ll, posterior, eng$threads),
                    clusters, cross))
  if (quad$adaptive) place_on_workers(eng, quad)
  res <- parallel::clusterCall(eng$cl, worker_call, "engine_worker_eval", eng$key, theta, r,
                               kernel_rule(quad, placement = FALSE), level, clusters, cluster_ll, posterior, cross)
  sum_of <- function(nm) Reduce(`+`, lapply(res, `[[`, nm))
  rows_of <- function(nm) do.call(rbind, lapply(res, `[[`, nm))
  list(ll = sum_of("ll"), score = sum_of("score"), hess = sum_of("hess"),
       hess_complete = sum_of("hess_complete"), cross = sum_of("cross"), clusters = rows_of("clusters"),
       cluster_ll = unlist(lapply(res, `[[`, "cluster_ll")), nodes = rows_of("nodes"),
       weights = rows_of("weights"))
}

# Every cluster's posterior mode, scale and range (for adaptive rules), from
# the modes found last when `warm`.
# An engine on the nodes of tovald_shards() leaves the placement on the
# nodes: the rule holds a mark of it in place of the clusters' numbers.
engine_modes <- function(eng, theta, r, warm = FALSE) {
  if (is.null(eng$cl)) {
    md <- TOVALDengine::kernel_modes(theta, r, eng$data, eng$idx, if (warm) eng$mu, eng$threads)
  } else if (isTRUE(eng$on_shards)) {
    parallel::clusterCall(eng$cl, worker_call, "engine_worker_modes", eng$key, theta, r, warm, FALSE)
    eng$placements <- if (is.null(eng$placements)) 1L else eng$placements + 1L
    mark <- structure(list(key = eng$key, n = eng$placements), class = "tovald_placement")
    md <- list(mu = mark, s = mark, lo = mark, hi = mark)
    eng$placed <- mark
  } else {
    res <- parallel::clusterCall(eng$cl, worker_call, "engine_worker_modes", eng$key, theta, r, warm)
    md <- lapply(stats::setNames(nm = c("mu", "s", "lo", "hi")), function(nm) unlist(lapply(res, `[[`, nm)))
    eng$placed <- md$mu
  }
  eng$mu <- md$mu
  md
}

# Sends each node the placement of its clusters under an adaptive rule,
# unless the nodes hold it already (they keep that of their last modes).
place_on_workers <- function(eng, quad) {
  if (identical(eng$placed, quad$mu)) return(invisible())
  if (inherits(quad$mu, "tovald_placement"))
    stop("internal: the placement of this rule is held by the nodes of another engine", call. = FALSE)
  parallel::clusterApply(eng$cl, lapply(eng$shares, function(js) kernel_rule(quad, js)[c("mu", "s", "lo", "hi")]),
                         engine_worker_place, key = eng$key)
  eng$placed <- quad$mu
  invisible()
}

# Worker side. A call on the nodes sends the function it runs: worker_call,
# a few bytes, names the function of the namespace to run, so that a message
# of an evaluation holds little more than the parameters (a larger one can
# wait for the acknowledgement of its first part on sockets that do not
# send at once).
worker_call <- function(what, ...) get(what, envir = asNamespace("TOVALD"))(...)
# The same for clusterApply(): each node's element first.
worker_apply <- function(x, what, ...) get(what, envir = asNamespace("TOVALD"))(x, ...)
engine_worker_init <- function(a, key, idx) {
  st <- new.env(parent = emptyenv())
  st$data <- a$data; st$threads <- a$threads; st$idx <- idx
  if (length(a$nodelay)) TOVALDengine::tcp_nodelay(a$nodelay)
  assign(key, st, envir = .tovald_engine)
  TRUE
}

engine_worker_state <- function(key) {
  st <- .tovald_engine[[key]]
  if (is.null(st)) stop("tovald: this worker holds no data of the fit (was it restarted?)", call. = FALSE)
  st
}

# The cross-product of the clusters' scores is formed by the kernel as it
# goes (their m x P rows are not held for it).
engine_worker_eval <- function(key, theta, r, rule, level, clusters, cluster_ll, posterior, cross = FALSE) {
  st <- engine_worker_state(key)
  if (rule$adaptive) rule[c("mu", "s", "lo", "hi")] <- st$place
  TOVALDengine::kernel_eval(theta, r, st$data, st$idx, rule, level, clusters, cluster_ll, posterior, st$threads,
                            cross = cross)
}

# With `cross`, the result with the cross-product of the clusters' scores
# (`cross`), and their rows only where `clusters` asks for them.
cross_of <- function(res, clusters, cross) {
  if (!cross) return(res)
  res$cross <- crossprod(res$clusters)
  if (!clusters) res["clusters"] <- list(NULL)
  res
}

engine_worker_modes <- function(key, theta, r, warm, send = TRUE) {
  st <- engine_worker_state(key)
  md <- TOVALDengine::kernel_modes(theta, r, st$data, st$idx, if (warm) st$place$mu, st$threads)
  st$place <- md
  if (send) md else TRUE
}

engine_worker_place <- function(place, key) {
  st <- engine_worker_state(key)
  st$place <- place
  TRUE
}

engine_worker_drop <- function(key) {
  if (exists(key, envir = .tovald_engine, inherits = FALSE)) rm(list = key, envir = .tovald_engine)
  TRUE
}

# ---- data on the nodes of tovald_shards() (R/engine-shards.R)

# Each node's clusters among `keep` (indices over the clusters of all
# shares, the nodes' one after the other), as indices of its own; NULL
# for all of them.
node_clusters <- function(sh, keep) {
  if (is.null(keep)) return(rep(list(NULL), length(sh$m_node)))
  off <- c(0, cumsum(sh$m_node))
  lapply(seq_along(sh$m_node), function(w) keep[keep > off[w] & keep <= off[w + 1L]] - off[w])
}

# An engine (see engine_open()) on a model whose data are on the nodes of
# tovald_shards(): every node builds the kernel data of its clusters in
# the model (all, or those the model keeps) from the model it holds.
open_on_shards <- function(eng, mod) {
  sh <- mod$shards
  eng$key <- next_key("e")
  eng$workers <- 1L
  local <- node_clusters(sh, sh$keep)
  mw <- if (is.null(sh$keep)) sh$m_node else lengths(local)
  use <- which(mw > 0)
  cl <- sh$cl[use]
  info <- node_info(cl)
  own <- nodelay_sockets(info)
  parallel::clusterApply(cl, Map(function(k, t, s) list(keep = k, threads = t, nodelay = s), local[use],
                                 node_threads(info), own),
                         worker_apply, "engine_worker_shard", key = eng$key, skey = sh$key, model = sh$model,
                         idx = eng$idx)
  eng$cl <- cl
  eng$on_shards <- TRUE
  eng$shares <- split(seq_len(mod$m), rep(seq_along(use), mw[use]))
  eng
}

# The engine's state on a node for the share's model, or its clusters
# a$keep (engine_worker_init()): the kernel reads the model's own arrays
# (kernel_columns(), no copies).
engine_worker_shard <- function(a, key, skey, model, idx) {
  mod <- shard_model_of(engine_worker_state(skey), model)
  if (!is.null(a$keep)) mod <- sub_model(mod, a$keep)
  engine_worker_init(list(data = kernel_columns(mod), threads = a$threads, nodelay = a$nodelay), key, idx)
}

# The model a node holds for its share, which must be `model`.
shard_model_of <- function(st, model) {
  if (is.null(st$mod) || !identical(st$mod$key, model))
    stop("tovald: this node holds another model of its share (another fit on the same shares ran meanwhile); refit",
         call. = FALSE)
  st$mod
}
