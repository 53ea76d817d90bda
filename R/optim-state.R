# The optimiser's state: what a run of the optimiser starts from, made once
# by its caller and passed explicitly. A run (fit_one(), fit_r(),
# refine_quad(), the refits of the starts and of r) takes a state and
# returns a new one; no run edits the settings of the state it was given,
# and a run that needs other settings makes them with one of the
# constructors below.
#
# Fields:
#   mod           the model (R/model-build.R): designs, basis, penalty
#                 matrix, parameter layout. The optimiser does not change it;
#                 its `lambda` is only the default of the state's, which the
#                 runs use.
#   r             the transformation parameter (a grid of values in the
#                 state given to with_chosen_lambda() and fit_over_r()).
#   rule          the quadrature rule, list(nodes, adaptive): `adaptive`
#                 TRUE or FALSE, or NULL for the common table refined by
#                 richer rules until the quadrature check passes (fit_r()).
#                 In a state returned by a run, the rule the run ended with.
#   settings      the optimiser's settings (optim_settings()).
#                 (rule and settings may be NULL in a state that only
#                 evaluates, eval_fit(), at the rule it is given.)
#   theta         the current values (optimiser scale); NULL for the
#                 default start (start_values()).
#   fixed         NULL, or a logical vector over the parameters: those held
#                 at their values in theta.
#   lambda        the smoothing weight of the baseline, and choose_lambda:
#   choose_lambda whether runs from this state choose it from the data.
#   smoothing     the table of the lambda steps that chose lambda
#                 (smoothing_table()), NULL while it is given or not chosen.
#   near          NULL, or a list of points: a run that comes within 0.1 of
#                 one of them (in every parameter) stops there, flagged in
#                 $merged.
#   engine        the handle of the compiled kernel on mod (engine_open());
#                 NULL where the run opens its own.
# A state returned by a run adds what the run found at theta, the fields
# of RESULT_FIELDS (below); no other field can be set on a state.
optim_state <- function(mod, r, rule = NULL, settings = NULL, theta = NULL, fixed = NULL, lambda = mod$lambda,
                        choose_lambda = FALSE, smoothing = NULL, near = NULL, engine = NULL) {
  if (!is.null(settings) && !inherits(settings, "optim_settings"))
    stop("internal: 'settings' must come from optim_settings()", call. = FALSE)
  if (!is.null(rule) && (!is.list(rule) || !identical(names(rule), c("nodes", "adaptive"))))
    stop("internal: 'rule' must be list(nodes, adaptive)", call. = FALSE)
  if (!is.null(fixed) && (is.null(theta) || length(fixed) != mod$ix$npar))
    stop("internal: 'fixed' needs theta and one flag per parameter", call. = FALSE)
  structure(list(mod = mod, r = r, rule = rule, settings = settings, theta = theta, fixed = fixed,
                 lambda = lambda, choose_lambda = choose_lambda, smoothing = smoothing, near = near,
                 engine = engine),
            class = "optim_state")
}

# The fields a state is made of (the arguments of optim_state()).
STATE_FIELDS <- names(formals(optim_state))

# A new state from `s` with the fields named in `...` given new values (a
# NULL value clears the field); the result of the run that made `s`, if
# any, is left behind.
next_state <- function(s, ...) {
  v <- list(...)
  if (!all(names(v) %in% STATE_FIELDS))
    stop("internal: not a field of the optimiser's state: ", paste(setdiff(names(v), STATE_FIELDS), collapse = ", "),
         call. = FALSE)
  a <- unclass(s)[STATE_FIELDS]
  names(a) <- STATE_FIELDS
  a[names(v)] <- v
  do.call(optim_state, a)
}

# The model at the state's smoothing weight, for the code that computes
# the penalty of the fit (the fit object).
state_model <- function(s) utils::modifyList(s$mod, list(lambda = s$lambda))

# The rule of a state: `nodes` nodes, adaptive or not (NULL: refined).
quad_rule <- function(nodes, adaptive) list(nodes = nodes, adaptive = adaptive)

# ---- settings
# The optimiser's settings, taken from a control list (tovald.control()):
# tol, gtol (convergence: change of the penalised log-likelihood and
# largest score), maxit, em.maxit (iterations in all, of them EM-gradient
# steps first), trace, se (the information at the estimates), multistart,
# nstart (the starts of fit_starts()), workers (a number of threads or a
# cluster object), label (the start a fit runs from, for the trace), check
# (FALSE for the fits of a search whose result is only compared: fit_r()
# then forms neither the quadrature check nor the score and information at
# the end) and warm (TRUE for a fit from estimates near its maximum:
# fit_r() runs no coarse pass first) and decrement (TRUE for the fits of
# the search over r: fit_one() also ends a Newton step whose point leaves
# a gain below tol by the information the step carried, see
# newton_decrement(), sparing the evaluation that would show it).
optim_settings <- function(control, workers = control$workers) {
  structure(list(tol = control$tol, gtol = control$gtol, maxit = control$maxit, em.maxit = control$em.maxit,
                 trace = isTRUE(control$trace), se = isTRUE(control$se), multistart = isTRUE(control$multistart),
                 nstart = control$nstart, workers = if (is.null(workers)) 1L else workers, label = "",
                 check = TRUE, warm = FALSE, decrement = FALSE),
            class = "optim_settings")
}

# The settings `s` with the values in `...` in place of its own (a new
# object; `s` is not changed). The constructors below name why.
derive_settings <- function(s, ...) {
  v <- list(...)
  stopifnot(inherits(s, "optim_settings"), all(names(v) %in% names(s)))
  s[names(v)] <- v
  s
}

# For fits run inside a task (a start, a profile point, a replicate): no trace.
task_settings <- function(s) derive_settings(s, trace = FALSE)

# For fits whose information is not wanted (profiles, refits of the
# maxima other than the best).
no_se_settings <- function(s) derive_settings(s, se = FALSE)

# For the fits of the search over r (compared, not reported): neither the
# quadrature check nor the information at the end, no trace; the fit kept
# is fitted again with the full settings.
search_settings <- function(s) derive_settings(task_settings(s), check = FALSE, se = FALSE)

# For fits from estimates near their maximum (the neighbouring r of a
# search, the refit of the fit it keeps): Newton steps at once, no coarse
# pass.
warm_settings <- function(s) derive_settings(refit_settings(s), warm = TRUE)

# For refits from estimates: Newton steps at once.
refit_settings <- function(s) derive_settings(s, em.maxit = 0L)

# A refit with a richer rule starts next to a maximum and takes a few steps
# (at most about 20 in our studies); one still running after REFIT_MAXIT has
# no maximum near its start (refine_quad()).
REFIT_MAXIT <- 50L

# For the refits of refine_quad() with richer rules: Newton steps at once,
# at most REFIT_MAXIT iterations.
refine_settings <- function(s) derive_settings(refit_settings(s), maxit = min(s$maxit, REFIT_MAXIT))

# For the cheap screening fits of the starts: a loose tolerance, no trace.
screen_settings <- function(s) derive_settings(task_settings(s), tol = 1e-4, gtol = 1e-2)

# For the coarse pass of fit_r() (COARSE_NODES nodes): at most the tolerance
# 1e-4 and 1e-2 of the score, no trace.
coarse_settings <- function(s) derive_settings(s, tol = max(s$tol, 1e-4), gtol = max(s$gtol, 1e-2), trace = FALSE)

# For the fit to every tenth block of a large data set (`blocks` blocks):
# a tolerance that grows with their number, no test of the score, no trace.
subsample_settings <- function(s, blocks) derive_settings(s, tol = max(s$tol, 1e-3 * blocks / 10), gtol = Inf, trace = FALSE)

# The result a run leaves beside the state's fields, a fixed set:
#   loglik        the penalised marginal log-likelihood at theta
#   converged     whether the convergence criterion held
#   iterations    the steps by kind (EM, quasi_Newton, Newton)
#   history       the penalised log-likelihood after each step
#   quad          the rule placed at theta (R/engine-quad.R)
#   score_max     the largest score element of the free parameters
#   lambda_steps  the steps of lambda taken in the run (NULL for none)
#   merged        the point of s$near the run stopped at, or NA
#   last          the last evaluation (score, information) at theta
#   time          seconds the run took
#   quad_check    from fit_r(): how much the log-likelihood moves at a
#                 richer rule
#   quad_shift    from fit_r(): how far the estimates move towards the
#                 richer rule's maximum, in standard errors (quad_check())
#   score, score_clusters, info   from fit_r(): the score, the clusters'
#                 scores and the observed information at theta
#   score_cross   from fit_r() on data on shards: the cross-product of the
#                 clusters' scores, formed by the nodes
#   refit_failed  from refine_quad(): the rule whose refit failed
#   warnings      the warnings a run collected for its caller
#   start, starts from fit_starts(): the start kept and the table of all
RESULT_FIELDS <- c("loglik", "converged", "iterations", "history", "quad", "score_max", "lambda_steps", "merged",
                   "last", "time", "quad_check", "quad_shift", "score", "score_clusters", "score_cross", "info", "refit_failed", "warnings",
                   "start", "starts")

# State `s` with the result of a run (a named list of RESULT_FIELDS)
# beside its fields.
run_result <- function(s, res) {
  s[names(res)] <- res
  s
}

# A state takes only its own fields and those of a result: a run cannot add
# a field no caller knows of.
check_state_fields <- function(nm) {
  bad <- setdiff(nm, c(STATE_FIELDS, RESULT_FIELDS))
  if (length(bad))
    stop("internal: not a field of the optimiser's state or of a run's result: ", paste(bad, collapse = ", "),
         call. = FALSE)
}
#' @export
`$<-.optim_state` <- function(x, name, value) {
  check_state_fields(name)
  x <- unclass(x); x[[name]] <- value
  structure(x, class = "optim_state")
}
#' @export
`[[<-.optim_state` <- function(x, i, value) {
  if (is.character(i)) check_state_fields(i)
  x <- unclass(x); x[[i]] <- value
  structure(x, class = "optim_state")
}
#' @export
`[<-.optim_state` <- function(x, i, value) {
  if (is.character(i)) check_state_fields(i)
  x <- unclass(x); x[i] <- value
  structure(x, class = "optim_state")
}

# State `f` returned by a run that opened its own engine, without the
# handle (closed by then).
closed <- function(f) {
  f["engine"] <- list(NULL)
  f
}
