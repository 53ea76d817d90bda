# Does holding the knots and the smoothing weight at the fit's make the
# bootstrap replicates spread more than the estimates do? (Not a test; run
# from the package root with TOVALD installed, after the run 'intervals' of
# study.R, whose replicates it compares with:
#   Rscript inst/study/boot-smoothing.R small-r0 100 199 10 inst/study/results-intervals.rds
# arguments: design (small-r0 or small-r1), replications, replicates per
# replication, cores, the run's .rds.)
# The same data sets (the seeds of study.R) and the same resamples (those
# of tovald_boot(fit, seed = replication)) as the run, each resample fitted
# with tovald()'s defaults: knots and lambda chosen again. Reported: the SD
# and interquartile range / 1.349 of the replicates over the SD of the
# estimates across the run's replications, with the fit's knots and lambda
# (the run's replicates) and chosen again; the coverage and median width of
# the percentile intervals of both.
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
args <- commandArgs(TRUE)
design <- args[1]; nrep <- as.integer(args[2]); B <- as.integer(args[3]); cores <- as.integer(args[4])
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))
k <- names(truth)
raw <- readRDS(args[5])[[design]]
ds <- design_list[[design]]
out <- mclapply(seq_len(nrep), function(rep) {
  d <- simulate(ds, 10000L * match(design, names(design_list)) + rep)
  fit <- suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = ds$fit_r, time = "obs_time", cluster = "id"))
  draws <- TOVALD:::boot_draws(fit$model$m, 199L, rep)[seq_len(B)]
  tt <- t(vapply(draws, function(ix) {
    d2 <- TOVALD:::resample_data(fit, ix)
    f <- tryCatch(suppressMessages(suppressWarnings(
      tovald(event ~ x1 + x2 | z1, data = d2, r = ds$fit_r, time = "obs_time", cluster = "id"))),
      error = function(e) NULL)
    if (is.null(f) || !isTRUE(f$converged)) rep(NA_real_, length(k) + 1) else c(coef(f)[k], f$model$lambda[1])
  }, numeric(length(k) + 1)))
  list(full = tt, kept = raw[[rep]]$boot_raw$t[seq_len(B), k], est = coef(fit)[k], lambda = fit$model$lambda[1])
}, mc.cores = cores, mc.preschedule = FALSE)
emp <- apply(do.call(rbind, lapply(Filter(function(x) isTRUE(x$ok), raw), `[[`, "est")), 2, sd)
reps <- function(o, what) { t <- o[[what]][, seq_along(k), drop = FALSE]; t[stats::complete.cases(t), , drop = FALSE] }
spread <- function(what, f) rowMeans(sapply(out, function(o) apply(reps(o, what), 2, f))) / emp
iqr <- function(v) stats::IQR(v) / (2 * qnorm(0.75))
perc <- function(what) {
  ci <- lapply(out, function(o) apply(reps(o, what), 2, stats::quantile, c(0.025, 0.975), names = FALSE))
  hit <- sapply(ci, function(x) truth >= x[1, ] & truth <= x[2, ])
  sprintf("%.2f (%.2f)", rowMeans(hit), apply(sapply(ci, function(x) x[2, ] - x[1, ]), 1, stats::median))
}
cat(sprintf("== %s: %d replications, %d replicates each; %d of %d refits with knots and lambda chosen again failed or did not converge\n",
            design, nrep, B, sum(sapply(out, function(o) sum(!stats::complete.cases(o$full)))), nrep * B))
cat(sprintf("lambda: median over replications of the fit's %.3g, of the median over its refits %.3g\n",
            stats::median(sapply(out, `[[`, "lambda")),
            stats::median(sapply(out, function(o) stats::median(o$full[, length(k) + 1], na.rm = TRUE)))))
tab <- cbind(sprintf("%.2f", spread("kept", stats::sd)), sprintf("%.2f", spread("full", stats::sd)),
             sprintf("%.2f", spread("kept", iqr)), sprintf("%.2f", spread("full", iqr)), perc("kept"), perc("full"))
dimnames(tab) <- list(k, c("SD, fit's", "SD, again", "IQR/1.349, fit's", "IQR/1.349, again",
                           "percentile, fit's", "percentile, again"))
print(noquote(tab))
