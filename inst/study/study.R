# Simulation study (not a test). Data come from a simulator written here,
# independent of tovald_simulate(): cluster effect sigma * u, u ~ N(0, 1);
# cure probability plogis(a0 + a1 x1 + a2 x2 + a3 z1); a susceptible's
# survival (1 + r H)^(-1/r) (r > 0) or exp(-H) (r = 0), H = Lambda0(t)
# exp(b1 x1 + b2 x2 + b3 z1 + sigma u), Lambda0(t) = 0.5 t^1.2; x1, z1 ~
# N(0, 1), x2 ~ Bernoulli(0.5); observation times uniform on (0.1, 4).
# Truth: cure (-0.5, 0.5, -0.5, 0.4), hazard (0.5, -0.5, -0.4),
# log sigma -0.36.
#
# Every replication is fitted with tovald()'s defaults (starts that cover
# the modes, knots from the number of events, lambda chosen by the Laplace
# marginal likelihood). Reported per parameter: bias, empirical SD, mean SE
# and the coverage of 95% Wald, profile-likelihood and cluster-bootstrap
# (percentile) intervals; per design: the share of fits at a lower maximum
# than the one reached from the truth (a fit from the true regression
# coefficients and log sigma, the spline coefficients of the fit).
#
# Designs (TOVALD_STUDY_DESIGNS, comma-separated), with their default
# numbers of replications (Wald intervals; profile and bootstrap intervals
# on the first replications only, they cost 10 and 50 times a fit):
#   small-r1   300 clusters of 2-8, r = 1                 500 (profile 200, bootstrap 100)
#   small-r0   300 clusters of 2-8, r = 0                 300 (profile 100)
#   large-r0   60 clusters of 30-50, r = 0                100 (profile 60)
#   r-grid     300 clusters of 2-8 made at r = 0.5,       100 (profile 60)
#              fitted over r = seq(0, 2, 0.25)
#   many-r1    1200 clusters of 2-8, r = 1 (how the bias   80
#              of small-r1 falls with the number of clusters)
#
# Runs (TOVALD_STUDY_RUN):
#   main       the designs above with Wald, profile (the default confint()) and
#              percentile/basic bootstrap intervals (results.md)
#   intervals  the calibration of the intervals (results-intervals.md):
#              small-r0 and small-r1, 200 replications (profile on all, the
#              bootstrap on 100: percentile, basic, studentised, and BCa with
#              TOVALD_STUDY_BCA=1, which costs m jackknife fits more); r-grid,
#              100 replications, profile intervals maximised over r (the
#              default) beside those that hold r at its estimate. Reported per
#              interval: coverage and median width, bounds that are NA or
#              infinite, and the bootstrap SD against the spread of the
#              estimates, with what the replicates did (share of distinct
#              clusters, replicates whose best maximum came from another one).
#
# Settings (environment variables):
#   TOVALD_STUDY_REPS          replications of every design (default: as above)
#   TOVALD_STUDY_PROFILE_REPS  profile intervals on the first this many
#   TOVALD_STUDY_BOOT_REPS     bootstrap intervals on the first this many
#   TOVALD_STUDY_FROM=1        first replication (a run can be continued)
#   TOVALD_STUDY_CORES=4       replications run in parallel
#   TOVALD_STUDY_BOOT=199      bootstrap replicates per fit
#   TOVALD_STUDY_DESIGNS=small-r1,small-r0,large-r0,r-grid,many-r1
#   TOVALD_STUDY_OUT=inst/study  where results.md and results.rds go
#   TOVALD_STUDY_RUN=main       or intervals (above)
#   TOVALD_STUDY_BCA=0          1: BCa intervals too in the run intervals
# The targets (fewer than 0.5% of fits at a lower maximum, |bias| of log
# sigma and of the hazard coefficients below 0.02, coverage 0.93-0.97) need
# hundreds of replications: the coverage of one parameter over 500
# replications has a standard error of 0.01, over 100 of 0.022.
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) { v <- Sys.getenv(nm, ""); if (nzchar(v)) as.integer(v) }
cores <- as.integer(env("TOVALD_STUDY_CORES", "4"))
from_rep <- as.integer(env("TOVALD_STUDY_FROM", "1"))
nboot <- as.integer(env("TOVALD_STUDY_BOOT", "199"))
run <- env("TOVALD_STUDY_RUN", "main")
if (!run %in% c("main", "intervals")) stop("TOVALD_STUDY_RUN must be main or intervals")
designs <- strsplit(env("TOVALD_STUDY_DESIGNS", if (run == "main") "small-r1,small-r0,large-r0,r-grid,many-r1"
                        else "small-r0,small-r1,r-grid"), ",")[[1]]
out_dir <- env("TOVALD_STUDY_OUT", "inst/study")
out_name <- if (run == "main") "results" else "results-intervals"
boot_types <- c("percentile", "basic", if (run == "intervals") "student",
                if (run == "intervals" && env("TOVALD_STUDY_BCA", "0") == "1") "bca")

truth <- c("cure:(Intercept)" = -0.5, "cure:x1" = 0.5, "cure:x2" = -0.5, "cure:z1" = 0.4,
           "hazard:x1" = 0.5, "hazard:x2" = -0.5, "hazard:z1" = -0.4, "log(sigma)" = -0.36)

design_list <- list(
  "small-r1" = list(m = 300, sizes = 2:8, r = 1, fit_r = 1, reps = 500, profile = 200, boot = 100),
  "small-r0" = list(m = 300, sizes = 2:8, r = 0, fit_r = 0, reps = 300, profile = 100, boot = 0),
  "large-r0" = list(m = 60, sizes = 30:50, r = 0, fit_r = 0, reps = 100, profile = 60, boot = 0),
  "r-grid" = list(m = 300, sizes = 2:8, r = 0.5, fit_r = seq(0, 2, 0.25), reps = 100, profile = 60, boot = 0),
  "many-r1" = list(m = 1200, sizes = 2:8, r = 1, fit_r = 1, reps = 80, profile = 0, boot = 0))
# (the side studies read the lines from `truth` on without defining `run`)
if (identical(get0("run"), "intervals")) {
  design_list[["small-r0"]][c("reps", "profile", "boot")] <- list(200, 200, 100)
  design_list[["small-r1"]][c("reps", "profile", "boot")] <- list(200, 200, 100)
  design_list[["r-grid"]][c("reps", "profile", "boot")] <- list(100, 100, 0)
}
for (nm in names(design_list)) {
  ds <- design_list[[nm]]
  ds$reps <- if (is.null(env_int("TOVALD_STUDY_REPS"))) ds$reps else env_int("TOVALD_STUDY_REPS")
  ds$profile <- min(ds$reps, if (is.null(env_int("TOVALD_STUDY_PROFILE_REPS"))) ds$profile else env_int("TOVALD_STUDY_PROFILE_REPS"))
  ds$boot <- min(ds$reps, if (is.null(env_int("TOVALD_STUDY_BOOT_REPS"))) ds$boot else env_int("TOVALD_STUDY_BOOT_REPS"))
  design_list[[nm]] <- ds
}

simulate <- function(ds, seed) {
  set.seed(seed)
  n <- ds$sizes[sample.int(length(ds$sizes), ds$m, replace = TRUE)]
  id <- rep(seq_len(ds$m), n)
  N <- length(id)
  x1 <- rnorm(N); x2 <- rbinom(N, 1, 0.5); z1 <- rnorm(ds$m)[id]
  u <- rnorm(ds$m)[id]
  a <- truth[1:4]; b <- truth[5:7]; sigma <- exp(truth[[8]])
  cured <- runif(N) < plogis(a[1] + a[2] * x1 + a[3] * x2 + a[4] * z1)
  tt <- runif(N, 0.1, if (is.null(ds$tmax)) 4 else ds$tmax)
  H <- 0.5 * tt^(if (is.null(ds$shape)) 1.2 else ds$shape) * exp(b[1] * x1 + b[2] * x2 + b[3] * z1 + sigma * u)
  S <- if (ds$r > 0) (1 + ds$r * H)^(-1 / ds$r) else exp(-H)
  data.frame(id = id, obs_time = tt, event = as.integer(!cured & runif(N) > S), x1 = x1, x2 = x2, z1 = z1)
}

# For the side scripts (boot-profile.R, adjusted-profile.R), which write
# one .rds per replication to out_dir: the fit of replication `rep` of
# design `name` (NULL when it fails), the run of one(rep, name) over the
# replications from:to of the designs, the replications written so far that
# have a fit, and their tables.
design_fit <- function(name, rep) {
  ds <- design_list[[name]]
  d <- simulate(ds, 10000L * match(name, names(design_list)) + rep)
  tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = ds$fit_r, time = "obs_time",
                                   cluster = "id")), error = function(e) NULL)
}

run_replications <- function(one, out_dir, designs, from, to, cores) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  # the designs alternate, so that a run stopped early has some of each
  jobs <- expand.grid(name = designs, rep = seq(from, to), stringsAsFactors = FALSE)
  invisible(mclapply(seq_len(nrow(jobs)), function(i) one(jobs$rep[i], jobs$name[i]),
                     mc.cores = cores, mc.preschedule = FALSE))
}

done_replications <- function(out_dir, name) {
  files <- list.files(out_dir, sprintf("^%s-[0-9]+[.]rds$", name), full.names = TRUE)
  Filter(function(x) isTRUE(x$ok), lapply(files, readRDS))
}

# The heading of a design's table, with the NA or infinite bounds and the
# median times (`times`, text) of its replications.
design_heading <- function(name, cv, kinds, times) {
  cat(sprintf("\n### %s: %d replications (%s)\n\n", name, length(cv$res),
              paste(sprintf("%s %d", kinds, cv$n), collapse = ", ")))
  cat(sprintf("NA or infinite bounds: %s. Median time per replication: %s.\n\n",
              paste(sprintf("%s %d", kinds, cv$bad), collapse = ", "), times))
}

# Those replications of design `name` with their tables (coverage_cells()),
# NULL when there are none yet.
design_tables <- function(out_dir, name, kinds) {
  res <- done_replications(out_dir, name)
  if (length(res)) c(list(res = res), coverage_cells(res, kinds))
}

# The tables of replications `res` (lists holding a two-column interval
# matrix under each name of `kinds`, rows named by the parameters): cells
# "coverage (median width)" by parameter and kind, the number of replications with each kind
# and the number of NA or infinite bounds.
coverage_cells <- function(res, kinds) {
  k <- names(truth)
  cell <- sapply(names(kinds), function(w) {
    ok <- Filter(function(x) !is.null(x[[w]]), res)
    hit <- vapply(ok, function(x) x[[w]][k, 1] <= truth & truth <= x[[w]][k, 2], logical(length(k)))
    wid <- vapply(ok, function(x) x[[w]][k, 2] - x[[w]][k, 1], numeric(length(k)))
    sprintf("%.2f (%.2f)", rowMeans(hit, na.rm = TRUE), apply(wid, 1, median, na.rm = TRUE))
  })
  list(cell = cell,
       n = vapply(names(kinds), function(w) sum(vapply(res, function(x) !is.null(x[[w]]), NA)), 0L),
       bad = vapply(names(kinds), function(w) sum(vapply(res, function(x) sum(!is.finite(x[[w]])), 0L)), 0L))
}

# For the side studies (bias-sources.R, bias-scaling.R): the estimates of
# the fits one_fit(i) over the rows of `jobs`, run in parallel, one row
# each beside its job; a fit that failed (one_fit() gave NULL) a row of NA.
run_estimates <- function(jobs, one_fit, cores) {
  na <- rep(NA_real_, length(truth) + 1L)
  est <- mclapply(seq_len(nrow(jobs)), function(i) {
    f <- one_fit(i)
    if (inherits(f, "tovald")) c(unname(coef(f)[names(truth)]), f$r) else na
  }, mc.cores = cores, mc.preschedule = FALSE)
  est <- do.call(rbind, lapply(est, function(x) if (is.numeric(x) && length(x) == length(na)) x else na))
  colnames(est) <- c(names(truth), "r")
  cbind(jobs, est)
}

# The maximum reached from the truth: the fit's model and estimates with
# the regression coefficients and log sigma at their true values.
from_truth <- function(fit) {
  ns <- asNamespace("TOVALD")
  th <- coef(fit)
  th[names(truth)] <- truth
  mod <- ns$optimiser_model(fit)
  s <- ns$optim_state(mod, fit$r, ns$fit_rule(fit),
                      ns$no_se_settings(ns$optim_settings(fit$control)), theta = ns$optimiser_theta(fit, th))
  f <- tryCatch(suppressWarnings(ns$fit_r(s)), error = function(e) NULL)
  if (is.null(f) || !isTRUE(f$result$converged)) NA_real_ else f$result$loglik
}

one <- function(rep, name) {
  ds <- design_list[[name]]
  d <- simulate(ds, 10000L * match(name, names(design_list)) + rep)
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = ds$fit_r, time = "obs_time", cluster = "id")),
                  error = function(e) e)
  if (inherits(fit, "error")) return(list(ok = FALSE, msg = conditionMessage(fit)))
  k <- names(truth)
  res <- list(ok = TRUE, est = coef(fit)[k], se = sqrt(diag(vcov(fit)))[k], r = fit$r, converged = fit$converged,
              ll = fit$loglik, ll_truth = from_truth(fit), K = fit$model$K, lambda = fit$model$lambda,
              wald = confint(fit, k, method = "Wald"))
  if (rep <= ds$profile) {
    res$profile <- tryCatch(suppressMessages(confint(fit, k)), error = function(e) NULL)
    if (run == "intervals" && length(ds$fit_r) > 1)
      res$profile_fixed_r <- tryCatch(suppressMessages(confint(fit, k, condition.r = TRUE)),
                                      error = function(e) NULL)
  }
  if (rep <= ds$boot) {
    b <- tryCatch(suppressWarnings(tovald_boot(fit, R = nboot, seed = rep, progress = FALSE,
                                               jackknife = "bca" %in% boot_types)),
                  error = function(e) NULL)
    if (!is.null(b)) {
      for (ty in boot_types)
        res[[paste0("boot_", ty)]] <- tryCatch(confint(fit, k, method = "boot", boot = b, boot.type = ty),
                                               error = function(e) NULL)
      ok <- stats::complete.cases(b$t)
      res$boot_sd <- apply(b$t[ok, k, drop = FALSE], 2, sd)
      res$boot_iqr <- apply(b$t[ok, k, drop = FALSE], 2, IQR) / (2 * qnorm(0.75))
      res$boot_distinct <- mean(b$distinct) / fit$model$m
      res$boot_other <- mean(b$maximum[ok] > 1L)
      # the replicates themselves, for what makes them spread
      res$boot_raw <- list(t = b$t[, k], se = b$se[, k], distinct = b$distinct, maximum = b$maximum,
                           jack = if (!is.null(b$jack)) b$jack[, k])
    }
  }
  res$time <- proc.time()[["elapsed"]] - t0
  res
}

# Coverage and median width of the intervals `what` over the replications
# that have them, their number, and the number of bounds that are NA or
# infinite.
covers <- function(res, what) {
  ok <- vapply(res, function(x) !is.null(x[[what]]), NA)
  na <- rep(NA_real_, length(truth))
  if (!any(ok)) return(list(cover = na, width = na, n = 0L, bad = 0L))
  hit <- vapply(res[ok], function(x) x[[what]][, 1] <= truth & truth <= x[[what]][, 2], logical(length(truth)))
  width <- vapply(res[ok], function(x) x[[what]][, 2] - x[[what]][, 1], numeric(length(truth)))
  bad <- sum(vapply(res[ok], function(x) sum(!is.finite(x[[what]])), 0L))
  list(cover = rowMeans(hit, na.rm = TRUE), width = apply(width, 1, median, na.rm = TRUE), n = sum(ok), bad = bad)
}

fmt <- function(x, d = 3) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
kinds <- c(wald = "Wald", profile = if (run == "main") "profile" else "profile (default)",
           profile_fixed_r = "profile, r fixed", setNames(paste("bootstrap", boot_types), paste0("boot_", boot_types)))
lines <- c(sprintf("95%% intervals; bootstrap: %d replicates (%s), each refitted from the estimates and from the other maxima the fit's starts reached; cells: coverage (median width).",
                   nboot, paste(boot_types, collapse = ", ")), "")
raw <- list()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
for (name in designs) {
  t0 <- proc.time()[["elapsed"]]
  ds <- design_list[[name]]
  res <- mclapply(seq(from_rep, ds$reps), one, name = name, mc.cores = cores, mc.preschedule = FALSE)
  raw[[name]] <- res
  saveRDS(raw, file.path(out_dir, paste0(out_name, ".rds")))
  good <- res[vapply(res, function(x) isTRUE(x$ok), NA)]
  est <- do.call(rbind, lapply(good, `[[`, "est"))
  se <- do.call(rbind, lapply(good, `[[`, "se"))
  gap <- vapply(good, function(x) x$ll_truth - x$ll, 0)
  lower <- mean(gap > 1e-3, na.rm = TRUE)
  cv <- lapply(names(kinds), function(w) covers(good, w))
  names(cv) <- names(kinds)
  cv <- cv[vapply(cv, `[[`, 0L, "n") > 0]
  emp_sd <- apply(est, 2, sd)
  bsd <- do.call(rbind, lapply(good, `[[`, "boot_sd"))
  biqr <- do.call(rbind, lapply(good, `[[`, "boot_iqr"))
  cols <- c("bias (MC SE)", "median bias", "empirical SD", "mean SE",
            if (!is.null(bsd)) c("mean boot SD / emp. SD", "mean boot IQR/1.349 / emp. SD"),
            unname(kinds[names(cv)]))
  cell <- cbind(sprintf("%s (%s)", fmt(colMeans(est) - truth), fmt(emp_sd / sqrt(nrow(est)))),
                fmt(apply(est, 2, median) - truth), fmt(emp_sd), fmt(colMeans(se, na.rm = TRUE)),
                if (!is.null(bsd)) cbind(fmt(colMeans(bsd, na.rm = TRUE) / emp_sd, 2),
                                         fmt(colMeans(biqr, na.rm = TRUE) / emp_sd, 2)),
                vapply(cv, function(x) sprintf("%s (%s)", fmt(x$cover, 2), fmt(x$width, 2)), character(length(truth))))
  lines <- c(lines, sprintf("### %s: %d clusters of %d-%d, data at r = %g, fitted at r = %s", name, ds$m,
                            min(ds$sizes), max(ds$sizes), ds$r,
                            if (length(ds$fit_r) > 1) "a grid 0, 0.25, ..., 2" else ds$fit_r), "",
             sprintf("%d of %d fits (replications %d-%d); %d converged; fits at a lower maximum than from the truth: %.1f%% (%d of %d); median time per replication %.0f s%s",
                     length(good), length(res), from_rep, ds$reps, sum(vapply(good, `[[`, NA, "converged")), 100 * lower,
                     sum(gap > 1e-3, na.rm = TRUE), sum(is.finite(gap)), median(vapply(good, `[[`, 0, "time")),
                     if (length(ds$fit_r) > 1) sprintf("; chosen r: mean %.2f, SD %.2f",
                                                        mean(vapply(good, `[[`, 0, "r")),
                                                        sd(vapply(good, `[[`, 0, "r"))) else ""),
             sprintf("Replications with each interval: %s; NA or infinite bounds: %s.",
                     paste(sprintf("%s %d", kinds[names(cv)], vapply(cv, `[[`, 0L, "n")), collapse = ", "),
                     paste(sprintf("%s %d", kinds[names(cv)], vapply(cv, `[[`, 0, "bad")), collapse = ", ")),
             if (!is.null(bsd)) sprintf("Bootstrap resamples held %.0f%% of the clusters distinct; %.1f%% of the replicates had their best maximum from another maximum of the fit.",
                                        100 * mean(vapply(good, function(x) c(x$boot_distinct, NA)[1], 0), na.rm = TRUE),
                                        100 * mean(vapply(good, function(x) c(x$boot_other, NA)[1], 0), na.rm = TRUE)),
             "",
             paste0("| parameter | truth | ", paste(cols, collapse = " | "), " |"),
             paste0("|", paste(rep("---", length(cols) + 2L), collapse = "|"), "|"),
             paste0("| ", names(truth), " | ", fmt(truth, 2), " | ", apply(cell, 1, paste, collapse = " | "), " |"), "")
  cat(sprintf("%s: %d of %d fits, wall %.0f s\n", name, length(good), length(res), proc.time()[["elapsed"]] - t0))
  # written after every design, so that a long run keeps what it finished
  writeLines(lines, file.path(out_dir, paste0(out_name, ".md")))
  saveRDS(raw, file.path(out_dir, paste0(out_name, ".rds")))
}
writeLines(lines)
