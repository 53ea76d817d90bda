# The default call at 1e6 subjects (1e5 clusters of 10) and 1e7 (1e6 clusters
# of 10), exactly as a user types it, on r = 0 and r = 1 data (2 subject and
# 2 cluster covariates): workers = 14, the same with multistart = FALSE, and
# workers = 1. Each call runs in its own R process under
# /work/shared/tools/pss.py, which writes the peak of the summed PSS of the
# process tree; the call is timed inside (data generation timed apart).
# A call that has not ended after TOVALD_BENCH_TIMEOUT seconds (default: 8 times
# its target, 300 s at 1e7) is stopped and reported as such.
#   TOVALD_BENCH=million make bench
#   TOVALD_BENCH_RUNS="1e6,14,TRUE,0 1e7,14,TRUE,0" (subjects,workers,multistart,r);
#   workers "default" runs the call with tovald.control()'s default threads
#   TOVALD_BENCH_FORK1=1: a diagnostic, not the package as shipped: forked
#   tasks of task_lapply() run on one thread each
suppressPackageStartupMessages(library(TOVALD))
source("bench/child.R")
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }

child <- Sys.getenv("TOVALD_BENCH_CHILD")
if (nzchar(child)) {
  a <- strsplit(child, ",")[[1]]
  N <- as.numeric(a[1]); w <- if (a[2] == "default") NULL else as.integer(a[2])
  ms <- as.logical(a[3]); r <- as.numeric(a[4])
  if (nzchar(Sys.getenv("TOVALD_BENCH_FORK1"))) fork_one_thread()
  t_gen <- el(d <- tovald_simulate(m = N / 10, sizes = 10, r = r, sigma = 0.7, seed = 11))
  message(sprintf("  (%g subjects: data generated in %.1f s)", N, t_gen))
  invisible(gc())
  # workers "default": tovald.control()'s own (tovald_threads())
  ctl <- if (is.null(w)) { if (ms) tovald.control() else tovald.control(multistart = FALSE) }
         else if (ms) tovald.control(workers = w) else tovald.control(workers = w, multistart = FALSE)
  t_call <- el(f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id",
                           control = ctl))
  saveRDS(list(threads = ctl$workers, gen = t_gen, call = t_call, fit = f$timing[["fit"]], iter = f$iterations, lambda = f$model$lambda,
               nodes = f$quad$H, adaptive = f$quad$adaptive, conv = f$converged, smax = max(abs(f$score)),
               starts = if (is.null(f$starts)) 1L else nrow(f$starts)), Sys.getenv("TOVALD_BENCH_OUT"))
  quit(save = "no")
}

load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
run <- function(run_args) {
  a <- strsplit(run_args, ",")[[1]]
  target <- if (as.numeric(a[1]) >= 1e7) 150 else if (a[2] == "1") 120 else if (as.logical(a[3])) 15 else 4
  if (as.numeric(a[1]) >= 1e7 && a[2] == "default") target <- 25
  limit <- as.numeric(Sys.getenv("TOVALD_BENCH_TIMEOUT", if (target == 150) 300 else 8 * target))
  out <- tempfile(); pss <- tempfile(); load0 <- load_now()
  system2("python3", c("/work/shared/tools/pss.py", pss, "timeout", limit, file.path(R.home("bin"), "Rscript"),
                       "bench/bench-million.R"),
          env = c(paste0("TOVALD_BENCH_CHILD=", run_args), paste0("TOVALD_BENCH_OUT=", out)))
  p <- scan(pss, quiet = TRUE)
  lab <- sprintf("%g subjects, r = %s data, workers = %s%s%s", as.numeric(a[1]), a[4], a[2],
                 if (as.logical(a[3])) "" else ", multistart = FALSE",
                 if (nzchar(Sys.getenv("TOVALD_BENCH_FORK1"))) " [forked tasks on one thread]" else "")
  if (!file.exists(out)) {
    cat(sprintf("%s: NO RESULT, stopped after %.0f s (target %d s); peak %.2f GB; load %s -> %s\n",
                lab, p[2], target, p[1], load0, load_now()))
    return(invisible())
  }
  v <- readRDS(out)
  if (a[2] == "default") lab <- sub("workers = default", sprintf("default workers (%d threads)", v$threads), lab)
  cat(sprintf("%s: call %.1f s (target %d s; fit %.1f s), data generation %.1f s, peak %.2f GB (whole process); %d starts, lambda %.3g, iterations %s, %d%s nodes, converged %s, max|score| %.1e; load %s -> %s\n",
              lab, v$call, target, v$fit, v$gen, p[1], v$starts, v$lambda, paste(names(v$iter), v$iter, collapse = " "),
              v$nodes, if (isTRUE(v$adaptive)) " adaptive" else "", v$conv, v$smax, load0, load_now()))
}
runs <- strsplit(Sys.getenv("TOVALD_BENCH_RUNS", paste(
  "1e6,default,TRUE,0 1e6,14,TRUE,0 1e6,14,FALSE,0 1e6,1,TRUE,0 1e6,default,TRUE,1 1e6,14,TRUE,1 1e6,14,FALSE,1",
  "1e6,1,TRUE,1 1e7,default,TRUE,0 1e7,14,TRUE,0")), " ")[[1]]
for (s in runs) run(s)
