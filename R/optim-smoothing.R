# The smoothing weight chosen around whole fits: for a grid of r, once at
# its middle (the weight itself is chosen by the steps of R/optim-lambda.R).

# The state with lambda to be chosen from the data (from LAMBDA_START):
# for one r, inside the fit (s$choose_lambda); for a grid of r (s$r), by a
# fit at its middle, from the default start (a fit of the search, without
# quadrature check and final information), the rest of the grid then at
# that lambda, its steps kept in $smoothing and its estimates in $theta
# (where the search over r starts).
with_chosen_lambda <- function(s) {
  s <- next_state(s, lambda = LAMBDA_START, choose_lambda = TRUE)
  r <- sort(unique(s$r))
  if (length(r) == 1L) return(s)
  f <- quiet_fit(fit_r(next_state(s, r = r[ceiling(length(r) / 2)], settings = search_settings(s$settings))))
  if (is.null(f)) return(next_state(s, choose_lambda = FALSE))
  out <- next_state(s, lambda = f$state$lambda, choose_lambda = FALSE, smoothing = smoothing_table(f$result$lambda_steps),
                    theta = if (all(is.finite(f$state$theta))) f$state$theta)
  # (on large data the fit itself, the search's fit at the middle of the
  # grid where it converged: search_r())
  if (s$mod$N > SCREEN_N) with_own_fit(out, f) else out
}

# The run `f` of a fit from state `s`, its state at the lambda it chose:
# lambda no longer to be chosen, the steps that chose it in $smoothing
# (unchanged when `s` had lambda given or chosen before the fit).
lambda_of_fit <- function(s, f) {
  if (!isTRUE(s$choose_lambda)) return(f)
  optim_run(next_state(f$state, choose_lambda = FALSE, smoothing = smoothing_table(f$result$lambda_steps)), f$result)
}
