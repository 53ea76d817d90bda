# Bootstrap recipes compared on the replicates the run 'intervals' of
# study.R stored (no new fits; not a test). From the package root with
# TOVALD installed:
#   Rscript inst/study/boot-recipes.R inst/study/results-intervals.rds
# For every design with a bootstrap: coverage and median width of 95%
# intervals per parameter (BCa when the run kept the cluster jackknife,
# TOVALD_STUDY_BCA=1), and what makes the replicates spread: their SD over
# the spread of the estimates across replications, over all replicates,
# over those whose best maximum was reached from the fit's estimates (not
# from another maximum of the fit), over the resamples with more distinct
# clusters than the median; their interquartile range / 1.349 and median
# absolute deviation; the jackknife standard error.
suppressPackageStartupMessages(library(TOVALD))
args <- commandArgs(TRUE)
raw <- readRDS(args[1])
bi <- TOVALD:::boot_interval
truth <- c("cure:(Intercept)" = -0.5, "cure:x1" = 0.5, "cure:x2" = -0.5, "cure:z1" = 0.4,
           "hazard:x1" = 0.5, "hazard:x2" = -0.5, "hazard:z1" = -0.4, "log(sigma)" = -0.36)
z <- qnorm(0.975)
recipes <- list(
  percentile = function(t, t0, se, se0, own, jack) bi(t, t0, 0.95, "percentile"),
  basic = function(t, t0, se, se0, own, jack) bi(t, t0, 0.95, "basic"),
  student = function(t, t0, se, se0, own, jack) bi(t, t0, 0.95, "student", se = se, se0 = se0),
  "bias-corrected percentile" = function(t, t0, se, se0, own, jack) bi(t, t0, 0.95, "bca", jack = c(0, 0)),
  BCa = function(t, t0, se, se0, own, jack) if (is.null(jack)) c(NA, NA) else bi(t, t0, 0.95, "bca", jack = jack),
  "normal, SD" = function(t, t0, se, se0, own, jack) t0 + c(-1, 1) * z * sd(t),
  "normal, IQR/1.349" = function(t, t0, se, se0, own, jack) t0 + c(-1, 1) * z * IQR(t) / (2 * qnorm(0.75)),
  "percentile, from the estimates only" = function(t, t0, se, se0, own, jack) bi(t[own], t0, 0.95, "percentile"))
jack_se <- function(j) { j <- j[is.finite(j)]; n <- length(j); sqrt((n - 1) / n * sum((j - mean(j))^2)) }
for (nm in names(raw)) {
  bb <- Filter(function(x) isTRUE(x$ok) && !is.null(x$boot_raw), raw[[nm]])
  if (!length(bb)) next
  cat(sprintf("\n== %s: %d replications with a bootstrap; cells: coverage (median width)\n", nm, length(bb)))
  out <- sapply(names(recipes), function(rc) {
    cov <- wid <- matrix(NA, length(bb), length(truth))
    for (i in seq_along(bb)) {
      x <- bb[[i]]; br <- x$boot_raw
      ok <- stats::complete.cases(br$t)
      for (j in seq_along(truth)) {
        p <- names(truth)[j]
        ci <- recipes[[rc]](br$t[ok, p], x$est[[p]], br$se[ok, p], x$se[[p]], br$maximum[ok] %in% 1L,
                            if (!is.null(br$jack)) br$jack[, p])
        cov[i, j] <- ci[1] <= truth[j] && truth[j] <= ci[2]
        wid[i, j] <- ci[2] - ci[1]
      }
    }
    sprintf("%.2f (%.2f)", colMeans(cov, na.rm = TRUE), apply(wid, 2, median, na.rm = TRUE))
  })
  rownames(out) <- names(truth)
  print(noquote(out))
}
for (nm in names(raw)) {
  good <- Filter(function(x) isTRUE(x$ok), raw[[nm]])
  bb <- Filter(function(x) !is.null(x$boot_raw), good)
  if (!length(bb)) next
  emp <- apply(do.call(rbind, lapply(good, `[[`, "est")), 2, sd)
  spread <- function(keep, scale = sd) rowMeans(sapply(bb, function(x) {
    br <- x$boot_raw
    ok <- stats::complete.cases(br$t) & keep(br)
    apply(br$t[ok, , drop = FALSE], 2, scale)
  }), na.rm = TRUE) / emp
  tab <- cbind("all replicates" = spread(function(br) TRUE),
               "from the estimates" = spread(function(br) br$maximum %in% 1L),
               "more distinct clusters" = spread(function(br) br$distinct >= stats::median(br$distinct)),
               "IQR/1.349, all" = spread(function(br) TRUE, function(v) stats::IQR(v) / (2 * qnorm(0.75))),
               "MAD, all" = spread(function(br) TRUE, stats::mad),
               "median SD" = apply(sapply(bb, function(x) {
                 br <- x$boot_raw; apply(br$t[stats::complete.cases(br$t), , drop = FALSE], 2, sd)
               }), 1, median) / emp,
               "mean model SE" = colMeans(do.call(rbind, lapply(good, `[[`, "se")), na.rm = TRUE) / emp)
  if (!is.null(bb[[1]]$boot_raw$jack))
    tab <- cbind(tab, "jackknife SE" = rowMeans(sapply(bb, function(x) apply(x$boot_raw$jack, 2, jack_se))) / emp)
  other <- mean(vapply(bb, function(x) mean(x$boot_raw$maximum > 1L, na.rm = TRUE), 0))
  cat(sprintf("\n== %s: bootstrap spread / spread of the estimates; %.1f%% of the replicates from another maximum\n",
              nm, 100 * other))
  print(round(tab, 2))
}
