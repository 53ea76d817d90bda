# How far the estimates of the default call, whose quadrature check passes
# when the estimates move by at most QUAD_SHIFT_TOL standard errors and the
# log-likelihood by at most QUAD_LOGLIK_TOL (or by at most QUAD_TARGET), lie
# from those of a fit with 100 adaptive nodes on the same data (at the
# default fit's lambda and form of the baseline at time 0), beside the
# fit whose check asks the absolute QUAD_TARGET alone (the check before the
# shift was added). Simulated data (clusters of 10, 2 + 2 covariates, r = 0)
# with known truth. A diagnostic run by hand:
#   R_LIBS=.lib Rscript bench/quad-accuracy.R [subjects] [sigmas] [threads]
#   e.g. Rscript bench/quad-accuracy.R 1e4,1e5,1e6 0.5,2 4
suppressPackageStartupMessages(library(TOVALD))
a <- commandArgs(TRUE)
Ns <- as.numeric(strsplit(if (length(a) >= 1) a[1] else "1e4,1e5,1e6", ",")[[1]])
sigmas <- as.numeric(strsplit(if (length(a) >= 2) a[2] else "0.5,2", ",")[[1]])
w <- if (length(a) >= 3) as.integer(a[3]) else 4L
options(TOVALD.progress = FALSE)
ns <- asNamespace("TOVALD")
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
# the fit with the absolute target alone: the shift never lets a check pass
absolute_only <- function(expr) {
  old <- get("QUAD_LOGLIK_TOL", ns)
  unlockBinding("QUAD_LOGLIK_TOL", ns); assign("QUAD_LOGLIK_TOL", 0, ns)
  on.exit({ assign("QUAD_LOGLIK_TOL", old, ns); lockBinding("QUAD_LOGLIK_TOL", ns) })
  force(expr)
}
fml <- event ~ x1 + x2 | z1 + z2
rule <- function(f) sprintf("%d%s", f$quad$H, if (f$quad$adaptive) "a" else "")
cat(sprintf("%-6s %-5s %-8s %-9s %-9s %-9s %-9s %-9s %-9s %-7s %-7s %-7s %s\n", "N", "sigma", "rule", "check", "shift",
            "dSE_max", "dll", "rule_abs", "dSE_abs", "t_new", "t_abs", "t_ref", "truth_SE_max"))
for (N in Ns) for (sg in sigmas) {
  d <- tovald_simulate(m = N / 10, sizes = 10, r = 0, sigma = sg, seed = 21)
  tr <- attr(d, "truth")
  ctl <- tovald.control(workers = w)
  t_new <- el(f <- suppressWarnings(tovald(fml, data = d, time = "obs_time", cluster = "id", control = ctl)))
  t_abs <- el(g <- absolute_only(suppressWarnings(tovald(fml, data = d, time = "obs_time", cluster = "id",
                                                         control = ctl))))
  h0 <- if (isTRUE(f$model$basis_spec$intercept)) "free" else "zero"
  # the same penalised model (the baseline's form and lambda of the default fit)
  t_ref <- el(ref <- suppressWarnings(tovald(fml, data = d, time = "obs_time", cluster = "id", nodes = 100,
                                             adaptive = TRUE, lambda = f$model$lambda,
                                             control = tovald.control(workers = w, hazard0 = h0))))
  se <- sqrt(diag(vcov(ref)))
  k <- names(se)[is.finite(se) & se > 0]
  dse <- function(x) max(abs(coef(x)[k] - coef(ref)[k]) / se[k])
  kt <- c(paste0("cure:", names(tr$cure)), paste0("hazard:", names(tr$hazard)))
  cat(sprintf("%-6g %-5g %-8s %-9.2g %-9.2g %-9.2g %-9.2g %-9s %-9.2g %-7.1f %-7.1f %-7.1f %.2f\n", N, sg, rule(f),
              f$quad_check, f$quad_shift, dse(f), f$loglik - ref$loglik, rule(g), dse(g), t_new, t_abs, t_ref,
              max(abs(coef(ref)[kt] - c(tr$cure, tr$hazard)) / se[kt])))
}
cat(sprintf("load %s\n", readLines("/proc/loadavg")))
