# Runs every benchmark file of this folder (bench/bench-*.R) in turn.
suppressPackageStartupMessages(library(TOVALD))
files <- sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))
only <- Sys.getenv("TOVALD_BENCH")
if (nzchar(only)) files <- files[grepl(only, files)]
# bench-engine.R runs bench-cores.R itself, beside its own figures
if (any(grepl("bench-engine", files))) files <- files[!grepl("bench-cores", files)]
for (f in files) {
  cat("==", f, "\n")
  source(f, local = new.env())
}
