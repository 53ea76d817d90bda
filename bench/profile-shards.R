# A node's set-up and memory in a fit on shards: the default call on 2
# socket nodes (one thread each) holding n subjects each (clusters of 10,
# r = 0 data, 2 + 2 covariates, .rds files the nodes read), every node-side
# step traced on the nodes: its calls, their time, the node's peak within
# the step (VmHWM, reset before it through /proc/self/clear_refs), its RSS
# and R's heap after it (a gc(), left out after the evaluations and the
# pieces of the knots). Run with the arrays that R frees given back at
# once, so that the RSS follows what the node holds:
#   MALLOC_MMAP_THRESHOLD_=131072 Rscript bench/profile-shards.R 2.5e6
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1]) else 1e6
nw <- 2L
suppressPackageStartupMessages(library(TOVALD))
options(TOVALD.progress = FALSE)
dir <- file.path(tempdir(), "shares")
dir.create(dir)
Sys.setenv(OMP_THREAD_LIMIT = "1")
make_cl <- function() {
  cl <- parallel::makePSOCKcluster(nw)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  cl
}
files <- file.path(dir, sprintf("share%d.rds", seq_len(nw)))
cl <- make_cl()
invisible(parallel::clusterApply(cl, seq_len(nw), function(w, m, f) {
  d <- TOVALD::tovald_simulate(m = m, sizes = 10, r = 0, sigma = 0.7, seed = 100 + w)
  d$id <- d$id + (w - 1) * m
  attributes(d) <- attributes(d)[c("names", "row.names", "class")]
  saveRDS(d, f[w])
  TRUE
}, round(n / 10), files))
parallel::stopCluster(cl)

cl <- make_cl()
invisible(parallel::clusterEvalQ(cl, {
  .prof <- new.env()
  .prof$steps <- character(0)
  .status <- function() {
    l <- readLines("/proc/self/status")
    v <- function(k) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(k, l, value = TRUE))) / 1024^2
    c(hwm = v("^VmHWM"), rss = v("^VmRSS"))
  }
  ns <- asNamespace("TOVALD")
  steps <- c(grep("^shard_worker_", ls(ns), value = TRUE), "engine_worker_shard", "engine_worker_eval",
             "engine_worker_modes")
  for (f in steps) local({
    f0 <- f
    suppressMessages(trace(f0, where = ns, print = FALSE,
      tracer = quote({
        writeLines("5", sprintf("/proc/%d/clear_refs", Sys.getpid()))
        .prof$t0 <- proc.time()[["elapsed"]]
      }),
      exit = bquote({
        s <- .status()
        dt <- proc.time()[["elapsed"]] - .prof$t0
        e <- .prof[[.(f0)]]
        if (is.null(e)) e <- c(calls = 0, time = 0, peak = 0, rss = 0)
        .prof[[.(f0)]] <- c(calls = e[["calls"]] + 1, time = e[["time"]] + dt, peak = max(e[["peak"]], s[["hwm"]]),
                            rss = s[["rss"]])
        if (!(.(f0) %in% c("engine_worker_eval", "engine_worker_modes", "shard_worker_time_piece")))
          .prof$steps <- c(.prof$steps, sprintf("%-26s %6.2f s  peak %.3f  RSS %.3f  heap %.3f GB", .(f0), dt,
                                                s[["hwm"]], s[["rss"]], sum(gc()[, 2]) / 1024))
      })))
  })
  TRUE
}))
t0 <- proc.time()[["elapsed"]]
sh <- tovald_shards(cl, as.list(files))
fit <- tovald(event ~ x1 + x2 | z1 + z2, data = sh, time = "obs_time", cluster = "id")
cat(sprintf("%g subjects on each of %d nodes: %.1f s, converged %s (load %s)\n", n, nw,
            proc.time()[["elapsed"]] - t0, fit$converged, strsplit(readLines("/proc/loadavg"), " ")[[1]][1]))
res <- parallel::clusterEvalQ(cl[1], list(steps = .prof$steps, table = do.call(rbind, mget(
  setdiff(ls(.prof), c("t0", "steps")), envir = .prof))))[[1]]
cat("node 1, its steps in order:\n")
writeLines(res$steps)
cat("node 1, by step (time in s, peak and RSS in GB):\n")
print(round(res$table, 3))
parallel::stopCluster(cl)
unlink(dir, recursive = TRUE)
