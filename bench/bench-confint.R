# confint(fit), the default rows (the regression coefficients and
# log(sigma): profile intervals), against the fit itself, side by side in
# one run: `tovald_simulate()` data of 2,000 and 1e5 subjects (clusters of
# 10, 2 subject and 2 cluster covariates, r = 0 and r = 1), the fit and its
# profiles on the same workers. Times are proc.time() of single runs with
# the load (1-minute average) before and after.
#   TOVALD_BENCH=confint make bench
#   TOVALD_BENCH_CONFINT="2e3,1,0 2e3,8,0 1e5,8,0 1e5,8,1" (subjects,workers,r)
suppressPackageStartupMessages(library(TOVALD))
options(TOVALD.progress = FALSE)
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

run <- function(args) {
  a <- as.numeric(strsplit(args, ",")[[1]])
  N <- a[1]; w <- as.integer(a[2]); r <- a[3]
  d <- tovald_simulate(m = N / 10, sizes = 10, r = r, sigma = 0.7, seed = 11)
  l0 <- load_now()
  t_fit <- el(f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", r = r,
                          control = tovald.control(workers = w)))
  t_ci <- el(ci <- suppressMessages(confint(f)))
  cat(sprintf("%g subjects, r = %g, workers = %d: fit %.2f s, confint(fit) %.2f s (%d rows), ratio %.1f; load %s -> %s\n",
              N, r, w, t_fit, t_ci, nrow(ci), t_ci / t_fit, l0, load_now()))
}
runs <- strsplit(Sys.getenv("TOVALD_BENCH_CONFINT", "2e3,1,0 2e3,8,0 2e3,8,1 1e5,8,0 1e5,8,1"), " ")[[1]]
for (s in runs) run(s)
