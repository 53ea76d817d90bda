# Runs the test suite against the installed package and ends with one line
# "N passed, N failed" (tests, not expectations); exits non-zero on failure.
suppressPackageStartupMessages(library(testthat))
# the tests skipped on CRAN (an install into a library of their own) run here
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(TOVALD))
res <- testthat::test_dir("tests/testthat", reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("%d passed, %d failed%s\n", sum(passed), sum(bad),
            if (any(skipped)) sprintf(", %d skipped", sum(skipped)) else ""))
quit(status = if (any(bad)) 1L else 0L)
