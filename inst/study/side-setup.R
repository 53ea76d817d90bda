# Sourced by the side scripts (boot-profile.R, adjusted-profile.R, recommend.R; from
# the package root): the package, the simulator, truth and designs of
# study.R with its helpers for side scripts, and the reported parameters k.
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# For the side studies", src) - 1L)]))
k <- names(truth)

# One replication of a side script, saved to out_dir/name-rep.rds: nothing
# when that file exists; the record of a failed fit; or the estimates and
# what `body(fit, t0)` returns (t0 the time the fit started).
side_replication <- function(out_dir, name, rep, body) {
  file <- file.path(out_dir, sprintf("%s-%03d.rds", name, rep))
  if (file.exists(file)) return(invisible(NULL))
  t0 <- proc.time()[["elapsed"]]
  fit <- design_fit(name, rep)
  if (is.null(fit)) return(saveRDS(list(ok = FALSE), file))
  saveRDS(c(list(ok = TRUE, est = coef(fit)[k]), body(fit, t0)), file)
}
