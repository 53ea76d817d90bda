# Side study (not a test): how often the default fit ends at a lower maximum
# (the mirror image of the global one, with the cure signs swapped) on 1,000
# clusters of 2-8 at r = 1, where the starts are screened on a subsample of
# the clusters. Every replication (the simulator of study.R, its truth) is
# fitted twice: with the defaults, and with nstart = 30 (29 perturbed starts
# more, the reference for the global maximum). Reported: the share of
# replications whose default fit is more than 0.01 below the many-start one,
# the gaps, and the median times of both fits.
#   Rscript inst/study/mirror-maxima.R        (from the package root)
#   TOVALD_MIRROR_REPS=300 TOVALD_MIRROR_CORES=6 TOVALD_MIRROR_OUT=/tmp/mirror
#   TOVALD_MIRROR_M=1000 (clusters)
source("inst/study/side-setup.R")
reps <- as.integer(env("TOVALD_MIRROR_REPS", "300"))
cores <- as.integer(env("TOVALD_MIRROR_CORES", "6"))
out <- env("TOVALD_MIRROR_OUT", file.path(tempdir(), "mirror"))
m <- as.integer(env("TOVALD_MIRROR_M", "1000"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
ds <- list(m = m, sizes = 2:8, r = 1)

one <- function(rep) {
  f <- file.path(out, sprintf("rep-%03d.rds", rep))
  if (file.exists(f)) return(readRDS(f))
  d <- simulate(ds, 70000L + rep)
  fit <- function(ns) {
    t0 <- proc.time()[["elapsed"]]
    ft <- tryCatch(suppressMessages(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = 1, time = "obs_time", cluster = "id",
                                           control = tovald.control(nstart = ns, workers = 1)))),
                   error = function(e) NULL)
    list(ll = if (is.null(ft)) NA_real_ else ft$loglik, conv = !is.null(ft) && isTRUE(ft$converged),
         coef = if (!is.null(ft)) coef(ft), time = proc.time()[["elapsed"]] - t0)
  }
  res <- list(rep = rep, N = nrow(d), default = fit(1), many = fit(30))
  saveRDS(res, f)
  res
}

res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores, mc.preschedule = FALSE)
res <- Filter(function(x) is.list(x) && is.finite(x$default$ll) && is.finite(x$many$ll), res)
gap <- vapply(res, function(x) x$many$ll - x$default$ll, 0)
low <- gap > 0.01
cat(sprintf("%d replications (of %d; %d clusters of 2-8, r = 1, median %d subjects): %d (%.1f%%) with the default fit more than 0.01 below the fit with nstart = 30%s\n",
            length(res), reps, m, as.integer(median(vapply(res, `[[`, 0, "N"))), sum(low), 100 * mean(low),
            if (any(low)) sprintf(" (gaps %s)", paste(sprintf("%.2f", sort(gap[low])), collapse = ", ")) else ""))
cat(sprintf("default above nstart = 30 by more than 0.01: %d; median fit time: default %.2f s, nstart = 30 %.2f s (one thread each)\n",
            sum(gap < -0.01), median(vapply(res, function(x) x$default$time, 0)),
            median(vapply(res, function(x) x$many$time, 0))))
if (any(low)) {
  sw <- vapply(res[low], function(x) sum(sign(x$default$coef[2:4]) != sign(x$many$coef[2:4])), 0)
  cat(sprintf("replications low: %s; cure signs differing from the global fit (of 3): %s\n",
              paste(vapply(res[low], `[[`, 0, "rep"), collapse = ", "), paste(sw, collapse = ", ")))
}
