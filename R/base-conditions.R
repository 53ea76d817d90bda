# Numerical failures of a fit, told apart from other errors. A start, a
# profile point or a bootstrap replicate may fail because the numbers broke
# down there (a log-likelihood that is not finite, a matrix that cannot be
# solved or factored): such a failure drops that start or replicate. Any
# other error (a package that cannot be loaded, a bad argument, a bug) is
# no failure of the start and is raised again with its own message.

# An error of class "tovald_numeric_failure" with message `msg`.
numeric_failure <- function(msg)
  structure(class = c("tovald_numeric_failure", "error", "condition"),
            list(message = msg, call = NULL))

# Messages of base R's numerical errors: singular or not positive definite
# matrices (solve, chol, LAPACK), non-finite values passed on to them or to
# an `if`.
NUMERIC_ERROR_PATTERN <- paste(c("singular", "not positive", "leading minor", "Lapack", "LAPACK",
                                 "non-finite", "NA/NaN/Inf", "infinite or missing",
                                 "missing value where TRUE/FALSE needed"), collapse = "|")

# TRUE when condition `e` is a numerical failure.
is_numeric_failure <- function(e)
  inherits(e, "tovald_numeric_failure") || grepl(NUMERIC_ERROR_PATTERN, conditionMessage(e))

# The value of expr, or `otherwise` when it fails numerically; other
# errors pass.
unless_numeric <- function(expr, otherwise = NULL)
  tryCatch(expr, error = function(e) if (is_numeric_failure(e)) otherwise else stop(e))
