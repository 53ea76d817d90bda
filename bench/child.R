# The default call in a fresh R process, stopped after `limit` seconds:
# its time inside the process, or NA when it did not end. Returns the
# estimates too (the coefficients of the fit).
call_in_child <- function(d, workers, limit = 120, multistart = TRUE) {
  dat <- tempfile(fileext = ".rds"); out <- tempfile(fileext = ".rds")
  saveRDS(d, dat)
  code <- sprintf(paste0(
    "suppressPackageStartupMessages(library(TOVALD)); d <- readRDS('%s'); t0 <- proc.time()[[3]];",
    "f <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = 'obs_time', cluster = 'id',",
    " control = tovald.control(workers = %d%s));",
    "saveRDS(list(time = proc.time()[[3]] - t0, coef = coef(f)), '%s')"),
    dat, as.integer(workers), if (multistart) "" else ", multistart = FALSE", out)
  system2("timeout", c(limit, file.path(R.home("bin"), "Rscript"), "-e", shQuote(code)))
  if (file.exists(out)) readRDS(out) else list(time = NA_real_, coef = NULL)
}

# A diagnostic, not the package as shipped: forked tasks of task_lapply()
# run on one thread each (a forked child that starts OpenMP threads after
# its parent has used them waits for ever in libgomp).
fork_one_thread <- function() {
  src <- deparse(TOVALD:::task_lapply)
  stopifnot(any(grepl("max(1L, as.integer(workers)%/%n)", src, fixed = TRUE)))
  f1 <- eval(parse(text = sub("max(1L, as.integer(workers)%/%n)", "1L", src, fixed = TRUE)))
  environment(f1) <- asNamespace("TOVALD")
  utils::assignInNamespace("task_lapply", f1, "TOVALD")
}
