# Where the time of the default call goes: every kernel call timed (by kind,
# level, rule and number of subjects) against the call's total, and an Rprof
# profile of the rest (which holds the elapsed time of the tasks forked side
# by side, whose kernel calls run in the children). A diagnostic run by hand:
#   R_LIBS=.lib Rscript bench/profile-fit.R 1e6 14 TRUE 0   (subjects, workers, multistart, r)
#   TOVALD_BENCH_FORK1=1 as in bench-million.R; TOVALD_BENCH_TRACE=1 prints
#   every iteration (tovald.control(trace = TRUE)) and every kernel call;
#   TOVALD_BENCH_STEPS=1 times the set-up's steps too (each step's elapsed
#   time less the kernel's inside it; steps nest, so rows overlap)
suppressPackageStartupMessages(library(TOVALD))
source("bench/child.R")
if (nzchar(Sys.getenv("TOVALD_BENCH_FORK1"))) fork_one_thread()
a <- commandArgs(TRUE)
N <- as.numeric(a[1]); w <- as.integer(a[2]); ms <- as.logical(a[3]); r <- as.numeric(a[4])
tr <- nzchar(Sys.getenv("TOVALD_BENCH_TRACE"))
log <- new.env(); log$rows <- list(); log$kernel <- 0; log$steps <- list()
wrap <- function(name, what) {
  f <- getExportedValue("TOVALDengine", name)
  g <- function(...) {
    t0 <- proc.time()[["elapsed"]]; v <- f(...)
    log$rows[[length(log$rows) + 1L]] <- row <- c(what(...), time = proc.time()[["elapsed"]] - t0)
    log$kernel <- log$kernel + proc.time()[["elapsed"]] - t0
    if (tr) message(paste(row, collapse = "  "))
    v
  }
  utils::assignInNamespace(name, g, "TOVALDengine")
}
wrap("kernel_eval", function(theta, r, data, idx, rule, level = 0L, clusters = FALSE, ...)
  c(kind = sprintf("eval level %d%s, %d%s nodes", level, if (clusters) " +clusters" else "", rule$H,
                   if (isTRUE(rule$adaptive)) " adaptive" else ""), n = length(data$delta)))
wrap("kernel_modes", function(theta, r, data, ...) c(kind = "modes", n = length(data$delta)))
# a step of the set-up timed: its elapsed time and the kernel's inside it
wrap_step <- function(name) {
  f <- get(name, asNamespace("TOVALD"))
  g <- function(...) {
    t0 <- proc.time()[["elapsed"]]; k0 <- log$kernel
    v <- f(...)
    log$steps[[length(log$steps) + 1L]] <- c(step = name, time = proc.time()[["elapsed"]] - t0, kernel = log$kernel - k0)
    v
  }
  utils::assignInNamespace(name, g, "TOVALD")
}
steps <- c("tovald_frame", "cluster_index", "part_design", "check_parts", "check_outcomes", "drop_aliased",
           "time_table", "standardise_spec", "make_basis_spec", "default_knots", "build_model", "spline_basis",
           "standardise_data", "held_params", "hold_params", "engine_open", "sub_model", "start_sample",
           "start_values", "first_starts", "screen_batch", "task_lapply", "finish_fit", "followup_check",
           "check_counts", "optim_state", "state_model", "form_aic", "quad_check")
if (nzchar(Sys.getenv("TOVALD_BENCH_STEPS"))) for (nm in steps) wrap_step(nm)
# the tasks run side by side in forked processes (the screening of the
# starts on small data): their kernel calls are the children's, not seen
# above, so their elapsed time is counted apart
log$forked <- 0
local({
  f <- get("task_lapply", asNamespace("TOVALD"))
  g <- function(X, FUN, workers = 1L, size = 0, ...) {
    t0 <- proc.time()[["elapsed"]]
    v <- f(X, FUN, workers, size, ...)
    if (TOVALD:::tasks_side_by_side(length(X), workers, size) > 1L) log$forked <- log$forked + proc.time()[["elapsed"]] - t0
    v
  }
  utils::assignInNamespace("task_lapply", g, "TOVALD")
})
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
cat(sprintf("call %.2f s; kernel %.2f s (%.0f%%); the rest %.2f s (forked tasks %.2f s of it); iterations %s; lambda %.3g; load %s\n", total,
            sum(x$time), 100 * sum(x$time) / total, total - sum(x$time), log$forked,
            paste(names(f$iterations), f$iterations, collapse = " "), f$model$lambda, readLines("/proc/loadavg")))
if (length(log$steps)) {
  st <- as.data.frame(do.call(rbind, log$steps), stringsAsFactors = FALSE)
  st$time <- as.numeric(st$time); st$kernel <- as.numeric(st$kernel)
  st$outside <- st$time - st$kernel
  a <- aggregate(cbind(time, kernel, outside) ~ step, st, sum)
  a$calls <- as.vector(table(st$step)[a$step])
  cat("Steps (elapsed, the kernel's time inside, the rest; forked tasks' kernel time is not seen here):\n")
  print(a[order(-a$outside), ], row.names = FALSE, digits = 3)
}
p <- summaryRprof(prof)
cat("Rprof, by total time (top 45):\n"); print(head(p$by.total[, 1:2], 45))
cat("Rprof, by self time (top 12):\n"); print(head(p$by.self[, 1:2], 12))
