# Where the time of the default call goes: every kernel call timed (by kind,
# level, rule and number of subjects) against the call's total, and an Rprof
# profile of the rest. A diagnostic run by hand:
#   R_LIBS=.lib Rscript bench/profile-fit.R 1e6 14 TRUE 0   (subjects, workers, multistart, r)
#   TOVALD_BENCH_FORK1=1 as in bench-million.R; TOVALD_BENCH_TRACE=1 prints
#   every iteration (tovald.control(trace = TRUE)) and every kernel call
suppressPackageStartupMessages(library(TOVALD))
source("bench/child.R")
if (nzchar(Sys.getenv("TOVALD_BENCH_FORK1"))) fork_one_thread()
a <- commandArgs(TRUE)
N <- as.numeric(a[1]); w <- as.integer(a[2]); ms <- as.logical(a[3]); r <- as.numeric(a[4])
tr <- nzchar(Sys.getenv("TOVALD_BENCH_TRACE"))
log <- new.env(); log$rows <- list()
wrap <- function(name, what) {
  f <- getExportedValue("TOVALDengine", name)
  g <- function(...) {
    t0 <- proc.time()[["elapsed"]]; v <- f(...)
    log$rows[[length(log$rows) + 1L]] <- row <- c(what(...), time = proc.time()[["elapsed"]] - t0)
    if (tr) message(paste(row, collapse = "  "))
    v
  }
  utils::assignInNamespace(name, g, "TOVALDengine")
}
wrap("kernel_eval", function(theta, r, data, idx, rule, level = 0L, clusters = FALSE, ...)
  c(kind = sprintf("eval level %d%s, %d%s nodes", level, if (clusters) " +clusters" else "", rule$H,
                   if (isTRUE(rule$adaptive)) " adaptive" else ""), n = length(data$delta)))
wrap("kernel_modes", function(theta, r, data, ...) c(kind = "modes", n = length(data$delta)))
d <- tovald_simulate(m = N / 10, sizes = 10, r = r, sigma = 0.7, seed = 11)
prof <- tempfile()
Rprof(prof, interval = 0.02)
t0 <- proc.time()[["elapsed"]]
f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id",
            control = tovald.control(workers = w, multistart = ms, trace = tr))
total <- proc.time()[["elapsed"]] - t0
Rprof(NULL)
x <- as.data.frame(do.call(rbind, log$rows), stringsAsFactors = FALSE)
x$time <- as.numeric(x$time); x$n <- as.numeric(x$n)
x$size <- ifelse(x$n >= N, "all", ifelse(x$n >= N / 20, "part", "small"))
s <- aggregate(time ~ kind + size, x, function(v) c(calls = length(v), total = sum(v), each = mean(v)))
s <- do.call(data.frame, s); names(s)[3:5] <- c("calls", "total_s", "each_s")
print(s[order(-s$total_s), ], row.names = FALSE, digits = 3)
cat(sprintf("call %.2f s; kernel %.2f s (%.0f%%); the rest %.2f s; iterations %s; lambda %.3g; load %s\n", total,
            sum(x$time), 100 * sum(x$time) / total, total - sum(x$time),
            paste(names(f$iterations), f$iterations, collapse = " "), f$model$lambda, readLines("/proc/loadavg")))
p <- summaryRprof(prof)
cat("Rprof, by total time (top 45):\n"); print(head(p$by.total[, 1:2], 45))
cat("Rprof, by self time (top 12):\n"); print(head(p$by.self[, 1:2], 12))
