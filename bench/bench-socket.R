# Four socket workers on this machine (parallel::makePSOCKcluster(4), standing
# in for four hosts) against four threads, at 2e4 and 2e5 subjects (clusters
# of 10, r = 0 data), multistart = FALSE: the same estimates (to 1e-8), the
# time (target: at most 1.3 times that of the threads), and the bytes each
# worker receives and sends per evaluation (its TCP socket's bytes_received
# and bytes_sent from `ss -tinp` over 5 evaluations, and the serialize()
# length of the call and of one result). Three clusters, each new: as
# parallel makes it with the package's setting of TCP_NODELAY on its sockets
# turned off (as before that setting), as parallel makes it (as a user
# types it), and one made with no-delay sockets.
# Then the default call at 2e5 subjects, on 4 threads in a child process
# (stopped after 120 s) and on the cluster as typed.
suppressPackageStartupMessages(library(TOVALD))
source("bench/child.R")
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_now <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
# Each worker is held to one thread (OMP_THREAD_LIMIT, read by the workers'
# OpenMP when it loads), as four threads are; left alone, the engine gives
# each of the 4 nodes on this 15-core host 3 threads.
make_cl <- function(nodelay) {
  nodelay <- nodelay == "no-delay"
  if (nodelay) options(socketOptions = "no-delay")
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  cl <- if (nodelay) parallel::makePSOCKcluster(4, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
        else parallel::makePSOCKcluster(4)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  options(socketOptions = NULL)
  invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  cl
}
# bytes received and sent by each worker's socket so far
tcp <- function(cl) {
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  x <- system("ss -tinpH", intern = TRUE)
  vapply(pids, function(p) {
    info <- x[grep(sprintf("pid=%d,", p), x, fixed = TRUE)[1] + 1L]
    as.numeric(c(sub(".*bytes_received:([0-9]+).*", "\\1", info), sub(".*bytes_sent:([0-9]+).*", "\\1", info)))
  }, c(0, 0))
}

# the model and the last point evaluated with the information, for the evaluations below
cap <- new.env()
ns <- asNamespace("TOVALD")
trace("engine_open", where = ns, print = FALSE,
      tracer = bquote(if (inherits(workers, "cluster") && mod$m == .(cap)$m) assign("mod", mod, envir = .(cap))))
trace("engine_eval", where = ns, print = FALSE,
      tracer = bquote(if (level == 2L && !is.null(eng$cl) && eng$m == .(cap)$m)
        assign("at", list(theta = theta, r = r, quad = quad), envir = .(cap))))
fit <- function(d, w, ms = FALSE) {
  f <- NULL
  t <- el(f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id",
                      control = if (ms) tovald.control(workers = w) else tovald.control(workers = w, multistart = FALSE)))
  list(time = t, coef = coef(f))
}
variants <- c(before = "parallel::makePSOCKcluster(4), the package's TCP_NODELAY turned off",
              typed = "parallel::makePSOCKcluster(4) as typed", "no-delay" = "no-delay sockets")
for (v in names(variants)) {
  cl <- make_cl(v)
  if (v == "before")
    trace("nodelay_sockets", where = ns, print = FALSE, tracer = quote(info <- lapply(info, function(a) { a$sockets <- a$sockets[0L, , drop = FALSE]; a })))
  cat(sprintf("-- %s\n", variants[[v]]))
  for (m in c(2e3, 2e4)) {
    d <- tovald_simulate(m = m, sizes = 10, r = 0, sigma = 0.7, seed = 11)
    cap$m <- m
    l0 <- load_now()
    th <- list(fit(d, 4L), fit(d, 4L)); so <- list(fit(d, cl), fit(d, cl))
    tt <- min(vapply(th, `[[`, 0, "time")); ts <- min(vapply(so, `[[`, 0, "time"))
    cat(sprintf("%g subjects, multistart = FALSE: 4 threads %.2f s, 4 sockets %.2f s (best of 2); ratio %.2f (target 1.3); estimates differ by %.1e; load %s -> %s\n",
                10 * m, tt, ts, ts / tt, max(abs(th[[1]]$coef - so[[1]]$coef)), l0, load_now()))
    eng <- ns$engine_open(cap$mod, cl); e4 <- ns$engine_open(cap$mod, 4L)
    a <- cap$at
    for (level in 1:2) {
      b0 <- tcp(cl)
      t_s <- el(for (k in 1:5) ns$engine_eval(eng, a$theta, a$r, a$quad, level)) / 5
      per <- (tcp(cl) - b0) / 5
      t_t <- el(for (k in 1:5) ns$engine_eval(e4, a$theta, a$r, a$quad, level)) / 5
      args <- list("engine_worker_eval", eng$key, a$theta, a$r, ns$kernel_rule(a$quad, placement = FALSE), level,
                   FALSE, FALSE, FALSE, FALSE)
      msg <- list(type = "EXEC", data = list(fun = ns$worker_call, args = args, return = TRUE, tag = NULL))
      res <- do.call(parallel::clusterCall, c(list(cl[1], ns$worker_call), args))[[1]]
      cat(sprintf("  level %d, %s rule of %d nodes: %.1f ms per evaluation on sockets, %.1f ms on threads; per worker received %s, sent %s bytes; serialize(): call %d, result %d bytes\n",
                  level, if (a$quad$adaptive) "adaptive" else "common", a$quad$H, 1e3 * t_s, 1e3 * t_t,
                  paste(round(per[1, ]), collapse = "/"), paste(round(per[2, ]), collapse = "/"),
                  length(serialize(msg, NULL)), length(serialize(res, NULL))))
    }
    ns$engine_close(eng)
  }
  if (v == "before") untrace("nodelay_sockets", where = ns)
  if (v == "typed") {
    l0 <- load_now()
    so <- fit(d, cl, ms = TRUE)
    th <- call_in_child(d, 4, 120)
    cat(sprintf("2e5 subjects, default call: 4 sockets %.2f s, 4 threads %s; load %s -> %s\n", so$time,
                if (is.na(th$time)) "NO RESULT in 120 s" else sprintf("%.2f s (ratio %.2f, estimates differ by %.1e)",
                                                                  th$time, so$time / th$time, max(abs(th$coef - so$coef))),
                l0, load_now()))
  }
  parallel::stopCluster(cl)
}
