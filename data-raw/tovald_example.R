# Regenerates data/tovald_example.rda: Rscript data-raw/tovald_example.R
# (from the package root, with the package installed or loaded).
suppressPackageStartupMessages(library(TOVALD))
tovald_example <- tovald_simulate(m = 150, sizes = 2:8, r = 0, sigma = 0.7, seed = 20261222)
attr(tovald_example, "truth") <- NULL
attr(tovald_example, "cured") <- NULL
save(tovald_example, file = "data/tovald_example.rda", compress = "xz")
