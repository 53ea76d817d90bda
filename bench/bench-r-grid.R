# r estimated over seq(0, 2, 0.25) against the call at a fixed r, side by
# side in one process, on data of N subjects in clusters of 10 (2 subject
# and 2 cluster covariates, simulated at r = 1 as in bench-million.R):
# the call at r = 1, the call over the grid, their ratio, the chosen r and
# its penalised log-likelihood (saved to TOVALD_BENCH_SAVE, when set, to
# compare the search of two versions of the package on the same data).
#   TOVALD_BENCH=r-grid make bench
#   TOVALD_BENCH_N="1e5 1e6" (sizes), TOVALD_BENCH_WORKERS=8 (threads; by
#   default the default of tovald.control(), tovald_threads(): the call as typed)
suppressPackageStartupMessages(library(TOVALD))
options(TOVALD.progress = FALSE)
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
sizes <- as.numeric(strsplit(Sys.getenv("TOVALD_BENCH_N", "1e5"), " ")[[1]])
w <- as.integer(Sys.getenv("TOVALD_BENCH_WORKERS", tovald_threads()))
grid <- seq(0, 2, 0.25)
out <- list()
for (N in sizes) {
  d <- tovald_simulate(m = N / 10, sizes = 10, r = 1, sigma = 0.7, seed = 11)
  call <- function(r) tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", r = r,
                             control = tovald.control(workers = w))
  l0 <- load_now()
  t1 <- el(f1 <- call(1))
  tg <- el(fg <- call(grid))
  cat(sprintf("%g subjects, %d threads: fixed r = 1 %.1f s; r over seq(0, 2, 0.25) %.1f s (ratio %.2f); chosen r = %.4f, penalised loglik %.6f, %d values of r tried; load %s -> %s\n",
              N, w, t1, tg, tg / t1, fg$r, fg$loglik, nrow(fg$profile), l0, load_now()))
  out[[format(N)]] <- list(fixed = t1, grid = tg, r = fg$r, loglik = fg$loglik, profile = fg$profile)
}
sv <- Sys.getenv("TOVALD_BENCH_SAVE")
if (nzchar(sv)) saveRDS(out, sv)
