# Predicted cluster effects: the posterior of each cluster's random effect
# at the estimates.

#' @importFrom nlme ranef
#' @seealso [ranef.tovald()] and [tovald-tidy], the methods of these
#'   generics for fits of [tovald()].
#' @export
nlme::ranef

#' Predicted random effects of the clusters
#'
#' The posterior mean and standard deviation of every cluster's random
#' effect given its data, at the estimated parameters (empirical Bayes, as
#' `ranef(condVar = TRUE)` of lme4): which clusters have more or fewer
#' events than their covariates predict, and how sure that is.
#'
#' The posterior of the standardised
#' effect `u_j` is proportional to the cluster's likelihood at `u_j` times
#' the standard normal density; it is integrated numerically on a fine grid
#' around the cluster's posterior mode (trapezoidal rule in log space, at
#' least 401 points over the mode plus and minus 12 posterior sds and the
#' range -8.5 to 8.5 of the prior), which also covers the long flat shoulder
#' that the posterior of a cure model can have towards large effects.
#'
#' @param object a `tovald` fit.
#' @param scale `"linear"` (default): the effect `sigma * u_j` on the scale
#'   of the hazard part's linear predictor (a log hazard ratio for
#'   \code{r = 0}); `"standardised"`: `u_j` itself, prior N(0, 1).
#' @param ... unused.
#' @return A data frame of class `ranef.tovald`, one row per cluster (row
#'   names the cluster identifiers, in the order of their first appearance
#'   in the data) with columns `cluster`, `n` (number of subjects; with
#'   frequency weights or counts, the sum of the rows' weights),
#'   `mean`, `sd` (posterior mean and standard deviation) and `mode`
#'   (posterior mode), and attributes `postVar` (the posterior variances, as
#'   `condVar` in lme4), `scale` and `sigma`. `plot()` draws it with
#'   [plot_ranef()].
#' @inherit tovald references
#' @seealso [plot_ranef()]
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' re <- ranef(fit)
#' head(re)
#' # shrinkage: the posterior means vary less than the random effect itself
#' c(sd_of_means = sd(re$mean), sigma = attr(re, "sigma"))
#' @export
ranef.tovald <- function(object, scale = c("linear", "standardised"), ...) {
  scale <- match.arg(scale)
  mod <- object$model
  th <- unname(object$coefficients)
  post <- cluster_posterior(object)
  sg <- exp(th[mod$ix$logsigma])
  k <- if (scale == "linear") sg else 1
  # subjects of each cluster (the sum of its rows' frequency weights)
  n <- if (is.null(mod$weight)) as.integer(mod$nvec) else as.numeric(rowsum(mod$weight, mod$cid, reorder = TRUE))
  out <- data.frame(cluster = mod$cluster_levels, n = n, mean = k * post$mean,
                    sd = k * post$sd, mode = k * post$mode, row.names = as.character(mod$cluster_levels))
  structure(out, postVar = (k * post$sd)^2, scale = scale, sigma = sg,
            class = c("ranef.tovald", "data.frame"))
}

# Posterior mean, sd and mode of every cluster's standardised effect
# (effect_posterior()).
cluster_posterior <- function(object) {
  post <- effect_posterior(object)
  p <- post$at()
  mu <- rowSums(p$weights * p$nodes)
  v <- pmax(rowSums(p$weights * (p$nodes - mu)^2), 0)
  list(mean = unname(mu), sd = unname(sqrt(v)), mode = unname(post$quad$mu))
}
