# How the bias of the estimates falls with the number of clusters (not a
# test; run from the package root with TOVALD installed):
#   Rscript inst/study/bias-scaling.R
# Data from the simulator of study.R (same truth, tovald()'s defaults),
# made and fitted at one r, with clusters of one size range and several
# numbers m of clusters. If the bias is the first-order bias of a consistent
# estimator it falls as 1/m: m times the bias stays about constant.
#   SCALE_M=300,600,1200,2400     numbers of clusters
#   SCALE_REPS=300,200,200,120    replications for each m
#   SCALE_R=1                     r of the data and the fit
#   SCALE_FIT_R=                  r of the fit, if not that of the data
#                                 (e.g. "seq(0, 2, 0.25)": r chosen)
#   SCALE_SIZES=2:8               cluster sizes
#   SCALE_TMAX=4                  observation times uniform on (0.1, SCALE_TMAX)
#   SCALE_SHAPE=1.2               baseline Lambda0(t) = 0.5 t^SCALE_SHAPE
#   SCALE_CAUCHY=TRUE             tovald(cauchy =)
#   SCALE_HAZARD0=zero            tovald.control(hazard0 =)
#   SCALE_CONTROL=                further arguments of tovald.control(),
#                                 e.g. "nknots = 12, degree = 3"
#   SCALE_LAMBDA=                 tovald(lambda =), if not chosen
#   SCALE_KNOTS=default           interior knots: default (tovald()'s: the
#                                 smallest time, then quantiles), quantile
#                                 (an earlier rule: quantiles 1/(n+1), ...,
#                                 n/(n+1) for n knots), min (those and the
#                                 smallest time), log (equally spaced in log
#                                 time between the smallest and largest time)
#   SCALE_BASELINE=spline         spline (tovald()'s basis) or power: the
#                                 true shape t^SCALE_SHAPE with only its
#                                 scale free (lambda 0, knots unused), the
#                                 baseline known up to a factor
#   SCALE_SEED=500000             seed of replication i at the k-th m:
#                                 SCALE_SEED + 1000 k + i (i < 1000)
#   SCALE_CORES=13                fits run in parallel
#   SCALE_OUT=bias-scaling.rds
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))

ints <- function(x) as.integer(strsplit(x, ",")[[1]])
ms <- ints(env("SCALE_M", "300,600,1200,2400"))
reps <- ints(env("SCALE_REPS", "300,200,200,120"))
r <- as.numeric(env("SCALE_R", "1"))
fit_r <- eval(parse(text = env("SCALE_FIT_R", as.character(r))))
sizes <- eval(parse(text = env("SCALE_SIZES", "2:8")))
seed <- as.integer(env("SCALE_SEED", "500000"))
tmax <- as.numeric(env("SCALE_TMAX", "4"))
shape <- as.numeric(env("SCALE_SHAPE", "1.2"))
cauchy <- as.logical(env("SCALE_CAUCHY", "TRUE"))
ctl_args <- c(sprintf("hazard0 = %s", deparse(env("SCALE_HAZARD0", "zero"))), env("SCALE_CONTROL", ""))
ctl <- eval(parse(text = sprintf("tovald.control(%s)", paste(ctl_args[nzchar(ctl_args)], collapse = ", "))))
lambda <- if (nzchar(env("SCALE_LAMBDA", ""))) as.numeric(env("SCALE_LAMBDA", ""))
stopifnot(length(reps) == length(ms), all(reps < 1000L))
cores <- as.integer(env("SCALE_CORES", "13"))
jobs <- do.call(rbind, Map(function(m, n) data.frame(m = m, rep = seq_len(n)), ms, reps))

knot_rule <- match.arg(env("SCALE_KNOTS", "default"), c("default", "quantile", "min", "log"))
knots_of <- function(d) {
  if (knot_rule == "default") return(NULL)
  nk <- asNamespace("TOVALD")$knots_for_events(sum(d$event))
  tt <- d$obs_time
  q <- unique(stats::quantile(unique(sort(tt)), seq_len(nk) / (nk + 1L), names = FALSE))
  switch(knot_rule, quantile = q, min = c(min(tt), q),
         log = exp(seq(log(min(tt)), log(max(tt)), length.out = nk + 2L))[-c(1L, nk + 2L)])
}

power_baseline <- match.arg(env("SCALE_BASELINE", "spline"), c("spline", "power")) == "power"
if (power_baseline) {
  # a one-column basis, the true shape: the spline block is then the log of
  # the baseline's scale
  assignInNamespace("spline_basis", function(t, basis_spec)
    matrix(pmin(pmax(t, 0), basis_spec$boundary[2])^shape, ncol = 1L), "TOVALD")
}

one_fit <- function(i) {
  j <- jobs[i, ]
  ds <- list(m = j$m, sizes = sizes, r = r, tmax = tmax, shape = shape)
  d <- simulate(ds, seed + 1000L * match(j$m, ms) + j$rep)
  tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = fit_r, cauchy = cauchy,
                                   knots = knots_of(d), lambda = if (power_baseline) 0 else lambda,
                                   control = ctl, time = "obs_time", cluster = "id")),
           error = function(e) NULL)
}
out <- run_estimates(jobs, one_fit, cores)
saveRDS(out, env("SCALE_OUT", "bias-scaling.rds"))

k <- c("log(sigma)", "hazard:x1", "hazard:x2", "hazard:z1", "cure:(Intercept)")
cat("| clusters | fits |", paste(sprintf("%s: bias (MC SE)", k), collapse = " | "), "| log sigma: m x bias | log sigma: median bias | sigma: bias (MC SE) |\n")
cat("|---|---|", paste(rep("---", length(k)), collapse = "|"), "|---|---|---|\n", sep = "")
for (m in ms) {
  e <- out[out$m == m & !is.na(out[["log(sigma)"]]), ]
  b <- vapply(k, function(p) mean(e[[p]] - truth[[p]]), 0)
  s <- vapply(k, function(p) sd(e[[p]]) / sqrt(nrow(e)), 0)
  sig <- exp(e[["log(sigma)"]])
  cat(sprintf("| %d | %d | %s | %.0f | %.3f | %.3f (%.3f) |\n", m, nrow(e),
              paste(sprintf("%.3f (%.3f)", b, s), collapse = " | "), m * b[[1]],
              median(e[["log(sigma)"]]) - truth[["log(sigma)"]], mean(sig) - exp(truth[["log(sigma)"]]),
              sd(sig) / sqrt(nrow(e))))
}
