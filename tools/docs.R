# Help pages and NAMESPACE from the roxygen comments in R/.
#
#   Rscript tools/docs.R            regenerate man/ and NAMESPACE in place
#   Rscript tools/docs.R --check    regenerate into a temporary copy and
#                                   report the pages that differ (exit 1)
#
# The package's R code is sourced (with its data sets) rather than built, so
# that no compiler is needed to write the help.

docs_loader <- function(path) {
  env <- roxygen2::load_source(path)
  for (f in list.files(file.path(path, "data"), pattern = "\\.rda$", full.names = TRUE))
    load(f, envir = env)
  env
}

docs_write <- function(path = ".") {
  suppressMessages(roxygen2::roxygenise(path, roclets = c("rd", "namespace"), load_code = docs_loader))
  invisible(path)
}

# Files of man/ and NAMESPACE that a regeneration would change, add or
# remove: a character vector, empty when the committed pages are current.
docs_stale <- function(path = ".") {
  tmp <- tempfile("tovald-docs-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  keep <- c("DESCRIPTION", "NAMESPACE", "R", "man", "data")
  file.copy(file.path(path, keep[file.exists(file.path(path, keep))]), tmp, recursive = TRUE)
  docs_write(tmp)
  rel <- function(d) sort(c(if (file.exists(file.path(d, "NAMESPACE"))) "NAMESPACE",
                            file.path("man", list.files(file.path(d, "man"), pattern = "\\.Rd$"))))
  old <- rel(path); new <- rel(tmp)
  same <- function(f) identical(readLines(file.path(path, f), warn = FALSE),
                                readLines(file.path(tmp, f), warn = FALSE))
  both <- intersect(old, new)
  c(setdiff(old, new), setdiff(new, old), both[!vapply(both, same, NA)])
}

if (sys.nframe() == 0L) {
  if (!requireNamespace("roxygen2", quietly = TRUE))
    stop("roxygen2 is not installed: run 'sh tools/deps.sh roxygen2' (or 'make docs')", call. = FALSE)
  args <- commandArgs(TRUE)
  # the package and its companion engine/
  pkgs <- c(".", "engine")
  if ("--check" %in% args) {
    bad <- unlist(lapply(pkgs, function(p) { b <- docs_stale(p); if (length(b)) file.path(p, b) }))
    if (length(bad)) {
      cat("help pages out of date (run 'make docs' and commit):", paste(" ", bad), sep = "\n")
      quit(status = 1L)
    }
    cat("help pages are current\n")
  } else {
    for (p in pkgs) docs_write(p)
    cat("help pages and NAMESPACE regenerated\n")
  }
}
