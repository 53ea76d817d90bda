# The kernel alone (TOVALDengine::kernel_eval), at the estimates of a fit to
# 1e6 subjects (1e5 clusters of 10, r = 0 data), one evaluation with the
# information (level 2) on the common rule of 20 nodes:
# - its speed-up with 14 threads over one against the machine's ceiling,
#   measured in the same run by bench-cores.R;
# - on one thread, against the hand-written one-pass floor of bench/floor.cpp
#   (the same formulas and sums, each subject x node term formed once), on the
#   first 1e5 subjects, at r = 0 and r = 1.
#   TOVALD_BENCH=engine make bench
suppressPackageStartupMessages(library(TOVALD))
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

# the kernel's inputs, taken from the last evaluation with the information of a fit
cap <- new.env()
trace("engine_eval", where = asNamespace("TOVALD"), print = FALSE,
      tracer = bquote(if (level == 2L && is.null(eng$cl) && eng$m == 1e5)
        assign("a", list(data = eng$data, idx = eng$idx, theta = theta), envir = .(cap))))
d <- tovald_simulate(m = 1e5, sizes = 10, r = 0, sigma = 0.7, seed = 11)
invisible(tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", lambda = 1,
                 control = tovald.control(workers = 14, multistart = FALSE, se = FALSE)))
untrace("engine_eval", where = asNamespace("TOVALD"))
a <- cap$a
rule <- TOVALD:::kernel_rule(TOVALD:::fixed_quad(20L))
kern <- function(data, r, threads) TOVALDengine::kernel_eval(a$theta, r, data, a$idx, rule, 2L, threads = threads)
cat(sprintf("engine: %d subjects, %d clusters, %d parameters, %d nodes\n",
            length(a$data$delta), length(a$data$start) - 1L, length(a$theta), rule$H))

# speed-up: 1 and 14 threads alternating, then the ceiling
cat(sprintf("speed-up: load average before %s\n", load_now()))
t1 <- t14 <- c()
for (k in 1:3) {
  t1 <- c(t1, el(kern(a$data, 0, 1L)))
  t14 <- c(t14, el(kern(a$data, 0, 14L)), el(kern(a$data, 0, 14L)))
}
cat(sprintf("kernel, level 2, 1e6 subjects: 1 thread min %.3f s (median %.3f); 14 threads min %.3f s (median %.3f); speed-up %.2fx (medians %.2fx); load %s\n",
            min(t1), stats::median(t1), min(t14), stats::median(t14), min(t1) / min(t14),
            stats::median(t1) / stats::median(t14), load_now()))
Sys.setenv(TOVALD_BENCH_CORES = "14")
cores <- new.env()
sys.source("bench/bench-cores.R", cores)
cat(sprintf("speed-up / ceiling: %.2f (medians %.2f); load average after %s\n",
            min(t1) / min(t14) / cores$cores_ceiling[["14"]],
            stats::median(t1) / stats::median(t14) / cores$cores_ceiling[["14"]], load_now()))

# against the floor, one thread, 1e5 subjects
Sys.setenv(PKG_CPPFLAGS = paste0("-I", system.file("include", package = "TOVALDengine")))
Rcpp::sourceCpp("bench/floor.cpp")
n <- 1e5
sub <- list(xc = a$data$xc[1:n, ], xh = a$data$xh[1:n, ], basis = a$data$basis[1:n, ],
            delta = a$data$delta[1:n], start = a$data$start[1:(n / 10 + 1)])
fl <- function(r) floor_eval(a$theta, r, sub$xc, sub$xh, sub$basis, sub$delta, sub$start,
                             c(a$idx$cure0, a$idx$cure) - 1L, c(a$idx$hazard, a$idx$spline) - 1L,
                             a$idx$logsigma - 1L, rule$node, rule$log_weight)
for (r in c(0, 1)) {
  k <- kern(sub, r, 1L); f <- fl(r)
  rel <- function(x, y) max(abs(x - y)) / max(abs(y))
  tk <- tf <- t1 <- c()
  for (i in 1:7) {
    tk <- c(tk, el(kern(sub, r, 1L))); tf <- c(tf, el(fl(r)))
    t1 <- c(t1, el(TOVALDengine::kernel_eval(a$theta, r, sub, a$idx, rule, 1L, threads = 1L)))
  }
  cat(sprintf("r = %g, 1e5 subjects, 1 thread: kernel min %.1f ms (median %.1f), floor min %.1f ms (median %.1f); ratio %.2f (medians %.2f); differences: ll %.1e, score %.1e, information %.1e (relative); load %s\n",
              r, 1e3 * min(tk), 1e3 * stats::median(tk), 1e3 * min(tf), 1e3 * stats::median(tf),
              min(tk) / min(tf), stats::median(tk) / stats::median(tf),
              abs(k$ll - f$ll) / abs(f$ll), rel(k$score, f$score), rel(k$hess, f$hess), load_now()))
  cat(sprintf("  the kernel at level 1 (its first pass alone): min %.1f ms (median %.1f)\n", 1e3 * min(t1), 1e3 * stats::median(t1)))
}
