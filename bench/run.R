# Runs every benchmark file of this folder (bench/bench-*.R) in turn.
suppressPackageStartupMessages(library(TOVALD))
files <- sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))
only <- Sys.getenv("TOVALD_BENCH")
if (nzchar(only)) files <- files[grepl(only, files)]
for (f in files) {
  cat("==", f, "\n")
  source(f, local = new.env())
}
