# Main job: fit the bundled example data set, print the summary and save a
# figure of the fit as a PNG (tovald-demo.png in the working directory, which
# git ignores; TOVALD_DEMO_PNG names another file: `make figure` writes the
# README's man/figures/tovald-demo.png): the fit against the data (nonparametric estimate of
# the event-time distribution with the fitted marginal curve) and the
# population survival of two covariate patterns with their cure plateaus.
suppressPackageStartupMessages(library(TOVALD))
t0 <- proc.time()[["elapsed"]]
fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
              time = "obs_time", cluster = "id", r = 0)
print(summary(fit))
png_file <- Sys.getenv("TOVALD_DEMO_PNG", "tovald-demo.png")
dir.create(dirname(png_file), showWarnings = FALSE, recursive = TRUE)
# two patterns that differ in the cluster covariate z2, other covariates at 0
patterns <- data.frame(x1 = 0, x2 = 0, z1 = 0, z2 = c(0, 1),
                       row.names = c("cluster with z2 = 0", "cluster with z2 = 1"))
grDevices::png(png_file, width = 1500, height = 560, res = 130)
graphics::par(mfrow = c(1, 3), mar = c(4.2, 4.2, 2.8, 1))
plot(fit, which = "marginal")
plot(fit, which = "marginal", by = "z2")
plot(fit, which = "survival", newdata = patterns)
invisible(grDevices::dev.off())
cat(sprintf("\nplot saved to %s; fit, summary and plot took %.1f s\n", png_file,
            proc.time()[["elapsed"]] - t0))
