# Which interval to recommend, from the fit's own diagnostics (not a test).
# From the package root with TOVALD installed:
#   Rscript inst/study/recommend.R                 fits (one .rds per replication)
#   REC_SUMMARY=1 Rscript inst/study/recommend.R   the tables of what is done
# Every replication: the data and fit of study.R's design (same seeds, so the
# same data sets and fits as its run 'intervals'), the Wald and profile
# intervals, the cluster bootstrap (same seed as there, so the same
# replicates) with its percentile intervals, and what the fit says of
# itself: the maxima its starts reached (how many, how far below the best),
# the correlations of the cure and hazard coefficients of each covariate,
# sigma and the fitted cure fraction, and the advice of
# interval_advice() (summary()$advice). The summary reports the coverage of
# the profile and of the bootstrap in the fits the advice sends to each, and
# that of the recommended interval over all fits (and of an alternative:
# the profile for the cluster covariate's coefficients in every fit).
# The design r-grid (data at r = 0.5, r chosen over seq(0, 2, 0.25)) runs
# the bootstrap with r chosen again in every replicate, as confint() does.
#   REC_DESIGNS=small-r1,small-r0  REC_REPS=100  REC_FROM=1  REC_BOOT=199
#   REC_CORES=6  REC_OUT=recommend (one file per replication)  REC_SEARCH_R (below)
#   REC_PROFILE=1  REC_KEEP_FIT=1  REC_PROFILE_FROM (summary_replications())
source("inst/study/side-setup.R")
designs <- strsplit(env("REC_DESIGNS", "small-r1,small-r0"), ",")[[1]]
reps <- as.integer(env("REC_REPS", "100"))
nboot <- as.integer(env("REC_BOOT", "199"))
out_dir <- env("REC_OUT", "recommend")
ns <- asNamespace("TOVALD")
# REC_SEARCH_R=0: with r estimated, the bootstrap holds r at its estimate
# (1: chooses it again in every replicate; unset: tovald_boot()'s default)
search_r <- if (nzchar(env("REC_SEARCH_R", ""))) env("REC_SEARCH_R", "") == "1"

# What the fit says of itself, for the advice and for other candidates.
fit_features <- function(fit) {
  st <- fit$starts
  ok <- st[which(st$converged %in% TRUE & is.finite(st$logLik)), , drop = FALSE]
  gap <- fit$loglik - ok$logLik
  V <- vcov(fit)
  w <- c("x1", "x2", "z1")
  rho <- vapply(w, function(v) {
    i <- c(paste0("cure:", v), paste0("hazard:", v))
    if (anyNA(diag(V)[i])) NA_real_ else stats::cov2cor(V[i, i])[1, 2]
  }, 0)
  cf <- coef(fit)
  list(nmax = 1L + length(unique(round(gap[gap > 1e-3], 3))), gaps = sort(gap[gap > 1e-3]),
       nstart = nrow(st), nconv = nrow(ok), rho = rho, sigma = exp(cf[["log(sigma)"]]),
       cure = mean(predict(fit, type = "cure")),
       advice = tryCatch(ns$interval_advice(fit), error = function(e) NULL))
}

one <- function(rep, name) side_replication(out_dir, name, rep, function(fit, t0) {
  res <- list(wald = confint(fit, k, method = "Wald"), feat = fit_features(fit))
  # REC_PROFILE=0: no profile intervals (a bootstrap beside a run that has them)
  if (env("REC_PROFILE", "1") == "1")
    res$profile <- tryCatch(suppressMessages(confint(fit, k)), error = function(e) NULL)
  t1 <- proc.time()[["elapsed"]]
  b <- tryCatch(suppressWarnings(tovald_boot(fit, R = nboot, seed = rep, progress = FALSE, search.r = search_r)),
                error = function(e) NULL)
  if (!is.null(b)) {
    res$percentile <- confint(fit, k, method = "boot", boot = b)
    res$t <- b$t[, k]
  }
  # the fit itself, for other candidate diagnostics
  if (env("REC_KEEP_FIT", "1") == "1") res$fit <- fit
  res$time <- c(fit_profile = t1 - t0, boot = proc.time()[["elapsed"]] - t1)
  res
})

hit <- function(ci) ci[k, 1] <= truth & truth <= ci[k, 2]

# The replications of design `name` the summary reads: those of every
# folder of REC_OUT (comma-separated, pooled) that have both intervals; with
# REC_PROFILE_FROM (a folder), the profile intervals and fits of the same
# replications from there (for a run made with REC_PROFILE=0 REC_KEEP_FIT=0).
summary_replications <- function(name) {
  files <- unlist(lapply(strsplit(out_dir, ",")[[1]], list.files, pattern = sprintf("^%s-[0-9]+[.]rds$", name),
                         full.names = TRUE))
  from <- env("REC_PROFILE_FROM", "")
  res <- lapply(files, function(f) {
    x <- readRDS(f)
    g <- file.path(from, basename(f))
    if (nzchar(from) && isTRUE(x$ok) && file.exists(g)) x[c("profile", "fit")] <- readRDS(g)[c("profile", "fit")]
    x
  })
  Filter(function(x) isTRUE(x$ok) && !is.null(x$profile) && !is.null(x$percentile), res)
}

# Coverage of the profile and the bootstrap in the fits the advice sends
# to each, and of the recommended interval over all of them; beside it an
# alternative, the advice with the profile for the coefficients of the
# cluster covariate (cure:z1, hazard:z1) where it says the bootstrap.
summarise <- function() {
  zl <- c("cure:z1", "hazard:z1")
  for (name in designs) {
    res <- summary_replications(name)
    if (!length(res)) next
    # the advice of the installed package, from the stored fit where there is one
    boot <- vapply(res, function(x) {
      adv <- if (!is.null(x$fit)) ns$interval_advice(x$fit) else x$feat$advice
      identical(adv$method, "boot")
    }, NA)
    cov <- function(w, sel) if (any(sel)) rowMeans(vapply(res[sel], function(x) hit(x[[w]]), logical(length(k)))) else rep(NA, length(k))
    rec <- function(z) rowMeans(vapply(seq_along(res), function(i) {
      ci <- res[[i]][[if (boot[i]) "percentile" else "profile"]]
      ci[z, ] <- res[[i]]$profile[z, ]
      hit(ci)
    }, logical(length(k))))
    rs <- vapply(res, function(x) if (is.null(x$fit)) NA_real_ else x$fit$r, 0)
    cat(sprintf("\n### %s: %d replications, the advice sends %d to the bootstrap%s\n\n", name, length(res), sum(boot),
                if (length(unique(rs[is.finite(rs)])) > 1L) sprintf("; chosen r: mean %.2f, %.0f%% at 0", mean(rs), 100 * mean(rs == 0)) else ""))
    cat("| parameter | profile, advice profile | profile, advice boot | bootstrap, advice profile | bootstrap, advice boot | profile, all | bootstrap, all | recommended | advice, z1 on the profile |\n")
    cat("|---|---|---|---|---|---|---|---|---|\n")
    tab <- cbind(cov("profile", !boot), cov("profile", boot), cov("percentile", !boot), cov("percentile", boot),
                 cov("profile", rep(TRUE, length(res))), cov("percentile", rep(TRUE, length(res))),
                 rec(character(0)), rec(zl))
    for (j in seq_along(k)) cat(sprintf("| %s | %s |\n", k[j], paste(sprintf("%.3f", tab[j, ]), collapse = " | ")))
    others(res, boot)
  }
}

# Other intervals from the same replicates, in the fits the advice sends to
# the bootstrap: basic (the percentile interval reflected about the
# estimate), normal with the replicates' SD and with their IQR / 1.349,
# and the median width of the percentile interval over the spread of the
# estimates (their 2.5-97.5% range over all fits) beside the profile's.
others <- function(res, boot) {
  if (!any(boot)) return(invisible())
  z <- stats::qnorm(0.975)
  ci <- function(x) {
    tt <- x$t[stats::complete.cases(x$t), k, drop = FALSE]
    q <- apply(tt, 2, stats::quantile, c(0.025, 0.975), type = 6)
    e <- x$est[k]
    list(basic = cbind(2 * e - q[2, ], 2 * e - q[1, ]),
         sd = cbind(e - z * apply(tt, 2, sd), e + z * apply(tt, 2, sd)),
         iqr = cbind(e - z * apply(tt, 2, ns$boot_se), e + z * apply(tt, 2, ns$boot_se)))
  }
  cis <- lapply(res[boot], ci)
  cv <- sapply(c("basic", "sd", "iqr"), function(w)
    rowMeans(vapply(cis, function(c) c[[w]][, 1] <= truth & truth <= c[[w]][, 2], logical(length(k)))))
  est <- do.call(rbind, lapply(res, function(x) x$est[k]))
  spread <- apply(est, 2, function(v) diff(stats::quantile(v, c(0.025, 0.975))))
  wid <- function(w) apply(vapply(res, function(x) x[[w]][k, 2] - x[[w]][k, 1], numeric(length(k))), 1, median)
  cat(sprintf("\nOther intervals from the same replicates (the %d fits sent to the bootstrap), and median widths over all fits / the 2.5-97.5%% range of the estimates:\n\n", sum(boot)))
  cat("| parameter | basic | normal, SD | normal, IQR/1.349 | width: percentile | width: profile |\n|---|---|---|---|---|---|\n")
  tab <- cbind(cv, wid("percentile") / spread, wid("profile") / spread)
  for (j in seq_along(k)) cat(sprintf("| %s | %s |\n", k[j], paste(sprintf("%.3f", tab[j, ]), collapse = " | ")))
}

if (env("REC_SUMMARY", "0") == "1") summarise() else {
  run_replications(one, out_dir, designs, as.integer(env("REC_FROM", "1")), reps,
                   as.integer(env("REC_CORES", "6")))
  summarise()
}
