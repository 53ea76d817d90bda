# The accessors of mixed models, as lme4 provides them: fixef(), VarCorr(),
# sigma(), and simulate() of new events from the fitted model. VarCorr() is
# nlme's generic (the one lme4 exports too), re-exported and documented
# with the methods below (on the page of re-exports its place in the list
# would depend on the locale).

#' @importFrom nlme fixef
#' @export
nlme::fixef


#' Fixed effects, random-effect scale and simulated events of a tovald fit
#'
#' The accessors users of lme4 reach for. `fixef()` gives the regression
#' coefficients of both parts (`cure:` and `hazard:`; `NA` for aliased
#' columns), without `log(sigma)` and the spline coefficients of the
#' baseline, which [coef()] includes. `VarCorr()` gives the random effect
#' of the clusters, its variance and standard deviation, printed as lme4
#' prints it. `sigma()` gives that standard deviation, the one scale
#' parameter of the model (in lme4, `sigma()` is the residual standard
#' deviation, 1 for a binomial `glmer()`; the model here has none, so its
#' `sigma` is that of the random effect, as in [summary.tovald()] and
#' [glance()][tovald-tidy]).
#'
#' `simulate()` draws new events from the fitted model as the parametric
#' bootstrap ([tovald_boot()] with `type = "parametric"`) does: for each
#' simulation a new random effect for every cluster from its fitted normal
#' distribution and, for every subject of the fit at its own observation
#' time and covariates, the event with probability `(1 - pi) (1 - S(t | u))`
#' at the estimates. As [simulate()] of [lm()] it returns a data frame with
#' one column per simulation (`sim_1`, `sim_2`, ...) and one row per
#' subject of the fit, in the order of its data, with the random-number
#' state in attribute `"seed"`; `seed` leaves the session's state as it was.
#' A column put in place of the response and refitted is one replicate of
#' the parametric bootstrap.
#'
#' @param object,x a `tovald` fit (or, for `print()`, the result of
#'   `VarCorr()`).
#' @param nsim number of simulations.
#' @param seed `NULL` or a seed for [set.seed()].
#' @param sigma unused (the argument of nlme's generic).
#' @param digits significant digits.
#' @param ... unused.
#' @return `fixef()`: a named vector. `VarCorr()`: an object of class
#'   `VarCorr.tovald`, a data frame with columns `grp`, `var1`, `var2`,
#'   `vcov` and `sdcor` as `as.data.frame()` of lme4's. `sigma()`: a
#'   number. `simulate()`: a data frame of 0/1 events.
#' @seealso [ranef.tovald()] for the predicted effects of the clusters;
#'   [tovald_simulate()] for new data sets from the model;
#'   [tovald-methods].
#' @examples
#' fit <- tovald(event ~ x1 | z1, data = tovald_example, time = "obs_time", cluster = "id")
#' fixef(fit)
#' VarCorr(fit)
#' sigma(fit)
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' colMeans(sims)
#' @name tovald-mixed
#' @aliases VarCorr
#' @importFrom stats sigma simulate
#' @importFrom nlme VarCorr
#' @rawNamespace export(VarCorr)
NULL

#' @rdname tovald-mixed
#' @export
fixef.tovald <- function(object, ...) {
  cf <- expand_coef(object)
  b <- name_blocks(names(cf))
  cf[c(b$cure, b$hazard)]
}

#' @rdname tovald-mixed
#' @export
sigma.tovald <- function(object, ...) unname(exp(object$coefficients[["log(sigma)"]]))

#' @rdname tovald-mixed
#' @export
VarCorr.tovald <- function(x, sigma = 1, ...) {
  sg <- sigma.tovald(x)
  structure(data.frame(grp = x$cluster_name, var1 = "(Intercept)", var2 = NA_character_,
                       vcov = sg^2, sdcor = sg, stringsAsFactors = FALSE),
            class = c("VarCorr.tovald", "data.frame"))
}

#' @rdname tovald-mixed
#' @export
print.VarCorr.tovald <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  tab <- data.frame(Groups = x$grp, Name = x$var1, Variance = format(x$vcov, digits = digits),
                    Std.Dev. = format(x$sdcor, digits = digits), check.names = FALSE)
  print.data.frame(tab, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' @rdname tovald-mixed
#' @export
simulate.tovald <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 || nsim != round(nsim))
    stop("simulate(): 'nsim' must be a whole number >= 1", call. = FALSE)
  # the random-number state, as simulate() of lm keeps it
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  draws <- event_draws(object, as.integer(nsim))
  back <- order(object$model$ord)
  out <- as.data.frame(lapply(draws, function(d) d$delta[back]))
  names(out) <- paste0("sim_", seq_len(nsim))
  rownames(out) <- rownames(object$model$frame)
  attr(out, "seed") <- state
  out
}
