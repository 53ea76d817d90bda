# The committed help pages and NAMESPACE are what roxygen2 makes of the
# comments in R/ (regenerated into a temporary copy of the sources).

test_that("the committed help pages are current", {
  src <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  script <- file.path(src, "tools", "docs.R")
  if (!file.exists(script) || !dir.exists(file.path(src, "R")))
    skip("the package sources (R/, tools/docs.R) are not here: the installed tests run without them")
  if (!requireNamespace("roxygen2", quietly = TRUE))
    skip("roxygen2 is not installed ('make docs' installs it); help pages not compared")
  env <- new.env()
  sys.source(script, envir = env)
  stale <- env$docs_stale(src)
  expect(length(stale) == 0L,
         sprintf("out of date (run 'make docs' and commit): %s", paste(stale, collapse = ", ")))
})
