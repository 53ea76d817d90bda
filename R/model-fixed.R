# Parameters held at given values (tovald(fixed =)): their names, their
# values on the optimiser's scale, and the model's record of them.

# The parameters of `fixed` (a named numeric vector, user's names and scale)
# checked against the model `mod` (built from the unstandardised data) and
# the centring of the covariates `scaling`. A coefficient of a covariate,
# log(sigma) and r-free parameters map to the optimiser's scale by a factor
# (the covariate's scale); the cure intercept and the log spline
# coefficients take up the centring of the covariates, so where one of them
# is held the covariates of its part are scaled but not centred (the fit is
# the same, only the optimiser's parameters differ). Returns the scaling,
# the values on the optimiser's scale (`std`) and on the user's (`user`).
held_params <- function(fixed, mod, scaling) {
  if (is.null(fixed) || !length(fixed)) return(list(scaling = scaling, std = NULL, user = NULL))
  nm <- param_names(mod)
  if (!is.numeric(fixed) || is.null(names(fixed)) || any(!nzchar(names(fixed))) || anyNA(fixed) ||
      any(!is.finite(fixed)) || anyDuplicated(names(fixed)))
    stop("'fixed' must be a named numeric vector of finite values, e.g. fixed = c(\"hazard:x1\" = 0)", call. = FALSE)
  bad <- setdiff(names(fixed), nm)
  if (length(bad))
    stop(sprintf("'fixed': %s %s not a parameter of the model; the parameters are %s", paste0("'", bad, "'", collapse = ", "),
                 if (length(bad) > 1L) "are" else "is", paste0("'", nm, "'", collapse = ", ")), call. = FALSE)
  if (length(fixed) >= length(nm))
    stop("'fixed': at least one parameter must be left free", call. = FALSE)
  ix <- mod$ix
  at <- match(names(fixed), nm)
  if (any(at %in% ix$alpha[1L])) scaling$cure_centre[] <- 0
  if (any(at %in% ix$gamma)) scaling$centre[] <- 0
  Tm <- standardise_map(scaling, mod)
  std <- fixed / diag(Tm)[at]
  list(scaling = scaling, std = std, user = fixed)
}

# The parameters held in the fit's model on the user's scale (`umod`), as
# values on the optimiser's scale of map Tm (theta = Tm theta~), for a
# model `mod` of the optimiser's scale.
held_like <- function(mod, umod, Tm) {
  if (!any(umod$held)) return(hold_params(mod, NULL))
  h <- umod$held
  hold_params(mod, stats::setNames(umod$held_value[h] / diag(Tm)[h], param_names(umod)[h]))
}

# Model `mod` with the parameters named in `values` held at them
# (`held`, one flag per parameter, and `held_value`, 0 where free).
hold_params <- function(mod, values) {
  np <- mod$ix$npar
  mod$held <- rep(FALSE, np)
  mod$held_value <- numeric(np)
  if (!length(values)) return(mod)
  at <- match(names(values), param_names(mod))
  mod$held[at] <- TRUE
  mod$held_value[at] <- unname(values)
  mod
}
