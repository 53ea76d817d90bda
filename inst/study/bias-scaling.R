# How the bias of the estimates falls with the number of clusters (not a
# test; run from the package root with TOVALD installed):
#   Rscript inst/study/bias-scaling.R
# Data from the simulator of study.R (same truth, clusters of 2-8, made and
# fitted at r = 1, tovald()'s defaults) with m = 300, 600, 1200 and 2400
# clusters. If the bias is the first-order bias of a consistent estimator it
# falls as 1/m: m times the bias stays about constant.
#   SCALE_REPS=300,200,200,120   replications for each m
#   SCALE_CORES=13               fits run in parallel
#   SCALE_OUT=bias-scaling.rds
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))

ms <- c(300L, 600L, 1200L, 2400L)
reps <- as.integer(strsplit(env("SCALE_REPS", "300,200,200,120"), ",")[[1]])
cores <- as.integer(env("SCALE_CORES", "13"))
jobs <- do.call(rbind, Map(function(m, n) data.frame(m = m, rep = seq_len(n)), ms, reps))

one_fit <- function(i) {
  j <- jobs[i, ]
  ds <- list(m = j$m, sizes = 2:8, r = 1)
  d <- simulate(ds, 500000L + 1000L * match(j$m, ms) + j$rep)
  f <- tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = 1)), error = function(e) NULL)
  if (is.null(f)) rep(NA_real_, length(truth)) else unname(coef(f)[names(truth)])
}
est <- mclapply(seq_len(nrow(jobs)), one_fit, mc.cores = cores, mc.preschedule = FALSE)
est <- do.call(rbind, lapply(est, function(x) if (is.numeric(x) && length(x) == length(truth)) x else rep(NA_real_, length(truth))))
colnames(est) <- names(truth)
out <- cbind(jobs, est)
saveRDS(out, env("SCALE_OUT", "bias-scaling.rds"))

k <- c("log(sigma)", "hazard:x1", "hazard:x2", "hazard:z1", "cure:(Intercept)")
cat("| clusters | fits |", paste(sprintf("%s: bias (MC SE)", k), collapse = " | "), "| log sigma: m x bias | log sigma: median bias |\n")
cat("|---|---|", paste(rep("---", length(k)), collapse = "|"), "|---|---|\n", sep = "")
for (m in ms) {
  e <- out[out$m == m & !is.na(out[["log(sigma)"]]), ]
  b <- vapply(k, function(p) mean(e[[p]] - truth[[p]]), 0)
  s <- vapply(k, function(p) sd(e[[p]]) / sqrt(nrow(e)), 0)
  cat(sprintf("| %d | %d | %s | %.0f | %.3f |\n", m, nrow(e), paste(sprintf("%.3f (%.3f)", b, s), collapse = " | "),
              m * b[[1]], median(e[["log(sigma)"]]) - truth[["log(sigma)"]]))
}
