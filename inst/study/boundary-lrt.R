# The likelihood-ratio test of a cure fraction against the model without
# one (cure = "none") under the null: data without cured subjects, the
# statistic of anova(fit_none, fit_intercept) and its p-value from the
# 50:50 mixture of chi2_0 and chi2_1 (and of the cure model with a cure
# covariate, cure = ~ x1, whose p-value is from the mixture of chi2_1 and
# chi2_2, an approximation). Not a test; from the package root
# with TOVALD installed:
#   Rscript inst/study/boundary-lrt.R [replications] [cores]
# Design: 100 clusters of 5, x1 ~ N(0, 1), sigma 0.8, Lambda0(t) =
# 0.2 t^1.3, observation times uniform on (0.2, 5), no one cured; both fits
# at lambda = 1, with and without the Cauchy terms.
suppressPackageStartupMessages(library(TOVALD))
args <- as.integer(commandArgs(TRUE))
R <- if (length(args) >= 1L) args[1] else 200L
cores <- if (length(args) >= 2L) args[2] else 4L
options(TOVALD.progress = FALSE)
one <- function(b, cauchy, cure1 = "intercept") {
  set.seed(1000 + b)
  m <- 100; n <- 5; id <- rep(seq_len(m), each = n); N <- m * n
  d <- data.frame(id = id, x1 = rnorm(N), obs_time = runif(N, 0.2, 5))
  u <- rnorm(m, 0, 0.8)[id]
  d$event <- as.numeric(runif(N) < 1 - exp(-0.2 * d$obs_time^1.3 * exp(0.5 * d$x1 + u)))
  ctl <- tovald.control(multistart = FALSE)
  fit <- function(cure) suppressWarnings(suppressMessages(
    tovald(event ~ x1, d, time = obs_time, cluster = id, cure = cure, lambda = 1, cauchy = cauchy, control = ctl)))
  f0 <- fit("none"); f1 <- fit(cure1)
  a <- suppressWarnings(anova(f0, f1))
  c(lr = a$Chisq[2], p = a[["Pr(>Chisq)"]][2], pi = plogis(coef(f1)[["cure:(Intercept)"]]))
}
t0 <- proc.time()[["elapsed"]]
runs <- list("cauchy = TRUE" = list(TRUE, "intercept"), "cauchy = FALSE" = list(FALSE, "intercept"),
             "cure = ~ x1, cauchy = TRUE" = list(TRUE, ~ x1))
res <- lapply(runs, function(a)
  do.call(rbind, parallel::mclapply(seq_len(R), one, cauchy = a[[1]], cure1 = a[[2]], mc.cores = cores)))
for (nm in names(res)) {
  x <- res[[nm]]
  cat(sprintf("%s: %d replications; LR <= 1e-4: %.2f; rejections at 0.05: %.3f (mixture), %.3f (chi2 of Df); at 0.10: %.3f (mixture); median cure probability of the cure fit %.3g\n",
              nm, nrow(x), mean(x[, "lr"] <= 1e-4), mean(x[, "p"] < 0.05),
              mean(pchisq(pmax(x[, "lr"], 0), if (grepl("x1", nm)) 2 else 1, lower.tail = FALSE) < 0.05), mean(x[, "p"] < 0.10),
              median(x[, "pi"])))
}
cat(sprintf("%.0f s on %d cores\n", proc.time()[["elapsed"]] - t0, cores))
