# Is the bias of log sigma with clusters of 2-8 the estimator's, or the
# baseline's? (Not a test; run from the package root with TOVALD
# installed: Rscript inst/study/bias-own-baseline.R.) For each replication
# of small-r1 (the simulator of study.R, Lambda0(t) = 0.5 t^1.2), the
# defaults are fitted; then OWN_B data sets are made from the model with
# the fit's own spline baseline (one the model holds exactly) and the true
# regression coefficients and log sigma, at the same subjects, times and
# covariates, and refitted (from the truth, at the fit's knots and
# lambda). The bias over these refits is the estimator's with a baseline
# it can represent.
#   OWN_REPS=100  OWN_B=20  OWN_CORES=14  OWN_OUT=bias-own-baseline.rds
suppressPackageStartupMessages({ library(TOVALD); library(parallel) })
src <- readLines("inst/study/study.R")
env <- function(nm, def) Sys.getenv(nm, def)
env_int <- function(nm) NULL
eval(parse(text = src[grep("^truth <-", src):(grep("^# The maximum reached", src) - 1L)]))
ns <- asNamespace("TOVALD")
reps <- as.integer(env("OWN_REPS", "100"))
nb <- as.integer(env("OWN_B", "20"))

# Event indicators drawn from model `mod` (optimiser scale) at `th`.
draw_events <- function(mod, th, r) {
  ix <- mod$ix
  W <- cbind(mod$X, mod$Zs)
  eta_c <- drop(ns$cure_design(mod) %*% th[ix$alpha])
  H <- drop(mod$B %*% exp(th[ix$gamma])) * exp(drop(W %*% th[c(ix$betax, ix$betaz)]))
  b <- exp(th[ix$logsigma]) * rnorm(mod$m)
  S <- ns$surv_susceptible(H * exp(b[mod$cid]), r)
  as.numeric(runif(mod$N) >= ns$cure_prob(eta_c) & runif(mod$N) > S)
}

one <- function(rep) {
  d <- simulate(design_list[["small-r1"]], 10000L + rep)
  fit <- suppressWarnings(tovald(event ~ x1 + x2 | z1, data = d, r = 1, time = "obs_time", cluster = "id"))
  mod <- ns$optimiser_model(fit)
  cf <- coef(fit)
  cf[names(truth)] <- truth
  th <- ns$optimiser_theta(fit, cf)
  set.seed(rep)
  t(vapply(seq_len(nb), function(b) {
    mb <- mod
    mb$delta <- draw_events(mod, th, fit$r)
    s <- ns$optim_state(mb, fit$r, ns$fit_rule(fit),
                        ns$task_settings(ns$optim_settings(fit$control)), theta = th)
    f <- tryCatch(suppressWarnings(ns$fit_r(s)), error = function(e) NULL)
    if (isTRUE(f$result$converged)) ns$user_theta(fit, f$state$theta)[seq_along(truth)] else rep(NA_real_, length(truth))
  }, numeric(length(truth))))
}
res <- mclapply(seq_len(reps), one, mc.cores = as.integer(env("OWN_CORES", "14")), mc.preschedule = FALSE)
est <- do.call(rbind, res[vapply(res, is.matrix, NA)])
colnames(est) <- names(truth)
saveRDS(est, env("OWN_OUT", "bias-own-baseline.rds"))
ok <- stats::complete.cases(est)
k <- c("log(sigma)", "hazard:x1", "hazard:x2", "hazard:z1")
# Monte Carlo SE from the replications' means (the refits of one share
# its subjects and baseline)
rm <- do.call(rbind, lapply(res[vapply(res, is.matrix, NA)], function(x) colMeans(x[, seq_along(truth), drop = FALSE], na.rm = TRUE)))
colnames(rm) <- names(truth)
cat(sprintf("%d refits (%d failed) of %d replications\n", sum(ok), sum(!ok), reps))
cat(sprintf("%s: bias %.3f (MC SE %.3f)\n", k, colMeans(rm[, k]) - truth[k], apply(rm[, k], 2, sd) / sqrt(nrow(rm))),
    sep = "")
