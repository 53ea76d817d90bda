# Malformed-input campaign over the 24 registered routines.
#
#   Rscript tests/campaign/campaign.R [options]
#
# For each routine it starts from a valid argument list (fixtures.R) and
# replaces one argument at a time by malformed values (mutations.R), adds the
# scenarios of the hardening (counts near the int range, huge counts, cluster
# sizes that cannot be truncated) and a seeded random mutator that combines
# several changes. Every call is classified:
#   error   an R error with a message;
#   value   a value of the routine's R result shape;
#   failure crash, hang, unexpected warning, error without a message, an
#           unknown C++ exception, a value of the wrong shape, an argument of the
#           caller changed by the call, a following valid call whose result
#           differs from the one before, or a documented invariance ("same") broken.
# After every call the worker compares serialized copies of the arguments
# with those taken before the call and repeats the valid call.
#
# Options:
#   --fast           CI mode: every single-argument mutation and scenario, and
#                    a few random combinations per routine
#   --random N       random combinations per routine (default 200; fast: 20)
#   --seed S         seed of the random mutator (default 20261222)
#   --inprocess      run every call in this process (for valgrind and the
#                    sanitizers, which watch the process themselves); the
#                    default runs the calls in child Rscript processes, so that
#                    a crash or a hang is seen and the campaign goes on
#   --jobs J         child processes at once (default: cores, at most 8)
#   --hang S         seconds after which a call counts as hung (default 60)
#   --memory-mb MB   address-space limit of a child process (default 4096);
#                    an out-of-memory error counts as a failure
#   --routines a,b   only these routines
#   --lib DIR        library to load TOVALD from (default: R_LIBS)
#   --trace          print each input before its call (with --inprocess)
#   --log FILE       every call with its outcome and message (default: none)
#   --valgrind       leave out the few inputs that take seconds of plain
#                    arithmetic (m = INT_MAX with no quadrature node), which
#                    valgrind would stretch to many minutes
#   --worker ...     internal: run a range of cases in a child process
#
# Exits non-zero when any call is a failure.

campaign_dir <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f)) dirname(normalizePath(f[1])) else "tests/campaign"
})
source(file.path(campaign_dir, "fixtures.R"))
source(file.path(campaign_dir, "mutations.R"))

args_in <- commandArgs(TRUE)
opt <- function(name, default = NULL) {
  k <- match(name, args_in)
  if (is.na(k)) default else args_in[k + 1L]
}
flag <- function(name) name %in% args_in

lib <- opt("--lib")
if (!is.null(lib)) .libPaths(c(lib, .libPaths()))

# ---------------------------------------------------------------------------
# One call and its classification (used in children and in --inprocess).

load_tovald <- function() {
  suppressPackageStartupMessages(library(TOVALD))
  syms <- lapply(names(routine_types), function(r) getNativeSymbolInfo(paste0("_TOVALD_", r), "TOVALD"))
  setNames(syms, names(routine_types))
}

coercion_warning <- "NAs introduced by coercion to integer range"

# A double passed as a count that R's coercion turns into NA with a warning.
count_out_of_range <- function(v) {
  is.numeric(v) && !is.integer(v) && length(v) == 1L && !is.na(v) && (v >= 2147483648 || v <= -2147483648)
}

invoke <- function(sym, args) {
  warnings <- character(0)
  value <- NULL
  console <- utils::capture.output(type = "message", {
    err <- tryCatch(withCallingHandlers({
      value <- do.call(.Call, c(list(sym), unname(args)), quote = TRUE)
      NULL
    }, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  })
  list(value = value, error = err, warnings = warnings, console = console)
}

shape_ok <- function(v, type) {
  switch(type,
    d = is.double(v) && length(v) == 1L && is.null(dim(v)),
    V = is.double(v) && is.matrix(v) && ncol(v) == 1L,
    M = is.double(v) && is.matrix(v),
    FM = is.list(v) && length(dim(v)) == 2L && all(vapply(v, function(e) is.double(e) && is.matrix(e), NA)))
}

one_line <- function(s) gsub("[\t\r\n]+", " ", paste(s, collapse = " "))

# Classifies one case. ref: outcome of the valid call made before the case.
run_case <- function(case, syms, valid, refs) {
  routine <- case$routine
  args <- valid[[routine]]
  for (nm in names(case$changes)) args[nm] <- list(case$changes[[nm]])
  before <- lapply(args, serialize, connection = NULL)
  valid_before <- lapply(valid[[routine]], serialize, connection = NULL)
  t0 <- proc.time()[["elapsed"]]
  out <- invoke(syms[[routine]], args)
  elapsed <- proc.time()[["elapsed"]] - t0
  fail <- function(kind, detail) list(class = "failure", kind = kind, detail = one_line(detail), elapsed = elapsed)

  allowed <- if (any(vapply(names(case$changes), function(nm)
    routine_types[[routine]][match(nm, names(args))] == "i" && count_out_of_range(case$changes[[nm]]), NA)))
    coercion_warning else character(0)
  unexpected <- setdiff(out$warnings, allowed)
  if (length(unexpected)) return(fail("warning", unexpected))

  after <- lapply(args, serialize, connection = NULL)
  changed <- names(args)[!mapply(identical, before, after)]
  if (length(changed)) return(fail("mutated", paste("arguments changed by the call:", paste(changed, collapse = ", "))))
  changed <- names(valid_before)[!mapply(identical, valid_before, lapply(valid[[routine]], serialize, connection = NULL))]
  if (length(changed)) return(fail("mutated", paste("valid arguments changed:", paste(changed, collapse = ", "))))

  # The next valid call gives the same result as before.
  again <- invoke(syms[[routine]], valid[[routine]])
  if (!identical(again$value, refs[[routine]]$value) ||
      !identical(conditionMessage_or_null(again$error), conditionMessage_or_null(refs[[routine]]$error)))
    return(fail("stale", "the valid call after this one gives a different result"))

  if (!is.null(out$error)) {
    e <- out$error
    msg <- conditionMessage(e)
    if (!nzchar(msg)) return(fail("nomsg", "an R error without a message"))
    if (grepl("c++ exception (unknown reason)", msg, fixed = TRUE)) return(fail("unknown", msg))
    if (grepl("bad_alloc|out of memory", msg))
      return(fail("memory", paste("an allocation of gigabytes for an input of kilobytes:", msg)))
    if (identical(case$expect, "same") && is.null(refs[[routine]]$error))
      return(fail("wrong", paste("this change must leave the result unchanged, but the call fails:", msg)))
    return(list(class = "error", kind = class(e)[1], detail = one_line(msg), elapsed = elapsed))
  }
  if (!shape_ok(out$value, routine_result[[routine]]))
    return(fail("shape", paste("value of the wrong R shape:", one_line(utils::capture.output(utils::str(out$value))))))
  if (identical(case$expect, "same") && !identical(out$value, refs[[routine]]$value))
    return(fail("wrong", "this change must leave the result unchanged, but it differs"))
  list(class = "value", kind = "value", detail = "", elapsed = elapsed)
}

conditionMessage_or_null <- function(e) if (is.null(e)) NULL else conditionMessage(e)

reference_outcomes <- function(syms, valid) {
  lapply(setNames(names(valid), names(valid)), function(r) invoke(syms[[r]], valid[[r]]))
}

# ---------------------------------------------------------------------------
# Child process: runs cases from..to of the case file, one line per case.

if (flag("--worker")) {
  k <- match("--worker", args_in)
  case_file <- args_in[k + 1L]; from <- as.integer(args_in[k + 2L]); to <- as.integer(args_in[k + 3L])
  out_file <- args_in[k + 4L]
  syms <- load_tovald()
  valid <- valid_args()
  refs <- reference_outcomes(syms, valid)
  cases <- readRDS(case_file)
  con <- file(out_file, open = "a")
  for (i in seq.int(from, to)) {
    writeLines(paste0("S\t", i), con); flush(con)
    r <- run_case(cases[[i]], syms, valid, refs)
    writeLines(paste("R", i, r$class, r$kind, sprintf("%.3f", r$elapsed), r$detail, sep = "\t"), con)
    flush(con)
  }
  close(con)
  quit(save = "no", status = 0)
}

# ---------------------------------------------------------------------------
# Driver.

fast <- flag("--fast")
n_random <- as.integer(opt("--random", if (fast) 20 else 200))
seed <- as.integer(opt("--seed", 20261222))
inprocess <- flag("--inprocess")
jobs <- as.integer(opt("--jobs", min(8L, max(1L, parallel::detectCores(), na.rm = TRUE))))
hang <- as.numeric(opt("--hang", 60))
# Address-space limit of a child process: inputs of a few kilobytes never need
# more, and a routine that sizes an allocation by a count alone meets it as an
# out-of-memory error (a failure) instead of exhausting the machine.
memory_kb <- as.integer(opt("--memory-mb", 4096)) * 1024L
log_file <- opt("--log")
only <- opt("--routines")
routines <- if (is.null(only)) names(routine_types) else strsplit(only, ",", fixed = TRUE)[[1]]
stopifnot(all(routines %in% names(routine_types)))

valid <- valid_args()
stopifnot(identical(names(valid), names(routine_types)) || all(names(routine_types) %in% names(valid)))
for (r in names(routine_types)) stopifnot(length(valid[[r]]) == length(routine_types[[r]]))

set.seed(seed)
cases <- list()
for (r in routines) {
  a <- valid[[r]]; ty <- routine_types[[r]]
  rc <- c(single_mutations(a, ty), scenario_mutations(a, ty),
          random_mutations(a, ty, n_random, mutation_pools(a, ty)))
  for (cs in rc) {
    if (isTRUE(cs$slow) && flag("--valgrind")) next
    cs$routine <- r
    cases[[length(cases) + 1L]] <- cs
  }
}
n <- length(cases)
t_start <- proc.time()[["elapsed"]]
cat(sprintf("campaign: %d inputs over %d routines (%s, seed %d, %d random per routine)\n", n, length(routines),
            if (inprocess) "in process" else sprintf("child processes, %d at once", jobs), seed, n_random))

results <- vector("list", n)

if (inprocess) {
  syms <- load_tovald()
  refs <- reference_outcomes(syms, valid)
  trace <- flag("--trace")
  for (i in seq_len(n)) {
    if (trace) cat(sprintf("[%d] %s: %s\n", i, cases[[i]]$routine, cases[[i]]$label), file = stderr())
    results[[i]] <- run_case(cases[[i]], syms, valid, refs)
  }
} else {
  tmp <- tempfile("campaign-")
  dir.create(tmp)
  case_file <- file.path(tmp, "cases.rds")
  saveRDS(cases, case_file)
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- file.path(campaign_dir, "campaign.R")
  lib_args <- if (is.null(lib)) character(0) else c("--lib", lib)
  chunk <- max(20L, min(150L, ceiling(n / (4 * jobs))))
  starts <- seq.int(1L, n, by = chunk)

  # Runs cases from..to in children until each has an outcome; a child that
  # dies or is killed leaves its current case as a crash or a hang.
  run_chunk <- function(from, to) {
    out <- file.path(tmp, sprintf("out-%d.tsv", from))
    res <- list()
    next_case <- from
    while (next_case <= to) {
      limit <- ceiling(hang + 2 + 0.5 * (to - next_case + 1))
      cmd <- paste("ulimit -v", memory_kb, "&& exec timeout -s KILL", limit, shQuote(rscript), "--vanilla",
                   shQuote(script), paste(lib_args, collapse = " "), "--worker", shQuote(case_file),
                   next_case, to, shQuote(out))
      status <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = FALSE,
                                         stderr = file.path(tmp, sprintf("err-%d.txt", from))))
      lines <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
      started <- integer(0)
      for (ln in lines) {
        f <- strsplit(ln, "\t", fixed = TRUE)[[1]]
        i <- as.integer(f[2])
        if (f[1] == "S") started <- c(started, i)
        else res[[as.character(i)]] <- list(class = f[3], kind = f[4], elapsed = as.numeric(f[5]),
                                            detail = if (length(f) >= 6) f[6] else "")
      }
      done <- as.integer(names(res))
      if (all(seq.int(from, to) %in% done)) break
      pending <- setdiff(started, done)
      if (length(pending)) {
        i <- max(pending)
        kind <- if (identical(as.integer(status), 137L)) "hang" else "crash"
        res[[as.character(i)]] <- list(class = "failure", kind = kind, elapsed = NA_real_,
                                       detail = sprintf("child process ended with status %s during this call", status))
        next_case <- i + 1L
      } else {
        # the child died before starting a case: report the next one
        i <- if (length(done)) max(done) + 1L else next_case
        res[[as.character(i)]] <- list(class = "failure", kind = "crash", elapsed = NA_real_,
                                       detail = sprintf("child process ended with status %s before this call: %s", status,
                                                        one_line(tail(readLines(file.path(tmp, sprintf("err-%d.txt", from)),
                                                                                warn = FALSE), 3))))
        next_case <- i + 1L
      }
    }
    res
  }
  parts <- parallel::mclapply(starts, function(s) run_chunk(s, min(n, s + chunk - 1L)),
                              mc.cores = jobs, mc.preschedule = FALSE)
  for (p in parts) {
    if (inherits(p, "try-error")) stop("a chunk runner failed: ", p)
    for (nm in names(p)) results[[as.integer(nm)]] <- p[[nm]]
  }
  unlink(tmp, recursive = TRUE)
}

# A call slower than the hang limit counts as hung even if it returned.
for (i in seq_len(n)) {
  r <- results[[i]]
  if (is.null(r)) results[[i]] <- list(class = "failure", kind = "lost", elapsed = NA, detail = "no outcome recorded")
  else if (!is.na(r$elapsed) && r$elapsed > hang && r$class != "failure")
    results[[i]] <- list(class = "failure", kind = "hang", elapsed = r$elapsed,
                         detail = sprintf("took %.1f s (%s)", r$elapsed, r$detail))
}

# ---------------------------------------------------------------------------
# Report.

cls <- vapply(results, `[[`, "", "class")
kind <- vapply(results, `[[`, "", "kind")
rout <- vapply(cases, `[[`, "", "routine")
if (!is.null(log_file)) {
  con <- file(log_file, "w")
  for (i in seq_len(n))
    writeLines(paste(rout[i], cases[[i]]$label, cls[i], kind[i], sprintf("%.3f", results[[i]]$elapsed),
                     results[[i]]$detail, sep = "\t"), con)
  close(con)
}
for (r in routines) {
  k <- rout == r
  f <- k & cls == "failure"
  cat(sprintf("%-22s %5d inputs: %5d errors, %4d values, %d failures%s\n", r, sum(k), sum(k & cls == "error"),
              sum(k & cls == "value"), sum(f),
              if (any(f)) paste0(" (", paste(names(table(kind[f])), table(kind[f]), sep = " ", collapse = ", "), ")") else ""))
}
bad <- which(cls == "failure")
for (i in head(bad, 50)) {
  cat(sprintf("  FAILURE %s [%s] %s: %s\n", rout[i], kind[i], cases[[i]]$label, results[[i]]$detail))
}
count <- function(k) sum(cls == "failure" & kind == k)
cat(sprintf(paste("campaign: %d inputs, %d errors, %d values, %d failures",
                  "(%d crashes, %d hangs, %d unexpected warnings, %d other) in %.0f s\n"),
            n, sum(cls == "error"), sum(cls == "value"), length(bad), count("crash"), count("hang"),
            count("warning"), length(bad) - count("crash") - count("hang") - count("warning"),
            proc.time()[["elapsed"]] - t_start))
quit(save = "no", status = if (length(bad)) 1L else 0L)
