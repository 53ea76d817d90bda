# A million subjects: 100,000 clusters of 10, two subject and two cluster
# covariates, cure on covariates, r = 0; a full fit with standard errors
# with 14 worker processes and with one, and the cost from 1e5 to 1e6
# subjects. One fit from the default start with a given smoothing weight
# (lambda = 1, multistart = FALSE): the choice of lambda and the extra
# starts repeat such fits. Each fit runs in its own R process; memory is the
# largest total proportional set size of that process and its workers,
# sampled every 0.5 s from /proc (Linux).
#   TOVALD_BENCH=million make bench    (TOVALD_BENCH_WORKERS="14 1" by default)
suppressPackageStartupMessages(library(TOVALD))

child <- Sys.getenv("TOVALD_BENCH_CHILD")
if (nzchar(child)) {
  a <- as.numeric(strsplit(child, ",")[[1]])
  writeLines(as.character(Sys.getpid()), paste0(Sys.getenv("TOVALD_BENCH_OUT"), ".pid"))
  d <- tovald_simulate(m = a[1], sizes = 10, r = 0, sigma = 0.7, seed = 11)
  t0 <- proc.time()[["elapsed"]]
  # TOVALD_BENCH_SOCKET=1: socket workers of parallel::makeCluster() (each
  # receives its blocks) instead of forked ones, made with no-delay sockets
  # as the help of tovald.control() says; their start-up is timed
  w <- a[2]
  if (a[2] > 1 && nzchar(Sys.getenv("TOVALD_BENCH_SOCKET"))) {
    options(socketOptions = "no-delay")
    w <- parallel::makeCluster(a[2], rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
  }
  # socket workers are not children of this process: their ids for the
  # memory sampler
  if (inherits(w, "cluster"))
    writeLines(as.character(unlist(parallel::clusterCall(w, Sys.getpid))),
               paste0(Sys.getenv("TOVALD_BENCH_OUT"), ".workers"))
  f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", r = 0,
              lambda = 1, control = tovald.control(workers = w, multistart = FALSE))
  v <- list(time = proc.time()[["elapsed"]] - t0, fit = f$time, iter = f$iterations, H = f$nodes,
            adaptive = f$adaptive, qc = f$quad_check, conv = f$converged, smax = max(abs(f$score)))
  saveRDS(v, Sys.getenv("TOVALD_BENCH_OUT"))
  quit(save = "no")
}

tree_pss <- function(pid, extra = integer(0)) {
  kids <- function(p) {
    f <- sprintf("/proc/%d/task/%d/children", p, p)
    k <- tryCatch(scan(f, quiet = TRUE), error = function(e) integer(0), warning = function(w) integer(0))
    c(p, unlist(lapply(k, kids)))
  }
  sum(vapply(c(kids(pid), extra), function(p) {
    l <- tryCatch(readLines(sprintf("/proc/%d/smaps_rollup", p)), error = function(e) character(0),
                  warning = function(w) character(0))
    v <- grep("^Pss:", l, value = TRUE)
    if (length(v)) as.numeric(strsplit(trimws(sub("^Pss:", "", v)), " +")[[1]][1]) else 0
  }, 0)) / 1024^2
}

run <- function(m, workers) {
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  out <- tempfile()
  system2(file.path(R.home("bin"), "Rscript"), "bench/bench-million.R", wait = FALSE,
          env = c(paste0("TOVALD_BENCH_CHILD=", m, ",", workers), paste0("TOVALD_BENCH_OUT=", out)))
  peak <- 0
  while (!file.exists(out)) {
    Sys.sleep(0.5)
    pf <- paste0(out, ".pid")
    pid <- if (file.exists(pf)) suppressWarnings(as.integer(readLines(pf, warn = FALSE)))
    wf <- paste0(out, ".workers")
    extra <- if (file.exists(wf)) suppressWarnings(as.integer(readLines(wf, warn = FALSE))) else integer(0)
    if (length(pid) == 1L && !is.na(pid)) peak <- max(peak, tree_pss(pid, extra[!is.na(extra)]))
  }
  Sys.sleep(0.5)
  list(value = readRDS(out), peak = peak, load = load)
}

show <- function(label, r) {
  v <- r$value
  cat(sprintf("%s: %.1f s (fit %.1f s), peak memory %.2f GB; iterations %s; %d%s nodes, check %.1e; converged %s, max|score| %.1e; load average at the start %s\n",
              label, v$time, v$fit[["fit"]], r$peak, paste(names(v$iter), v$iter, collapse = " "), v$H,
              if (isTRUE(v$adaptive)) " adaptive" else "", v$qc, v$conv, v$smax, r$load))
}

ws <- as.integer(strsplit(Sys.getenv("TOVALD_BENCH_WORKERS", "14 1"), " ")[[1]])
cat(sprintf("load average before: %s\n", readLines("/proc/loadavg")))
res <- list()
for (w in ws) {
  r <- run(100000, w)
  res[[as.character(w)]] <- r$value$time
  show(sprintf("1e6 subjects, %2d worker(s)", w), r)
}
if (length(res) == 2L) cat(sprintf("speed-up %d workers over %d: %.1fx\n", ws[1], ws[2], res[[2]] / res[[1]]))
r5 <- run(10000, 1)
show("1e5 subjects,  1 worker", r5)
if (!is.null(res[["1"]])) cat(sprintf("cost 1e6 / 1e5 subjects (1 worker): %.1fx\n", res[["1"]] / r5$value$time))
cat(sprintf("load average after: %s\n", readLines("/proc/loadavg")))
