# The bootstrap-calibrated profile interval against the profile and the
# percentile bootstrap on the data sets of the run 'intervals' of study.R
# (not a test). From the package root with TOVALD installed:
#   Rscript inst/study/boot-profile.R            fits (one .rds per replication)
#   BPROF_SUMMARY=1 Rscript inst/study/boot-profile.R   the table of what is done
# Every replication: the data and fit of study.R's design (same seeds, so the
# same data sets and fits), the profile interval (the default of confint()),
# the cluster bootstrap with the same seed as there (so the same replicates
# and percentile intervals) with the replicates' signed roots of their
# profile drops at the fit's estimates (tovald_boot(profile =)), and from
# those the calibrated profile: signed (boot.type = "profile": the lower
# bound where the root of twice the drop reaches the 97.5% quantile of the
# roots, the upper where it reaches minus their 2.5% quantile) and unsigned
# (both sides to the 95% quantile of their absolute values). The jobs of
# the designs alternate, so a run stopped early has some of each.
#   BPROF_DESIGNS=small-r1,small-r0  BPROF_REPS=50  BPROF_FROM=1  BPROF_BOOT=199
#   BPROF_CORES=10  BPROF_OUT=boot-profile (one file per replication)
#   BPROF_TYPE=cluster (or parametric: tovald_boot(type =))
source("inst/study/side-setup.R")
designs <- strsplit(env("BPROF_DESIGNS", "small-r1,small-r0"), ",")[[1]]
reps <- as.integer(env("BPROF_REPS", "50"))
nboot <- as.integer(env("BPROF_BOOT", "199"))
out_dir <- env("BPROF_OUT", "boot-profile")
boot_type <- env("BPROF_TYPE", "cluster")
kinds <- c(profile = "profile (default)", percentile = "bootstrap percentile",
           signed = "calibrated profile, signed root", unsigned = "calibrated profile, |root|")

one <- function(rep, name) side_replication(out_dir, name, rep, function(fit, t0) {
  res <- list()
  res$profile <- tryCatch(suppressMessages(confint(fit, k)), error = function(e) NULL)
  t1 <- proc.time()[["elapsed"]]
  b <- tryCatch(suppressWarnings(tovald_boot(fit, R = nboot, seed = rep, progress = FALSE, profile = k,
                                             type = boot_type)),
                error = function(e) NULL)
  t2 <- proc.time()[["elapsed"]]
  if (!is.null(b)) {
    res$percentile <- confint(fit, k, method = "boot", boot = b)
    res$signed <- tryCatch(suppressMessages(confint(fit, k, method = "boot", boot = b, boot.type = "profile")),
                           error = function(e) NULL)
    cut <- lapply(k, function(p) rep(quantile(abs(b$roots[, p]), 0.95, na.rm = TRUE, names = FALSE), 2))
    res$unsigned <- tryCatch(suppressMessages(TOVALD:::profile_ci(fit, k, 0.95, TRUE, setNames(cut, k))),
                             error = function(e) NULL)
    if (!is.null(res$unsigned)) dimnames(res$unsigned) <- dimnames(res$signed)
    res$roots <- b$roots[, k]
    res$t <- b$t[, k]
  }
  res$time <- c(fit_profile = t1 - t0, boot = t2 - t1, intervals = proc.time()[["elapsed"]] - t2)
  res
})

summarise <- function() {
  for (name in designs) {
    cv <- design_tables(out_dir, name, kinds)
    if (is.null(cv)) next
    res <- cv$res; cell <- cv$cell
    q <- t(vapply(k, function(p) rowMeans(vapply(res, function(x)
      quantile(x$roots[, p], c(0.025, 0.975), na.rm = TRUE, names = FALSE), c(0, 0))), c(0, 0)))
    tm <- do.call(rbind, lapply(res, `[[`, "time"))
    design_heading(name, cv, kinds, sprintf("fit and profile %.0f s, bootstrap with the roots %.0f s, the intervals from it %.0f s",
                                            median(tm[, 1]), median(tm[, 2]), median(tm[, 3])))
    # the spread of the replicates (mean over replications of their SD and
    # of their interquartile range / 1.349) over that of the estimates
    emp <- apply(do.call(rbind, lapply(res, `[[`, "est")), 2, sd)[k]
    spread <- function(f) rowMeans(vapply(res, function(x) apply(x$t, 2, f), numeric(length(k)))) / emp
    sd_r <- spread(function(v) sd(v, na.rm = TRUE))
    iqr_r <- spread(function(v) IQR(v, na.rm = TRUE) / 1.349)
    cat("| parameter | truth |", paste(kinds, collapse = " | "),
        "| mean 2.5% and 97.5% quantiles of the roots | replicates' SD, IQR/1.349 over the SD of the estimates |\n")
    cat("|---|---|", paste(rep("---", length(kinds) + 2L), collapse = "|"), "|\n", sep = "")
    for (j in seq_along(k))
      cat(sprintf("| %s | %.2f | %s | %.2f, %.2f | %.2f, %.2f |\n", k[j], truth[[j]], paste(cell[j, ], collapse = " | "),
                  q[j, 1], q[j, 2], sd_r[j], iqr_r[j]))
  }
}

if (env("BPROF_SUMMARY", "0") == "1") summarise() else {
  run_replications(one, out_dir, designs, as.integer(env("BPROF_FROM", "1")), reps,
                   as.integer(env("BPROF_CORES", "10")))
  summarise()
}
