# The default call at 1e4 subjects (1e3 clusters of 10; r = 0 and r = 1 data)
# side by side with lme4::glmer on the same data without a cure part
# (cloglog binomial, log(obs_time) as covariate), nAGQ = 20 and nAGQ = 1.
# Targets: the default call at most 0.1 and 0.3 times glmer's time. The call
# with workers = 14 runs in a child process, stopped after 60 s.
#   TOVALD_BENCH=fit make bench
suppressPackageStartupMessages(library(TOVALD))
source("bench/child.R")
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
glmer_time <- function(d, k) el(lme4::glmer(event ~ x1 + x2 + z1 + z2 + log(obs_time) + (1 | id), data = d,
                                            family = stats::binomial("cloglog"), nAGQ = k))
for (r in c(0, 1)) {
  d <- tovald_simulate(m = 1000, sizes = 10, r = r, sigma = 0.7, seed = 11)
  l0 <- load_now()
  t1 <- el(f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id",
                       control = tovald.control(workers = 1)))
  t14 <- call_in_child(d, 14, 60)$time
  g20 <- glmer_time(d, 20)
  g1 <- glmer_time(d, 1)
  cat(sprintf("r = %d data, 1e4 subjects (%d events): default call workers = 1 %.2f s [%d starts, lambda %.3g, iterations %s], workers = 14 %s; glmer nAGQ = 20 %.2f s, nAGQ = 1 %.2f s; ratios (workers = 1) %.3f and %.3f (targets 0.1, 0.3); load %s -> %s\n",
              r, sum(d$event), t1, nrow(f$starts), f$model$lambda, paste(names(f$iterations), f$iterations, collapse = " "),
              if (is.na(t14)) "NO RESULT in 60 s" else sprintf("%.2f s (ratios %.3f, %.3f)", t14, t14 / g20, t14 / g1),
              g20, g1, t1 / g20, t1 / g1, l0, load_now()))
}
