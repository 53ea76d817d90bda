# Progress bars of the long calls (the bootstrap, profiles, an r grid, large
# fits). One switch silences them all: options(TOVALD.progress = FALSE). A
# call that takes a `progress` argument passes it as `show`.

# TRUE when progress is to be shown: unless the option says FALSE, the
# call's own `show` (cli itself shows a bar only once a call has run for a
# couple of seconds).
progress_wanted <- function(show = TRUE) isTRUE(show) && !isFALSE(getOption("TOVALD.progress"))

# A bar of `total` steps named `label`, or NULL when progress is not
# wanted; `progress_tick()` and `progress_done()` accept NULL, so callers
# need not test. The bar lives in the caller's frame (`envir`), as cli asks.
# A call made inside another's bar (a fit inside the r grid, the bootstrap
# or drop1()) gets none: one bar per long call.
progress_start <- function(label, total, show = TRUE, envir = parent.frame()) {
  if (!progress_wanted(show) || total < 1 || progress_live()) return(NULL)
  bar <- list(id = cli::cli_progress_bar(label, total = total, clear = TRUE, .envir = envir), envir = envir,
              total = total)
  progress_bars$live <- c(progress_bars$live, list(envir))
  bar
}

# The frames of the bars started and not yet done.
progress_bars <- new.env(parent = emptyenv())

# Whether a bar is showing: one whose frame is still running (a call
# stopped by an error leaves its bar behind; cli closes it with the frame).
progress_live <- function() {
  fr <- sys.frames()
  live <- Filter(function(e) any(vapply(fr, identical, NA, e)), progress_bars$live)
  progress_bars$live <- live
  length(live) > 0L
}

# A step of a bar; below its total, which only progress_done() reaches (cli
# closes a bar that reaches its total, and a later step, as when a round of
# the starts is repeated, would find none).
progress_tick <- function(bar, set) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar$id, set = min(set, bar$total - 1), .envir = bar$envir)
  invisible(NULL)
}

progress_done <- function(bar) {
  if (is.null(bar)) return(invisible(NULL))
  cli::cli_progress_done(id = bar$id, .envir = bar$envir)
  progress_bars$live <- Filter(function(e) !identical(e, bar$envir), progress_bars$live)
  invisible(NULL)
}
