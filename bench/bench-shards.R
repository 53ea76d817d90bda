# Data that never sit on this process: N subjects (clusters of 10, r = 0
# data, 2 + 2 covariates) in 4 shares written by 4 socket workers, one
# .rds file each, then fitted by tovald(data = tovald_shards(cl, files)) on
# 4 other socket workers, each held to one thread (OMP_THREAD_LIMIT=1; a
# fourth argument gives another number), the default call otherwise.
# Reports the time, this process's peak memory (VmHWM of
# /proc/self/status, which counts R itself, about 0.1 GB, and gc()'s "max
# used"), the size of the fit object and each node's peak.
# With "compare", the same data bound in memory are fitted in a child
# process on 4 threads (its peak reported too) and the estimates compared.
# A third argument gives the cluster sizes (default 10; "1:2" for about as
# many clusters as 5e7 subjects in clusters of 10 would have, at a tenth of
# the subjects, for this process's per-cluster memory).
# Each writer simulates its share in pieces of at most 2.5e6 subjects into
# the share's columns, so that no process holds more than one share; with
# TOVALD_SHARDS_DIR set the files are written there and kept (and read
# again by a later run of the same size) instead of in a temporary
# directory.
#   Rscript bench/bench-shards.R 1e6 compare
#   Rscript bench/bench-shards.R 5e6
#   Rscript bench/bench-shards.R 5e6 - 1:2
#   TOVALD_SHARDS_DIR=/path flock /work/wt/big.lock Rscript bench/bench-shards.R 5e7 - 10 2
# (sourced by make bench: 1e6 with the comparison)
args <- commandArgs(TRUE)
N <- if (length(args)) as.numeric(args[1]) else 1e6
compare <- if (length(args)) isTRUE(args[2] == "compare") else TRUE
suppressPackageStartupMessages(library(TOVALD))
options(TOVALD.progress = FALSE)
sizes <- if (length(args) > 2L && args[3] != "-") eval(str2lang(args[3])) else 10
threads <- if (length(args) > 3L) as.integer(args[4]) else 1L
nw <- 4L
m <- round(N / mean(sizes) / nw)
hwm <- function(lines = readLines("/proc/self/status"))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", lines, value = TRUE))) / 1024^2
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
keep <- Sys.getenv("TOVALD_SHARDS_DIR")
dir <- if (nzchar(keep)) keep else file.path(tempdir(), "shares")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
Sys.setenv(OMP_THREAD_LIMIT = threads)
make_cl <- function() {
  cl <- parallel::makePSOCKcluster(nw)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  cl
}
# the shares, simulated and written by the workers, each in pieces of at
# most 250,000 clusters (the first piece from the seed of the share)
files <- file.path(dir, sprintf("share%d_%g_%s.rds", seq_len(nw), N, gsub("[^0-9]", "_", deparse(sizes))))
if (!all(file.exists(files))) {
  wcl <- make_cl()
  parallel::clusterApply(wcl, seq_len(nw), function(w, m, files, sizes, piece = 250000L) {
    starts <- seq(0L, m - 1L, by = piece)
    d <- NULL
    at <- 0L
    for (k in seq_along(starts)) {
      mk <- min(piece, m - starts[k])
      p <- TOVALD::tovald_simulate(m = mk, sizes = sizes, r = 0, sigma = 0.7, seed = 100 + w + 1000 * (k - 1))
      p$id <- p$id + (w - 1) * m + starts[k]
      # the data alone (the simulation's record of its truth holds the
      # environment it was made in)
      attributes(p) <- attributes(p)[c("names", "row.names", "class")]
      if (length(starts) == 1L) { d <- p; break }
      if (is.null(d)) {
        # the share's columns, of the expected number of rows (grown if
        # the cluster sizes make more)
        n <- ceiling(m * mean(sizes) * 1.01)
        d <- lapply(p, function(v) vector(typeof(v), n))
      }
      rows <- at + seq_len(nrow(p))
      if (max(rows) > length(d[[1L]])) d <- lapply(d, function(v) c(v, vector(typeof(v), length(v) %/% 4L)))
      for (nm in names(p)) d[[nm]][rows] <- p[[nm]]
      at <- max(rows)
      rm(p)
      gc()
    }
    if (!is.data.frame(d)) {
      d <- lapply(d, `[`, seq_len(at))
      gc()
      d <- structure(d, class = "data.frame", row.names = c(NA_integer_, -at))
    }
    saveRDS(d, files[w])
    TRUE
  }, m, files, sizes)
  parallel::stopCluster(wcl)
}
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
cat(sprintf("%d clusters; shards read %.1f s, fit %.1f s (load %s -> %s); %d node%s of %d thread%s; converged %s\n",
            fit$model$m, t1 - t0, t2 - t1, l0, load_now(), nw, if (nw > 1) "s" else "", threads,
            if (threads > 1) "s" else "", fit$converged))
print(summary(fit)$coefficients[1:10, 1:2])
cat(sprintf("this process: peak %.3f GB (VmHWM), R heap max used %.0f MB, fit object %.1f MB\n", hwm(),
            sum(g[, ncol(g)]), utils::object.size(fit) / 1e6))
cat(sprintf("nodes: peak %s GB (VmHWM), %.0f bytes per subject on each node\n",
            paste(sprintf("%.2f", nodes), collapse = ", "), mean(nodes) * 1024^3 / (N / nw)))
parallel::stopCluster(cl)
if (compare) {
  out <- tempfile(fileext = ".rds")
  code <- sprintf('suppressPackageStartupMessages(library(TOVALD)); options(TOVALD.progress = FALSE); d <- do.call(rbind, lapply(%s, readRDS));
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
if (!nzchar(keep)) unlink(dir, recursive = TRUE)
