# What carries the upward bias of log sigma on the designs with clusters of
# 2-8 (not a test; run from the package root with TOVALD installed):
#   Rscript inst/study/bias-sources.R
# The data of the first replications of small-r0 and small-r1 of study.R
# (same simulator, same seeds), fitted with the defaults and with one
# setting changed: 12 knots; lambda = 0; no Cauchy term; the Cauchy term on
# some parameters only (log sigma; every regression coefficient but not
# log sigma; the hazard coefficients and log sigma; the cure intercept and
# log sigma; the cure intercept, the hazard coefficients and log sigma);
# the Cauchy term on every parameter but with scale 5 or 10 on the cure
# intercept (10 is the scale often recommended for logistic intercepts).
# Partial Cauchy terms are made by replacing the package's Cauchy functions
# in the forked process of each fit. A fit longer than 150 s counts as
# failed.
#   BIAS_REPS=150   replications per design and setting
#   BIAS_CORES=14   fits run in parallel
#   BIAS_SETS, BIAS_DESIGNS   comma-separated subsets
#   BIAS_OUT=bias-sources.rds
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))

reps <- as.integer(env("BIAS_REPS", "150"))
cores <- as.integer(env("BIAS_CORES", "14"))
settings <- list(default = list(), knots12 = list(control = tovald.control(nknots = 12)),
                 lambda0 = list(lambda = 0), no_cauchy = list(cauchy = FALSE),
                 cauchy_sigma = list(), cauchy_coef = list(), cauchy_hazard_sigma = list(),
                 cauchy_intercept_sigma = list(), cauchy_intercept_hazard_sigma = list(),
                 intercept_scale5 = list(), intercept_scale10 = list())
# parameters a partial Cauchy term covers, by position among the 8 leading
# ones (cure intercept, 3 cure slopes, 3 hazard coefficients, log sigma)
partial <- list(cauchy_sigma = 8L, cauchy_coef = 1:7, cauchy_hazard_sigma = 5:8,
                cauchy_intercept_sigma = c(1L, 8L), cauchy_intercept_hazard_sigma = c(1L, 5:8),
                intercept_scale5 = 1:8, intercept_scale10 = 1:8)
# scale of the Cauchy term on the cure intercept (2.5 on the others)
intercept_scale <- c(intercept_scale5 = 5, intercept_scale10 = 10)
sets <- strsplit(env("BIAS_SETS", paste(names(settings), collapse = ",")), ",")[[1]]
des <- strsplit(env("BIAS_DESIGNS", "small-r0,small-r1"), ",")[[1]]
jobs <- expand.grid(rep = seq_len(reps), set = sets, design = des, stringsAsFactors = FALSE)

use_partial_cauchy <- function(keep, s1 = 2.5) {
  ns <- asNamespace("TOVALD")
  on <- function(th) seq_along(th) %in% keep
  a <- function(th) ifelse(seq_along(th) == 1L, s1^2, 6.25)
  fs <- list(cauchy_penalty = function(theta) sum(log1p(theta^2 / a(theta))[on(theta)]),
             cauchy_penalty_grad = function(theta) ifelse(on(theta), 2 * theta / (a(theta) + theta^2), 0),
             cauchy_penalty_hess = function(theta)
               ifelse(on(theta), 2 * (a(theta) - theta^2) / (a(theta) + theta^2)^2, 0))
  for (nm in names(fs)) { unlockBinding(nm, ns); assign(nm, fs[[nm]], envir = ns) }
}

one_fit <- function(i) {
  j <- jobs[i, ]
  ds <- design_list[[j$design]]
  d <- simulate(ds, 10000L * match(j$design, names(design_list)) + j$rep)
  if (!is.null(partial[[j$set]]))
    use_partial_cauchy(partial[[j$set]], if (j$set %in% names(intercept_scale)) intercept_scale[[j$set]] else 2.5)
  setTimeLimit(elapsed = 150, transient = TRUE)
  f <- tryCatch(suppressWarnings(do.call(tovald, c(list(event ~ x1 + x2 | z1, data = d, r = ds$fit_r),
                                                 settings[[j$set]]))), error = function(e) NULL)
  setTimeLimit()
  f
}
out <- run_estimates(jobs, one_fit, cores)
saveRDS(out, env("BIAS_OUT", "bias-sources.rds"))

cat("| design | setting | fits | log sigma: bias (MC SE) | median bias | hazard: median bias (x1, x2, z1) | cure intercept beyond +-4 |\n|---|---|---|---|---|---|---|\n")
for (d in des) for (s in sets) {
  e <- out[out$design == d & out$set == s & !is.na(out[["log(sigma)"]]), ]
  b <- e[["log(sigma)"]] - truth[["log(sigma)"]]
  hz <- vapply(c("hazard:x1", "hazard:x2", "hazard:z1"), function(k) median(e[[k]] - truth[[k]]), 0)
  cat(sprintf("| %s | %s | %d | %.3f (%.3f) | %.3f | %s | %d |\n", d, s, nrow(e), mean(b), sd(b) / sqrt(nrow(e)),
              median(b), paste(sprintf("%.3f", hz), collapse = ", "), sum(abs(e[["cure:(Intercept)"]]) > 4)))
}
