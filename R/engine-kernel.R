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
# and the hazard covariates, the spline basis at the observation times, the
# event indicators and the clusters' offsets.
kernel_data <- function(mod) {
  W <- cbind(mod$X, mod$Zs)
  storage.mode(W) <- "double"
  C <- if (is.null(mod$C)) W else mod$C
  storage.mode(C) <- "double"
  B <- with_basis(mod)$B
  if (!is.double(B)) storage.mode(B) <- "double"
  kernel_extras(list(xc = C, xh = W, basis = B,
                     delta = as.double(mod$delta), start = as.integer(c(0, cumsum(mod$nvec)))), mod)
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
  workers <- live_workers(workers)
  eng$workers <- workers
  if (inherits(workers, "cluster")) return(open_shares(eng, mod, workers))
  # a task run side by side with others has its share of the threads
  eng$threads <- max(1L, min(as.integer(workers), getOption("tovald.task_threads", Inf)))
  eng$data <- kernel_columns(mod)
  eng
}

# An engine for another model (a part of the data) on the same workers.
engine_like <- function(eng, mod) engine_open(mod, eng$workers)

# The workers to evaluate on: a cluster that does not answer (stopped, or
# saved with a fit and read back) is replaced, with a warning, by as many
# threads of this process as it had nodes (at most the processors).
live_workers <- function(workers) {
  if (!inherits(workers, "cluster")) return(workers)
  ok <- tryCatch(unlist(parallel::clusterCall(workers, function() TRUE)), error = function(e) NULL)
  if (length(ok) == length(workers) && all(ok %in% TRUE)) return(workers)
  threads <- min(length(workers), TOVALDengine::kernel_threads())
  warning(sprintf("tovald: the cluster of tovald.control(workers =) does not answer (stopped, or saved with a fit); evaluating on %d threads of this process instead",
                  threads), call. = FALSE)
  threads
}

# Shares of whole chunks of clusters (those the threads share), contiguous
# and of about equal numbers of subjects, one per node of cl; each node
# gets its share once. A node's chunks are then those of the threads, and
# the fit differs from theirs only by the order in which the nodes' sums
# are added.
open_shares <- function(eng, mod, cl) {
  load_on_workers(cl)
  n <- if (is.null(.tovald_engine$count)) 1L else .tovald_engine$count + 1L
  assign("count", n, envir = .tovald_engine)
  eng$key <- paste0("e", Sys.getpid(), "_", n)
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
  threads <- node_threads(cl)
  parallel::clusterApply(cl, Map(function(d, t) list(data = d, threads = t), parts, threads),
                         engine_worker_init, key = eng$key, idx = eng$idx)
  eng$cl <- cl
  eng
}

# Rows `i` of the kernel data, clusters of sizes nvec.
share_data <- function(data, i, nvec) {
  list(xc = data$xc[i, , drop = FALSE], xh = data$xh[i, , drop = FALSE],
       basis = data$basis[i, , drop = FALSE], delta = data$delta[i],
       start = as.integer(c(0, cumsum(nvec))), weight = data$weight[i],
       offset_cure = data$offset_cure[i], offset_hazard = data$offset_hazard[i])
}

# Threads of each node: the processors of its host, shared among the
# nodes on that host.
node_threads <- function(cl) {
  info <- parallel::clusterCall(cl, function()
    list(host = Sys.info()[["nodename"]], cores = TOVALDengine::kernel_threads()))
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
# posterior weights (nodes, weights, m x H).
engine_eval <- function(eng, theta, r, quad, level = 0L, clusters = FALSE, cluster_ll = FALSE,
                        posterior = FALSE) {
  if (is.null(eng$cl))
    return(TOVALDengine::kernel_eval(theta, r, eng$data, eng$idx, kernel_rule(quad), level, clusters,
                                     cluster_ll, posterior, eng$threads))
  if (quad$adaptive) place_on_workers(eng, quad)
  res <- parallel::clusterCall(eng$cl, worker_call, "engine_worker_eval", eng$key, theta, r,
                               kernel_rule(quad, placement = FALSE), level, clusters, cluster_ll, posterior)
  sum_of <- function(nm) Reduce(`+`, lapply(res, `[[`, nm))
  rows_of <- function(nm) do.call(rbind, lapply(res, `[[`, nm))
  list(ll = sum_of("ll"), score = sum_of("score"), hess = sum_of("hess"),
       hess_complete = sum_of("hess_complete"), clusters = rows_of("clusters"),
       cluster_ll = unlist(lapply(res, `[[`, "cluster_ll")), nodes = rows_of("nodes"),
       weights = rows_of("weights"))
}

# Every cluster's posterior mode, scale and range (for adaptive rules), from
# the modes found last when `warm`.
engine_modes <- function(eng, theta, r, warm = FALSE) {
  if (is.null(eng$cl)) {
    md <- TOVALDengine::kernel_modes(theta, r, eng$data, eng$idx, if (warm) eng$mu, eng$threads)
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
engine_worker_init <- function(a, key, idx) {
  st <- new.env(parent = emptyenv())
  st$data <- a$data; st$threads <- a$threads; st$idx <- idx
  assign(key, st, envir = .tovald_engine)
  TRUE
}

engine_worker_state <- function(key) {
  st <- .tovald_engine[[key]]
  if (is.null(st)) stop("tovald: this worker holds no data of the fit (was it restarted?)", call. = FALSE)
  st
}

engine_worker_eval <- function(key, theta, r, rule, level, clusters, cluster_ll, posterior) {
  st <- engine_worker_state(key)
  if (rule$adaptive) rule[c("mu", "s", "lo", "hi")] <- st$place
  TOVALDengine::kernel_eval(theta, r, st$data, st$idx, rule, level, clusters, cluster_ll, posterior, st$threads)
}

engine_worker_modes <- function(key, theta, r, warm) {
  st <- engine_worker_state(key)
  md <- TOVALDengine::kernel_modes(theta, r, st$data, st$idx, if (warm) st$place$mu, st$threads)
  st$place <- md
  md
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
