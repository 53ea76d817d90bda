# Data that never sit on this process: N subjects (clusters of 10, r = 0
# data, 2 + 2 covariates) in 4 shares written by 4 socket workers, one
# .rds file each, then fitted by tovald(data = tovald_shards(cl, files)) on
# 4 other socket workers, each held to one thread (OMP_THREAD_LIMIT=1), the
# default call otherwise. Reports the time, this process's peak memory
# (VmHWM of /proc/self/status, which counts R itself, about 0.1 GB, and
# gc()'s "max used"), the size of the fit object and each node's peak.
# With "compare", the same data bound in memory are fitted in a child
# process on 4 threads (its peak reported too) and the estimates compared.
# A third argument gives the cluster sizes (default 10; "1:2" for about as
# many clusters as 5e7 subjects in clusters of 10 would have, at a tenth of
# the subjects, for this process's per-cluster memory).
#   Rscript bench/bench-shards.R 1e6 compare
#   Rscript bench/bench-shards.R 5e6
#   Rscript bench/bench-shards.R 5e6 - 1:2
# (sourced by make bench: 1e6 with the comparison)
args <- commandArgs(TRUE)
N <- if (length(args)) as.numeric(args[1]) else 1e6
compare <- if (length(args)) isTRUE(args[2] == "compare") else TRUE
suppressPackageStartupMessages(library(TOVALD))
options(TOVALD.progress = FALSE)
sizes <- if (length(args) > 2L) eval(str2lang(args[3])) else 10
nw <- 4L
m <- round(N / mean(sizes) / nw)
hwm <- function(lines = readLines("/proc/self/status"))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", lines, value = TRUE))) / 1024^2
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
dir <- file.path(tempdir(), "shares")
dir.create(dir)
Sys.setenv(OMP_THREAD_LIMIT = "1")
make_cl <- function() {
  cl <- parallel::makePSOCKcluster(nw)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  cl
}
# the shares, simulated and written by the workers
wcl <- make_cl()
files <- unlist(parallel::clusterApply(wcl, seq_len(nw), function(w, m, dir, sizes) {
  d <- TOVALD::tovald_simulate(m = m, sizes = sizes, r = 0, sigma = 0.7, seed = 100 + w)
  d$id <- d$id + (w - 1) * m
  # the data alone (the simulation's record of its truth holds the
  # environment it was made in)
  attributes(d) <- attributes(d)[c("names", "row.names", "class")]
  f <- file.path(dir, sprintf("share%d.rds", w))
  saveRDS(d, f)
  f
}, m, dir, sizes))
parallel::stopCluster(wcl)
cat(sprintf("%g subjects (clusters of %s) in %d files of %.0f MB\n", N, deparse(sizes), nw, sum(file.size(files)) / 1e6))

cl <- make_cl()
invisible(gc(reset = TRUE))
l0 <- load_now()
t0 <- proc.time()[["elapsed"]]
sh <- tovald_shards(cl, as.list(files))
t1 <- proc.time()[["elapsed"]]
fit <- tovald(event ~ x1 + x2 | z1 + z2, data = sh, time = "obs_time", cluster = "id")
t2 <- proc.time()[["elapsed"]]
g <- gc()
nodes <- vapply(parallel::clusterCall(cl, function() readLines("/proc/self/status")), hwm, 0)
cat(sprintf("%d clusters; shards read %.1f s, fit %.1f s (load %s -> %s); converged %s\n", fit$model$m, t1 - t0,
            t2 - t1, l0, load_now(), fit$converged))
cat(sprintf("this process: peak %.3f GB (VmHWM), R heap max used %.0f MB, fit object %.1f MB\n", hwm(),
            sum(g[, ncol(g)]), utils::object.size(fit) / 1e6))
cat(sprintf("nodes: peak %s GB (VmHWM), %.0f bytes per subject on each node\n",
            paste(sprintf("%.2f", nodes), collapse = ", "), mean(nodes) * 1024^3 / (N / nw)))
parallel::stopCluster(cl)
if (compare) {
  out <- tempfile(fileext = ".rds")
  code <- sprintf('suppressPackageStartupMessages(library(TOVALD)); d <- do.call(rbind, lapply(%s, readRDS));
    t0 <- proc.time()[["elapsed"]]
    f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", control = tovald.control(workers = 4));
    saveRDS(list(coef = coef(f), vcov = vcov(f), loglik = f$loglik, time = proc.time()[["elapsed"]] - t0,
      hwm = as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024^2), "%s")',
    paste(deparse(files), collapse = ""), out)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
  a <- readRDS(out)
  cat(sprintf("in memory on 4 threads (child process): fit %.1f s, peak %.2f GB; estimates differ by %.1e (largest), vcov by %.1e, penalised loglik by %.1e\n",
              a$time, a$hwm, max(abs(coef(fit) - a$coef)), max(abs(vcov(fit) - a$vcov)), abs(fit$loglik - a$loglik)))
}
unlink(dir, recursive = TRUE)
