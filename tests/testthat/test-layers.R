# The R code is cut into layers, each calling only those below it; a file's
# layer is the prefix of its name (see "Layout" in the README). The test
# reads the call graph of the sources with codetools.

layer_rank <- c(base = 0L, frame = 1L, model = 2L, engine = 3L, optim = 4L, fit = 5L,
                infer = 6L, predict = 7L, methods = 8L, plot = 9L)

source_functions <- function(dir) {
  owner <- character(); funs <- list()
  for (f in list.files(dir, pattern = "[.]R$", full.names = TRUE)) {
    e <- new.env()
    sys.source(f, envir = e, keep.source = FALSE)
    for (n in ls(e, all.names = TRUE)) if (is.function(e[[n]])) {
      owner[[n]] <- basename(f); funs[[n]] <- e[[n]]
    }
  }
  list(owner = owner, funs = funs)
}

test_that("no function calls one of a higher layer", {
  dir <- normalizePath(file.path("..", "..", "R"), mustWork = FALSE)
  if (!dir.exists(dir)) skip("the package sources (R/) are not here: the installed tests run without them")
  skip_if_not_installed("codetools")
  src <- source_functions(dir)
  prefix <- sub("-.*", "", src$owner)
  rank <- stats::setNames(layer_rank[prefix], names(src$owner))
  expect_false(anyNA(rank), label = paste("files without a layer prefix:",
                                          paste(unique(src$owner[is.na(rank)]), collapse = ", ")))
  up <- character()
  for (n in names(src$funs)) {
    called <- intersect(codetools::findGlobals(src$funs[[n]], merge = FALSE)$functions, names(src$funs))
    bad <- called[rank[called] > rank[[n]]]
    if (length(bad)) up <- c(up, sprintf("%s (%s) calls %s", n, src$owner[[n]],
                                         paste(sprintf("%s (%s)", bad, src$owner[bad]), collapse = ", ")))
  }
  expect(length(up) == 0L, paste(c("calls to a higher layer:", up), collapse = "\n  "))
})
