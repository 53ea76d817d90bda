# Isotonic regression and the nonparametric estimate of the distribution
# function from current-status data.

# Weighted least-squares nondecreasing fit of y (pool-adjacent-violators):
# adjacent blocks are merged while a block's mean exceeds the next one's.
# Returns the fitted values and the block of every element.
pava <- function(y, w = rep(1, length(y))) {
  n <- length(y)
  if (!n) return(list(fit = numeric(0), block = integer(0)))
  val <- numeric(n); wt <- numeric(n); len <- integer(n)
  k <- 0L
  for (i in seq_len(n)) {
    k <- k + 1L
    val[k] <- y[i]; wt[k] <- w[i]; len[k] <- 1L
    while (k > 1L && val[k - 1L] > val[k]) {
      ws <- wt[k - 1L] + wt[k]
      val[k - 1L] <- (wt[k - 1L] * val[k - 1L] + wt[k] * val[k]) / ws
      wt[k - 1L] <- ws
      len[k - 1L] <- len[k - 1L] + len[k]
      k <- k - 1L
    }
  }
  block <- rep.int(seq_len(k), len[seq_len(k)])
  list(fit = val[block], block = block)
}

#' Nonparametric estimate of the event-time distribution from current-status data
#'
#' With current-status data (each subject seen once, at time `t`, with the
#' indicator of whether its event had happened by then) the nonparametric
#' maximum likelihood estimate of the distribution function `F(t)` at the
#' observation times is the isotonic (nondecreasing) regression of the event
#' indicator on the observation time, subjects with the same time pooled
#' first (pool-adjacent-violators, weighted by the number of subjects at each
#' time). Between observation times the estimate is not determined; it is
#' drawn as a right-continuous step function.
#'
#' Pointwise intervals: `"binomial"` gives the Clopper-Pearson interval of
#' the pooled block that holds the time (events out of subjects in the
#' block), which treats the block as fixed and the subjects as independent;
#' `"bootstrap"` resamples whole clusters `B` times (so it allows for the
#' dependence within clusters and for the data-driven pooling) and gives
#' percentile intervals.
#'
#' @param time observation times.
#' @param event event indicators (0/1 or logical), the same length.
#' @param cluster cluster identifiers for `interval = "bootstrap"`; every
#'   subject is its own cluster when `NULL`.
#' @param level level of the pointwise intervals.
#' @param interval `"binomial"`, `"bootstrap"` or `"none"`.
#' @param B number of bootstrap samples.
#' @param weights `NULL`, or frequency weights, one per time: the number of
#'   subjects each row stands for (a row of counts split into its events
#'   and non-events, as a fit with a response `cbind(events, non_events)`
#'   holds them). The estimate is that of the expanded rows: the weighted
#'   isotonic regression, each time weighted by its number of subjects; the
#'   bootstrap resamples clusters with their rows' weights.
#' @return A data frame with one row per distinct observation time: `time`,
#'   `n` (subjects at the time), `events`, `estimate` (the estimate of
#'   `F(time)`), `block` (index of its block: the run of
#'   times with the same estimate), `block_n` and
#'   `block_events` (subjects and events of the block), `lower`, `upper`.
#' @references
#' Ayer, M., Brunk, H. D., Ewing, G. M., Reid, W. T. and Silverman, E.
#' (1955). An empirical distribution function for sampling with incomplete
#' information. *Annals of Mathematical Statistics*, 26, 641--647.
#'
#' Groeneboom, P. and Wellner, J. A. (1992). *Information Bounds and
#' Nonparametric Maximum Likelihood Estimation*. Basel: Birkhauser.
#'
#' Sun, J. (2006). *The Statistical Analysis of Interval-censored Failure
#' Time Data*. New York: Springer.
#' @seealso [plot.tovald()], whose `"marginal"` panel draws this estimate
#'   beside the fitted curve; [tovald()].
#' @examples
#' d <- subset(tovald_example, x2 == 1)
#' est <- current_status_npmle(d$obs_time, d$event)
#' head(est)
#' plot(est$time, est$estimate, type = "s", xlab = "obs_time", ylab = "F(t)")
#' @export
current_status_npmle <- function(time, event, cluster = NULL, level = 0.95,
                                 interval = c("binomial", "bootstrap", "none"), B = 200, weights = NULL) {
  interval <- match.arg(interval)
  if (!is.numeric(time) || any(!is.finite(time)))
    stop("'time' must be finite numbers", call. = FALSE)
  if (is.logical(event)) event <- as.numeric(event)
  if (!is.numeric(event) || length(event) != length(time) || any(!(event %in% c(0, 1))))
    stop("'event' must be 0/1 (or logical), one value per time", call. = FALSE)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  if (!is.null(cluster) && length(cluster) != length(time))
    stop("'cluster' must have one value per time", call. = FALSE)
  if (!is.null(weights) && (!is.numeric(weights) || length(weights) != length(time) ||
                           any(!is.finite(weights)) || any(weights < 0)))
    stop("'weights' must be non-negative finite numbers, one per time", call. = FALSE)
  est <- npmle_blocks(time, event, weights)
  a <- (1 - level) / 2
  if (interval == "binomial") {
    ci <- clopper_pearson(est$block_events, est$block_n, level)
    est$lower <- ci$lower; est$upper <- ci$upper
  } else if (interval == "bootstrap") {
    ci <- npmle_bootstrap(time, event, if (is.null(cluster)) seq_along(time) else cluster,
                          est$time, a, B, weights)
    est$lower <- ci[1, ]; est$upper <- ci[2, ]
  } else {
    est$lower <- est$upper <- NA_real_
  }
  est
}

# The estimate at the distinct times, with the pooled blocks.
npmle_blocks <- function(time, event, weights = NULL) {
  ut <- sort(unique(time))
  g <- match(time, ut)
  if (is.null(weights)) {
    n <- tabulate(g, length(ut))
    d <- as.numeric(rowsum(event, g, reorder = TRUE))
  } else {
    # subjects and events at each time, each row counted `weights` times
    n <- as.numeric(rowsum(weights, g, reorder = TRUE))
    d <- as.numeric(rowsum(weights * event, g, reorder = TRUE))
  }
  iso <- pava(d / n, n)
  # blocks are the level sets of the estimate: adjacent pooled blocks with
  # the same value (runs of zeros or ones, say) form one
  iso$block <- cumsum(c(1L, abs(diff(iso$fit)) > 1e-12))
  bn <- as.numeric(rowsum(n, iso$block, reorder = TRUE))
  bd <- as.numeric(rowsum(d, iso$block, reorder = TRUE))
  data.frame(time = ut, n = n, events = d, estimate = iso$fit, block = iso$block,
             block_n = bn[iso$block], block_events = bd[iso$block])
}

# Clopper-Pearson interval of x events out of n (weights may make them
# fractional).
clopper_pearson <- function(x, n, level) {
  a <- (1 - level) / 2
  list(lower = ifelse(x > 0, stats::qbeta(a, x, n - x + 1), 0),
       upper = ifelse(x < n, stats::qbeta(1 - a, x + 1, n - x), 1))
}

# The last level set of the estimate without the whole isotonic
# regression: the estimate at the last time is the largest mean of the
# events over a final run of times (a block's suffixes never exceed its
# value), and its level set starts at the first time whose final run
# reaches it. One pass of sums, for the large data of the follow-up check.
npmle_last_block <- function(time, event, weights = NULL, level = 0.95, threads = 1L)
  last_block_of(time_table(time, event, weights, threads), level)

# The distinct observation times, sorted (`time`), and with `event` the
# sums of the weights (`n`) and weighted events (`events`) of the subjects
# observed then or later (added in the order of the times, the subjects of
# a time in their order, from the last backwards): one sort by the engine,
# on `threads`.
time_table <- function(time, event = NULL, weight = NULL, threads = 1L)
  TOVALDengine::kernel_times(as.double(time), if (!is.null(event)) as.double(event),
                             if (!is.null(weight)) as.double(weight), threads)

# npmle_last_block() from the time table of the subjects.
last_block_of <- function(tab, level = 0.95) {
  sn <- tab$n; sd <- tab$events
  m <- sd / sn
  # (no time without subjects from it on unless a weight is 0: the usual
  # case passes over the sums once more only)
  if (!isTRUE(min(sn) > 0)) m[!(sn > 0)] <- -Inf
  top <- max(m)
  j <- which(m >= top - 1e-12 * max(1, abs(top)))[1L]
  ci <- clopper_pearson(sd[j], sn[j], level)
  list(time = tab$time[j], estimate = top, block_n = sn[j], block_events = sd[j], lower = ci$lower,
       upper = ci$upper)
}

# Right-continuous step function through (t, y), held at y[1] before t[1].
step_at <- function(t, y, at) y[pmax(findInterval(at, t), 1L)]

# Percentile intervals of the estimate at `at` over cluster bootstrap samples.
npmle_bootstrap <- function(time, event, cluster, at, a, B, weights = NULL) {
  if (!is.numeric(B) || length(B) != 1L || B < 10 || B != round(B))
    stop("'B' must be a whole number >= 10", call. = FALSE)
  idx <- split(seq_along(time), match(cluster, unique(cluster)))
  m <- length(idx)
  draws <- vapply(seq_len(B), function(i) {
    rows <- unlist(idx[sample.int(m, m, replace = TRUE)], use.names = FALSE)
    e <- npmle_blocks(time[rows], event[rows], weights[rows])
    step_at(e$time, e$estimate, at)
  }, numeric(length(at)))
  draws <- matrix(draws, length(at))
  apply(draws, 1, stats::quantile, probs = c(a, 1 - a), names = FALSE)
}
