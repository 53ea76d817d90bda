# Both packages installed into a library of their own, as a user installs
# them with R CMD INSTALL -l: TOVALD loaded from there by library(lib.loc =)
# alone finds its engine there too, and fits.

test_that("a fit runs with both packages in a library outside .libPaths()", {
  skip_on_cran()
  root <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  if (!file.exists(file.path(root, "engine", "DESCRIPTION")))
    skip("the package sources are not here: the installed tests run without them")
  lib <- tempfile("tovald-lib-")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  rcmd <- file.path(R.home("bin"), "R")
  for (src in c(file.path(root, "engine"), root)) {
    log <- suppressWarnings(system2(rcmd, c("CMD", "INSTALL", "--no-multiarch", "--no-test-load", "-l",
                                            shQuote(lib), shQuote(src)), stdout = TRUE, stderr = TRUE))
    expect_null(attr(log, "status"), info = paste(utils::tail(log, 20), collapse = "\n"))
  }
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(sprintf("lib <- %s", deparse(lib)),
               "stopifnot(!normalizePath(lib) %in% normalizePath(.libPaths()))",
               "library(TOVALD, lib.loc = lib)",
               "stopifnot(dirname(getNamespaceInfo('TOVALDengine', 'path')) == normalizePath(lib))",
               "d <- tovald_simulate(m = 30, sizes = 2:4, p = 1, q = 1, seed = 3)",
               "f <- tovald(event ~ x1 | z1, d, time = obs_time, cluster = id)",
               "cat('loglik', is.finite(f$loglik), '\\n')"), script)
  # the project's library (R_LIBS of the test run) is not on the child's path
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, env = c("R_LIBS=", "R_LIBS_USER=")))
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("loglik TRUE", out)), info = paste(out, collapse = "\n"))
  # TOVALD without its engine: library() itself names the missing engine
  lib2 <- tempfile("tovald-lib-")
  dir.create(lib2)
  on.exit(unlink(lib2, recursive = TRUE), add = TRUE)
  file.copy(file.path(lib, "TOVALD"), lib2, recursive = TRUE)
  out2 <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                   c("--vanilla", "-e", shQuote(sprintf("library(TOVALD, lib.loc = %s)", deparse(lib2)))),
                                   stdout = TRUE, stderr = TRUE, env = c("R_LIBS=", "R_LIBS_USER=")))
  expect_false(is.null(attr(out2, "status")))
  expect_true(any(grepl("there is no package called .TOVALDengine.", out2)), info = paste(out2, collapse = "\n"))
})

test_that("a start drops only numerical failures; other errors come out with their own message", {
  quiet_fit <- TOVALD:::quiet_fit
  expect_null(quiet_fit(stop(TOVALD:::numeric_failure("tovald: the log-likelihood is not finite"))))
  expect_null(quiet_fit(solve(matrix(0, 2, 2))))
  expect_null(quiet_fit(chol(matrix(c(1, 2, 2, 1), 2))))
  # (a name in a variable: R CMD check would look the literal up on the repositories)
  absent <- "TOVALDnoSuchEngine"
  expect_error(quiet_fit(loadNamespace(absent)), "there is no package called")
  expect_error(quiet_fit(stop("object 'x9' not found")), "object 'x9' not found")
  # the same from tasks run side by side in forked processes
  skip_on_os("windows")
  f <- function(i) quiet_fit(if (i == 2L) stop("there is no package called 'E'") else list(i = i))
  expect_error(TOVALD:::task_lapply(1:3, f, workers = 2L), "there is no package called 'E'")
  expect_identical(TOVALD:::task_lapply(c(1L, 3L), f, workers = 2L)[[2]]$i, 3L)
})
