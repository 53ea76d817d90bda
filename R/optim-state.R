# The optimiser's state: what a run of the optimiser starts from, made once
# by its caller and passed explicitly, and what a run found, its result.
# A run (fit_one(), fit_r(), refine_quad(), fit_starts(), the refits of the
# starts, of the grid of r, of the profiles, the quick fit of the other
# baseline form ...) takes a state and returns the pair
#   optim_run(state, result):
#     $state   the state at the run's end (optim_state(): the fields below
#              and no others; theta the estimates, rule the rule it ended
#              with, lambda the weight it chose or was given);
#     $result  what the run found there (optim_result(): a fixed set of
#              fields, RESULT_FIELDS, below).
# No run edits the settings of the state it was given, and a run that
# needs other settings makes them with one of the constructors below;
# neither part of a pair is changed in place (next_state(),
# amend_result()).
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
#                 the result's `merged`.
#   engine        the handle of the compiled kernel on mod (engine_open());
#                 NULL where the run opens its own.
# No other field can be set on a state.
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

# Stops unless every name in `nm` is one of `fields`, those of `what`.
check_fields <- function(nm, fields, what) {
  if (!all(nm %in% fields))
    stop(sprintf("internal: not a field of %s: %s", what, paste(setdiff(nm, fields), collapse = ", ")), call. = FALSE)
}

# A new state from `s` with the fields named in `...` given new values (a
# NULL value clears the field).
next_state <- function(s, ...) {
  v <- list(...)
  check_fields(names(v), STATE_FIELDS, "the optimiser's state")
  a <- unclass(s)[STATE_FIELDS]
  names(a) <- STATE_FIELDS
  a[names(v)] <- v
  do.call(optim_state, a)
}

# A state carrying the converged run `f` at its own estimates (s$theta, at
# f's r): the fit a later step would otherwise make again from there
# (own_fit()). Attributes do not pass through next_state().
with_own_fit <- function(s, f) {
  if (isTRUE(f$result$converged) && identical(f$state$theta, s$theta)) attr(s, "own_fit") <- f
  s
}

# The run state `s` carries for its estimates at r (with_own_fit()), or
# NULL.
own_fit <- function(s, r = s$r) {
  f <- attr(s, "own_fit", exact = TRUE)
  if (!is.null(f) && identical(f$state$r, r) && identical(f$state$theta, s$theta)) f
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

# For the fit to every tenth block of a large data set (`blocks` blocks,
# their log-likelihood counted `scale` times, standing_model()): a
# tolerance that grows with their number, no test of the score, no trace.
subsample_settings <- function(s, blocks, scale = 1)
  derive_settings(s, tol = scale * max(s$tol, 1e-3 * blocks / 10), gtol = Inf, trace = FALSE)

# ---- the result of a run
# What a run found at the estimates of the state it returns, a value of
# fixed fields made by optim_result() alone (the arguments are the fields;
# a changed result is a new one, next_result()):
#   loglik        the penalised marginal log-likelihood at theta
#   converged     whether the convergence criterion held
#   iterations    the steps by kind (EM, quasi_Newton, Newton)
#   history       the penalised log-likelihood at the start and after each
#                 step
#   quad          the rule placed at theta (R/engine-quad.R)
#   score_max     the largest score element of the free parameters (NA:
#                 not known)
#   lambda_steps  the steps of lambda taken in the run (NULL for none)
#   merged        the point of s$near the run stopped at, or NA
#   last          the last evaluation (score, information) at theta; NULL
#                 once fit_r() has taken from it what it keeps
#   time          seconds the run took (NA: not timed)
#   quad_check    from fit_r(): how much the log-likelihood moves at a
#                 richer rule (NULL: not formed; NA for the fits of a
#                 search, which form none)
#   quad_shift    from fit_r(): how far the estimates move towards the
#                 richer rule's maximum, in standard errors (quad_check();
#                 Inf without a positive definite information; NULL and NA
#                 as for quad_check)
#   score, score_clusters, info   from fit_r(): the score, the clusters'
#                 scores and the observed information at theta (NULL: not
#                 formed)
#   score_cross   from fit_r() on data on shards: the cross-product of the
#                 clusters' scores, formed by the nodes (NULL otherwise)
#   refit_failed  from refine_quad(): the rule whose refit failed (NULL
#                 for none)
#   warnings      the warnings a run collected for its caller (NULL: none
#                 kept, given already or not collected)
#   start, starts from fit_starts(): the name of the start kept and the
#                 table of all (NULL for none)
optim_result <- function(loglik, converged, iterations, history, quad, score_max = NA_real_, lambda_steps = NULL,
                         merged = NA_integer_, last = NULL, time = NA_real_, quad_check = NULL, quad_shift = NULL,
                         score = NULL, score_clusters = NULL, score_cross = NULL, info = NULL, refit_failed = NULL,
                         warnings = NULL, start = NULL, starts = NULL) {
  # (the fields read as the elements of one list)
  v <- mget(RESULT_FIELDS)
  num1 <- function(x) is.numeric(x) && length(x) == 1L
  null_or <- function(x, test) is.null(x) || test(x)
  ok <- c(loglik = num1(v$loglik), converged = is.logical(v$converged) && length(v$converged) == 1L && !is.na(v$converged),
          iterations = is.numeric(v$iterations) && identical(names(v$iterations), c("EM", "quasi_Newton", "Newton")),
          history = is.numeric(v$history), quad = is.list(v$quad), score_max = num1(v$score_max),
          lambda_steps = null_or(v$lambda_steps, is.data.frame),
          merged = length(v$merged) == 1L && (is.na(v$merged) || is.numeric(v$merged)),
          last = null_or(v$last, is.list), time = num1(v$time), quad_check = null_or(v$quad_check, num1),
          quad_shift = null_or(v$quad_shift, num1),
          score = null_or(v$score, is.numeric), score_clusters = null_or(v$score_clusters, is.matrix),
          score_cross = null_or(v$score_cross, is.matrix), info = null_or(v$info, is.matrix),
          refit_failed = null_or(v$refit_failed, function(x) is.character(x) && length(x) == 1L),
          warnings = null_or(v$warnings, is.character),
          start = null_or(v$start, function(x) is.character(x) && length(x) == 1L),
          starts = null_or(v$starts, is.data.frame))
  if (!all(ok))
    stop("internal: not a valid field of a run's result: ", paste(names(ok)[!ok], collapse = ", "), call. = FALSE)
  structure(v, class = "optim_result")
}

# The fields of a result (the arguments of optim_result()).
RESULT_FIELDS <- names(formals(optim_result))

# A new result from `res` with the fields named in `...` given new values
# (a NULL value clears the field), checked as optim_result() checks them.
next_result <- function(res, ...) {
  v <- list(...)
  check_fields(names(v), RESULT_FIELDS, "a run's result")
  a <- unclass(res)
  a[names(v)] <- v
  do.call(optim_result, a)
}

# A result is never changed in place: no field, known or not, is set on
# it (a changed result is made by next_result()).
#' @export
`$<-.optim_result` <- function(x, name, value)
  stop("internal: a run's result is made by optim_result() (a changed one by next_result()), not changed in place",
       call. = FALSE)
#' @export
`[[<-.optim_result` <- function(x, i, value) `$<-.optim_result`(x, i, value)
#' @export
`[<-.optim_result` <- function(x, i, value) `$<-.optim_result`(x, i, value)

# ---- what a run returns
# A run returns the state at its end and its result side by side, the pair
# optim_run(state, result): run$state (an optim_state, its fields only)
# and run$result (an optim_result). Neither part is changed in place: a
# run with another result or state is a new pair (amend_result(),
# next_state()).
optim_run <- function(state, result) {
  if (!inherits(state, "optim_state") || !inherits(result, "optim_result"))
    stop("internal: a run is the pair of an optim_state and an optim_result", call. = FALSE)
  structure(list(state = state, result = result), class = "optim_run")
}
#' @export
`$<-.optim_run` <- function(x, name, value)
  stop("internal: a run is made by optim_run() (a changed result by amend_result()), not changed in place", call. = FALSE)
#' @export
`[[<-.optim_run` <- function(x, i, value) `$<-.optim_run`(x, i, value)
#' @export
`[<-.optim_run` <- function(x, i, value) `$<-.optim_run`(x, i, value)

# Run `f` with the fields of its result named in `...` given new values
# (next_result()).
amend_result <- function(f, ...) optim_run(f$state, next_result(f$result, ...))

# The state of a run holds only its own fields (STATE_FIELDS): what a run
# found goes into its result.
check_state_fields <- function(nm) check_fields(nm, STATE_FIELDS, "the optimiser's state")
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

# Run `f` whose state had its own engine opened by the run, without the
# handle (closed by then).
closed <- function(f) optim_run(next_state(f$state, engine = NULL), f$result)
