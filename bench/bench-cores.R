# What the machine gives to n processes at once: a loop of arithmetic
# only (no allocation, no memory traffic, no communication) run alone and
# in n forked processes at the same time. An evaluation of the fit waits
# for its slowest worker, so the ceiling of the speed-up of n workers is n
# times the time alone over the slowest time with n at once.
#   TOVALD_BENCH=cores make bench
spin <- function(i) {
  t0 <- proc.time()[["elapsed"]]
  x <- 0
  for (k in 1:2e7) x <- x + sqrt(k)
  proc.time()[["elapsed"]] - t0
}
ns <- as.integer(strsplit(Sys.getenv("TOVALD_BENCH_CORES", "4 8 12 14"), " ")[[1]])
cat(sprintf("load average before: %s\n", readLines("/proc/loadavg")))
alone <- min(vapply(1:3, spin, 0))
cat(sprintf(" 1 process:    %.2f s (best of 3)\n", alone))
for (n in ns) {
  w <- unlist(parallel::mclapply(seq_len(n), spin, mc.cores = n))
  cat(sprintf("%2d at once:   median %.2f s, slowest %.2f s; ceiling of the speed-up %.1fx\n",
              n, stats::median(w), max(w), n * alone / max(w)))
}
