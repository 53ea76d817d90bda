# Main job: fit the bundled example data set, print the summary and save the
# plot (baseline survival with pointwise bands, population survival) as a PNG.
suppressPackageStartupMessages(library(TOVALD))
t0 <- proc.time()[["elapsed"]]
fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
              time = "obs_time", cluster = "id", r = 0)
print(summary(fit))
png_file <- Sys.getenv("TOVALD_DEMO_PNG", "tovald-demo.png")
grDevices::png(png_file, width = 1000, height = 480)
plot(fit, which = c("baseline", "population"),
     newdata = data.frame(x1 = 0, x2 = c(0, 1), z1 = 0, z2 = 0))
invisible(grDevices::dev.off())
cat(sprintf("\nplot saved to %s; fit and summary took %.1f s\n", png_file,
            proc.time()[["elapsed"]] - t0))
