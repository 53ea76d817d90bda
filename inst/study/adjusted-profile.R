# The profile interval with the log-determinant adjustment for the nuisance
# parameters against the plain profile (the default of confint()), on the
# data sets of the run 'intervals' of study.R (not a test). The adjusted
# profile of parameter k is
#   l_a(v) = l_p(v) - 1/2 log det j_nn(v),
# l_p the profile (penalised) log-likelihood and j_nn the observed
# information of the other parameters at the profile's maximiser for
# parameter k held at v (the adjustment of Cox and Reid; the parameters'
# scale only shifts it by a constant). Its bounds are where the root of
# twice its drop from the estimate reaches the normal quantile.
# From the package root with TOVALD installed:
#   Rscript inst/study/adjusted-profile.R                 fits (one .rds per replication)
#   APROF_SUMMARY=1 Rscript inst/study/adjusted-profile.R the table of what is done
#   APROF_DESIGNS=small-r1,small-r0  APROF_REPS=100  APROF_FROM=1  APROF_CORES=10
#   APROF_OUT=adjusted-profile
source("inst/study/side-setup.R")
designs <- strsplit(env("APROF_DESIGNS", "small-r1,small-r0"), ",")[[1]]
reps <- as.integer(env("APROF_REPS", "100"))
from <- as.integer(env("APROF_FROM", "1"))
out_dir <- env("APROF_OUT", "adjusted-profile")
ns <- asNamespace("TOVALD")
kinds <- c(wald = "Wald", profile = "profile (default)", adjusted = "adjusted profile")

# Half the log-determinant of the information of the parameters other than
# k at (user-scale) theta, on the user's scale.
half_logdet <- function(fit, pm, s, eng, theta, k) {
  ts <- drop(pm$Ti %*% theta)
  quad <- ns$place_quad(eng, ts, pm$mod, fit$r, fit$quad$H, fit$quad$adaptive)
  I <- ns$eval_fit(s, ts, quad, 2L)$info
  Iu <- crossprod(pm$Ti, I %*% pm$Ti)
  d <- determinant((Iu[-k, -k] + t(Iu[-k, -k])) / 2, logarithm = TRUE)
  if (d$sign > 0) 0.5 * as.numeric(d$modulus) else NA_real_
}

adjusted_bounds <- function(fit, k, z = qnorm(0.975)) {
  pm <- ns$standardised_model(fit)
  ctl <- ns$no_se_settings(ns$task_settings(ns$optim_settings(ns$fit_control(fit), workers = 1L)))
  eng <- ns$engine_open(pm$mod, 1L)
  on.exit(ns$engine_close(eng))
  s <- ns$optim_state(pm$mod, fit$r, engine = eng)
  th0 <- unname(fit$coefficients)
  a0 <- half_logdet(fit, pm, s, eng, th0, k)
  ev <- function(v, start) {
    p <- ns$best_profile_point(fit, pm, k, v, list(start, th0), ctl)
    if (is.finite(p$loglik)) p$loglik <- p$loglik - half_logdet(fit, pm, s, eng, p$theta, k) + a0
    if (!is.finite(p$loglik)) p$loglik <- NA_real_
    p
  }
  se <- ns$fit_se(fit)[k]
  vapply(c(-1, 1), function(dir) as.numeric(ns$search_bound(ev, th0[k], se, z, dir, fit$loglik, th0)), 0)
}

one <- function(rep, name) side_replication(out_dir, name, rep, function(fit, t0) {
  res <- list()
  res$wald <- confint(fit, k, method = "Wald")
  t0 <- proc.time()[["elapsed"]]
  res$profile <- tryCatch(suppressMessages(confint(fit, k)), error = function(e) NULL)
  t1 <- proc.time()[["elapsed"]]
  ix <- match(k, names(coef(fit)))
  res$adjusted <- tryCatch(t(vapply(ix, function(j) adjusted_bounds(fit, j), c(0, 0))),
                           error = function(e) NULL)
  if (!is.null(res$adjusted)) dimnames(res$adjusted) <- dimnames(res$profile)
  res$time <- c(profile = t1 - t0, adjusted = proc.time()[["elapsed"]] - t1)
  res
})

summarise <- function() {
  for (name in designs) {
    cv <- design_tables(out_dir, name, kinds)
    if (is.null(cv)) next
    res <- cv$res
    # where the truth lies when the adjusted interval misses
    above <- rowSums(vapply(res, function(x) truth > x$adjusted[k, 2], logical(length(k))), na.rm = TRUE)
    below <- rowSums(vapply(res, function(x) truth < x$adjusted[k, 1], logical(length(k))), na.rm = TRUE)
    tm <- do.call(rbind, lapply(res, `[[`, "time"))
    design_heading(name, cv, kinds, sprintf("profile %.1f s, adjusted profile %.1f s", median(tm[, 1]), median(tm[, 2])))
    tab <- cbind(parameter = k, truth = sprintf("%.2f", truth), cv$cell,
                 "adjusted: truth above, below" = sprintf("%d, %d", above, below))
    colnames(tab)[2 + seq_along(kinds)] <- kinds
    cat(paste0("| ", apply(rbind(colnames(tab), "---", tab), 1, paste, collapse = " | "), " |"), sep = "\n")
  }
}

if (env("APROF_SUMMARY", "") == "1") {
  summarise()
} else {
  run_replications(one, out_dir, designs, from, from + reps - 1L, as.integer(env("APROF_CORES", "10")))
}
