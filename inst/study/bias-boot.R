# Does the cluster bootstrap estimate the bias of the estimates with small
# clusters? (Not a test; run from the package root with TOVALD installed:
#   Rscript inst/study/bias-boot.R.)
# Data of the simulator of study.R at r = 1, 300 clusters of 2-8 (the
# seeds of bias-scaling.R's first m, so the fits are those of its runs), the
# defaults fitted; each fit is bootstrapped (BOOT_B replicates) and the
# bias-corrected estimate 2 * estimate - mean of the replicates is formed.
# Reports the bias of both over the replications.
#   BOOT_M=300  BOOT_REPS=300  BOOT_B=50  BOOT_R=1  BOOT_SEED=500000
#   BOOT_CORES=14  BOOT_OUT=bias-boot.rds
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))
num <- function(nm, def) as.numeric(env(nm, def))

ds <- list(m = num("BOOT_M", "300"), sizes = 2:8, r = num("BOOT_R", "1"))
nb <- num("BOOT_B", "50")
one <- function(i) {
  d <- simulate(ds, num("BOOT_SEED", "500000") + 1000 + i)
  fit <- tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = ds$r, time = "obs_time", cluster = "id")), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  b <- suppressWarnings(tovald_boot(fit, R = nb, seed = i, workers = 1, progress = FALSE))
  est <- coef(fit)[names(truth)]
  rbind(estimate = est, corrected = 2 * est - colMeans(b$t[, names(truth)], na.rm = TRUE))
}
res <- mclapply(seq_len(num("BOOT_REPS", "300")), one, mc.cores = num("BOOT_CORES", "14"),
                mc.preschedule = FALSE)
res <- res[vapply(res, is.matrix, NA)]
saveRDS(res, env("BOOT_OUT", "bias-boot.rds"))

k <- c("log(sigma)", "hazard:x1", "hazard:x2", "hazard:z1", "cure:(Intercept)", "cure:x1")
cat(sprintf("%d replications, %d bootstrap replicates each\n", length(res), nb))
cat("| estimate |", paste(sprintf("%s: bias (MC SE)", k), collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(k)), collapse = "|"), "|\n", sep = "")
for (row in c("estimate", "corrected")) {
  e <- do.call(rbind, lapply(res, function(x) x[row, k]))
  cat(sprintf("| %s | %s |\n", row, paste(sprintf("%.3f (%.3f)", colMeans(e) - truth[k],
                                                   apply(e, 2, sd) / sqrt(nrow(e))), collapse = " | ")))
}
