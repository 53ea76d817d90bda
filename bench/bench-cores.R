# What the machine gives to n processes at once: a loop of arithmetic
# only (no allocation, no memory traffic, no communication) run alone and
# in n forked processes at the same time, each spin about 2 s or more on this
# machine (shorter spins are too noisy under load). An evaluation waits for
# its slowest thread, so the ceiling of the speed-up of n threads is n times
# the time alone over the slowest time with n at once. Leaves `cores_ceiling`
# (named by n) for bench-engine.R, which sources this file.
#   TOVALD_BENCH=cores make bench    (TOVALD_BENCH_CORES="4 8 14" by default)
spin <- function(i) {
  t0 <- proc.time()[["elapsed"]]
  x <- 0
  for (k in 1:6e7) x <- x + sqrt(k)
  proc.time()[["elapsed"]] - t0
}
ns <- as.integer(strsplit(Sys.getenv("TOVALD_BENCH_CORES", "4 8 14"), " ")[[1]])
cat(sprintf("cores: load average before: %s\n", readLines("/proc/loadavg")))
alone <- min(vapply(1:3, spin, 0))
cat(sprintf(" 1 process:    %.2f s (best of 3)\n", alone))
cores_ceiling <- c()
for (n in ns) {
  w <- unlist(parallel::mclapply(seq_len(n), spin, mc.cores = n))
  cores_ceiling[[as.character(n)]] <- n * alone / max(w)
  cat(sprintf("%2d at once:   median %.2f s, slowest %.2f s; ceiling of the speed-up %.1fx\n",
              n, stats::median(w), max(w), cores_ceiling[[as.character(n)]]))
}
