# Independent tasks (starting points, profiles, bootstrap replicates) on the
# workers of tovald.control(workers =), and the starting points of a fit.

# Number of workers, or the cluster object, from the control list.
control_workers <- function(control) {
  w <- control$workers
  if (is.null(w)) 1L else w
}

# lapply over independent tasks: forked local processes for a number of
# workers (a socket cluster where forking is not available), parLapply for a
# cluster object. Each task runs its fits with one worker. The results come
# back in the order of X whatever the number of workers.
task_lapply <- function(X, FUN, workers = 1L, ...) {
  if (inherits(workers, "cluster")) return(parallel::parLapply(workers, X, FUN, ...))
  n <- min(as.integer(workers), length(X))
  if (n <= 1L) return(lapply(X, FUN, ...))
  if (.Platform$OS.type != "windows")
    return(parallel::mclapply(X, FUN, ..., mc.cores = n, mc.preschedule = FALSE))
  cl <- parallel::makePSOCKcluster(n)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function() suppressPackageStartupMessages(requireNamespace("TOVALD")))
  parallel::parLapply(cl, X, FUN, ...)
}

# Control list for fits run inside a task: one worker, no trace.
task_control <- function(control) {
  control$workers <- 1L
  control$trace <- FALSE
  control
}
