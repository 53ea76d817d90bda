# The full fit: time of the main job (make demo's script) and of a fit at
# m = 1000 clusters of 10 subjects, side by side with lme4::glmer on the same
# data without a cure part (cloglog binomial with a Weibull baseline,
# log(obs_time) as covariate, 20 adaptive quadrature nodes).
#   TOVALD_BENCH=fit make bench
suppressPackageStartupMessages(library(TOVALD))
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }

demo_png <- tempfile(fileext = ".png")
t_demo <- el(system2(file.path(R.home("bin"), "Rscript"), "inst/scripts/demo.R",
                     env = paste0("TOVALD_DEMO_PNG=", demo_png), stdout = FALSE))
cat(sprintf("make demo (script, package installed): %.1f s\n", t_demo))

d <- tovald_simulate(m = 1000, sizes = 10, r = 0, sigma = 0.7, seed = 11)
cat(sprintf("workload: %d clusters, %d subjects, %d events\n", 1000, nrow(d), sum(d$event)))
fit <- NULL
# one fit with standard errors at a given smoothing weight, from the default
# start (what the engine does once), and the default call (lambda chosen
# inside the fit, starts screened on a subsample and the maximum they reach
# refitted)
t_fit <- el(fit <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", r = 0,
                          lambda = 1, control = tovald.control(multistart = FALSE)))
cat(sprintf("tovald one fit (cure on covariates, lambda = 1, %d nodes, %d spline terms): %.2f s  [fit %.2f s; iterations %s; max |score| %.1e; quadrature check %.1e]\n",
            fit$nodes, fit$K, t_fit, fit$time[["fit"]], paste(names(fit$iterations), fit$iterations, collapse = " "),
            max(abs(fit$score)), fit$quad_check))
t_def <- el(fd <- tovald(event ~ x1 + x2 | z1 + z2, data = d, time = "obs_time", cluster = "id", r = 0))
cat(sprintf("tovald default call (lambda chosen, multistart): %.2f s  [lambda %.4g after %d steps; %d starts, %d maxima refitted; iterations %s; max |score| %.1e; quadrature check %.1e]\n",
            t_def, fd$lambda, nrow(fd$smoothing) - 1L, nrow(fd$starts), length(unique(stats::na.omit(fd$starts$maximum))),
            paste(names(fd$iterations), fd$iterations, collapse = " "), max(abs(fd$score)), fd$quad_check))
if (requireNamespace("lme4", quietly = TRUE)) {
  g <- NULL
  t_glmer <- el(g <- lme4::glmer(event ~ x1 + x2 + z1 + z2 + log(obs_time) + (1 | id), data = d,
                                 family = stats::binomial("cloglog"), nAGQ = 20))
  cat(sprintf("lme4::glmer(cloglog, nAGQ = 20), no cure part: %.2f s\n", t_glmer))
  cat(sprintf("ratio tovald one fit / glmer: %.2f; default call / glmer: %.2f\n", t_fit / t_glmer, t_def / t_glmer))
} else cat("lme4 not installed: glmer comparison skipped\n")
