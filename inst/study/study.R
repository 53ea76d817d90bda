# Simulation study (not a test): replications of tovald_simulate() at
# m = 200 clusters of 2 to 8 subjects, for r = 0 and r = 1, each fitted by
# tovald() at the true r. Reports bias, empirical SD, mean SE and the
# coverage of 95% Wald intervals per parameter.
#
#   make study                       (or Rscript inst/study/study.R)
#   TOVALD_STUDY_REPS=100 TOVALD_STUDY_CORES=6 TOVALD_STUDY_OUT=inst/study
#   TOVALD_STUDY_NSTART=1 (starting points per fit, tovald.control(nstart =))
#   TOVALD_STUDY_M=200 TOVALD_STUDY_R=0,1 (clusters, values of r)
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
reps <- as.integer(Sys.getenv("TOVALD_STUDY_REPS", "100"))
cores <- as.integer(Sys.getenv("TOVALD_STUDY_CORES", "6"))
out_dir <- Sys.getenv("TOVALD_STUDY_OUT", "inst/study")
nstart <- as.integer(Sys.getenv("TOVALD_STUDY_NSTART", "1"))
m <- as.integer(Sys.getenv("TOVALD_STUDY_M", "200"))
rs <- as.numeric(strsplit(Sys.getenv("TOVALD_STUDY_R", "0,1"), ",")[[1]])

one <- function(rep, r) {
  d <- tovald_simulate(m = m, sizes = 2:8, r = r, seed = 1000L * (r + 1) + rep)
  tr <- attr(d, "truth")
  truth <- c(tr$cure, tr$hazard, log(tr$sigma))
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1 + z2, data = d, r = r,
                                         control = tovald.control(nstart = nstart))),
                  error = function(e) e)
  el <- proc.time()[["elapsed"]] - t0
  if (inherits(fit, "error")) return(list(ok = FALSE, msg = conditionMessage(fit), time = el))
  k <- seq_along(truth)
  list(ok = TRUE, est = unname(coef(fit)[k]), se = unname(sqrt(diag(vcov(fit)))[k]),
       truth = unname(truth), names = names(coef(fit))[k], converged = fit$converged,
       score = max(abs(fit$score)), time = el)
}

tab <- NULL
raw <- list()
for (r in rs) {
  t0 <- proc.time()[["elapsed"]]
  res <- mclapply(seq_len(reps), one, r = r, mc.cores = cores, mc.preschedule = FALSE)
  raw[[as.character(r)]] <- res
  ok <- vapply(res, function(x) isTRUE(x$ok), NA)
  good <- res[ok]
  est <- do.call(rbind, lapply(good, `[[`, "est"))
  se <- do.call(rbind, lapply(good, `[[`, "se"))
  truth <- good[[1]]$truth
  nm <- good[[1]]$names
  tv <- matrix(truth, nrow(est), ncol(est), byrow = TRUE)
  cover <- colMeans(abs(est - tv) <= qnorm(0.975) * se, na.rm = TRUE)
  t_r <- data.frame(r = r, parameter = nm, truth = truth, bias = colMeans(est) - truth,
                    emp_sd = apply(est, 2, sd), mean_se = colMeans(se, na.rm = TRUE),
                    coverage = cover, row.names = NULL)
  tab <- rbind(tab, t_r)
  cat(sprintf("r = %g: %d of %d fits ok, %d converged, median fit time %.1f s, wall %.0f s\n",
              r, sum(ok), reps, sum(vapply(good, `[[`, NA, "converged")),
              median(vapply(res, `[[`, 0, "time")), proc.time()[["elapsed"]] - t0))
}
fmt <- function(x, d = 3) formatC(x, format = "f", digits = d)
lines <- c(sprintf("Replications: %d per r; m = %d clusters of 2 to 8 subjects; %d start%s per fit; 95%% Wald intervals.",
                   reps, m, nstart, if (nstart > 1) "s" else ""), "",
           "| r | parameter | truth | bias | empirical SD | mean SE | coverage |",
           "|---|---|---|---|---|---|---|",
           sprintf("| %g | %s | %s | %s | %s | %s | %s |", tab$r, tab$parameter, fmt(tab$truth, 2),
                   fmt(tab$bias), fmt(tab$emp_sd), fmt(tab$mean_se), fmt(tab$coverage, 2)))
writeLines(lines)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(out_dir, "results.md"))
saveRDS(list(table = tab, raw = raw), file.path(out_dir, "results.rds"))
