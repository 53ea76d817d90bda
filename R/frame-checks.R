# What the data can estimate, checked before the fit: events, clusters,
# parameters against subjects.

# (a number of subjects with frequency weights need not be whole)
n_of <- function(n, what) {
  num <- if (n == round(n)) formatC(n, format = "d", big.mark = "") else format(signif(n, 6))
  sprintf("%s %s%s", num, what, if (n == 1) "" else "s")
}

# Events and clusters: the model needs both outcomes and several clusters
# (m, the number of clusters).
check_outcomes <- function(event, id, nocure = FALSE, m = length(unique(id)))
  check_outcome_counts(length(event), sum(event), m, nocure)

# The same from the numbers of subjects N, events ne and clusters m.
check_outcome_counts <- function(N, ne, m, nocure = FALSE) {
  if (ne == 0)
    stop(sprintf("no events among the %s: the cure probability and the hazard cannot be estimated (the estimates would be the prior's)",
                 n_of(N, "subject")), call. = FALSE)
  if (ne == N && !nocure)
    stop(sprintf("every subject had the event (%d of %d): the cure probability is at its boundary 0 and cannot be estimated; these data call for a model without a cure fraction (cure = \"none\")",
                 ne, N), call. = FALSE)
  if (m == 1L)
    stop("the data have only 1 cluster: the random-effect sd (sigma) cannot be estimated; at least 2 clusters are needed",
         call. = FALSE)
  invisible(NULL)
}

# Events, clusters and subjects against the parameters. `npar` counts all
# parameters, `nreg` the regression parameters and sigma.
check_counts <- function(event, id, npar, nreg, weight = NULL, m = length(unique(id))) {
  if (is.null(weight)) return(check_count_numbers(as.double(length(event)), round(sum(event)), m, npar, nreg))
  check_count_numbers(round(sum(weight * rep(1, length(event)))), round(sum(weight * event)), m, npar, nreg)
}

# The same from the numbers of subjects N, events ne and clusters m.
check_count_numbers <- function(N, ne, m, npar, nreg) {
  todo <- "use fewer covariates, fewer knots (tovald.control(nknots =)) or cure = \"intercept\""
  if (N <= npar)
    stop(sprintf("%s cannot determine %d parameters; %s", n_of(N, "subject"), npar, todo), call. = FALSE)
  if (min(ne, N - ne) < nreg)
    warning(sprintf("tovald: only %s %s for %d regression parameters: the estimates lean on the Cauchy prior and their standard errors are unreliable; %s",
                    if (ne <= N - ne) n_of(ne, "event") else n_of(N - ne, "subject"),
                    if (ne <= N - ne) sprintf("among %d subjects", N) else sprintf("of %d without the event", N),
                    nreg, todo), call. = FALSE)
  else if (m < 5L)
    warning(sprintf("tovald: only %s: the random-effect sd (sigma) rests on them and its standard error is unreliable",
                    n_of(m, "cluster")), call. = FALSE)
  invisible(NULL)
}
