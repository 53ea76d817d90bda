# Sourced by the side scripts boot-profile.R and adjusted-profile.R (from
# the package root): the package, the simulator, truth and designs of
# study.R with its helpers for side scripts, and the reported parameters k.
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# For the side studies", src) - 1L)]))
k <- names(truth)
