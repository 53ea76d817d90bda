# Centring and scaling of the covariates for the optimiser.
#
# The fit runs on standardised columns x~ = (x - c) / s of the subject and
# cluster designs: every column except those holding only 0 and 1 (dummies
# of factors, logical and binary covariates, which are left as they are) is
# centred at its mean and scaled by its standard deviation over the
# subjects. The model is the same; only its parameters move, by a linear map
# theta = T theta~:
#   - a coefficient (cure or hazard) is divided by the scale of its column;
#   - the centring of the cure covariates moves into the cure intercept,
#     a0 = a0~ - sum_j a_j~ c_j / s_j;
#   - the centring of the hazard covariates moves into every log spline
#     coefficient, g_k = g_k~ - sum_j b_j~ c_j / s_j, since Lambda0 exp(eta)
#     scales all exp(g_k) together (the difference penalty on g does not see
#     a common shift);
#   - log(sigma) is unchanged.
# Covariance matrices map as T V T', information matrices as
# T^-T I T^-1, score vectors as T^-T s. The Cauchy terms act on the
# standardised coefficients (the ones the optimiser sees).

# Centre and scale of every column of the designs: `centre` and `scale` of
# those of cbind(X, Z), the hazard part's, and `cure_centre` and
# `cure_scale` of those of C, the cure part's (over subjects).
standardise_spec <- function(X, Z, C = NULL, w = NULL, threads = 1L) {
  cs <- column_scales(list(X, Z), w, threads)
  # without a design of its own the cure part has the columns of W
  cc <- if (is.null(C)) cs else column_scales(list(C), w, threads)
  list(centre = cs$centre, scale = cs$scale, cure_centre = cc$centre, cure_scale = cc$scale)
}

# Centre (the mean) and scale (the sd) of each column of the matrices of
# the list M side by side, over the subjects (rows of frequency weights `w`
# counted that many times); 0 and 1 for columns holding only 0 and 1, and
# a scale of 1 for a constant column. Without weights from the moments of
# the kernel (on `threads`); with weights, or where a value is not finite,
# over the columns themselves.
column_scales <- function(M, w = NULL, threads = 1L) {
  mo <- if (is.null(w)) design_moments(M, threads)
  if (is.null(mo) || any(mo$nonfinite > 0L)) {
    M <- do.call(cbind, M)
    binary <- binary_columns(M)
    sdw <- function(x) {
      if (is.null(w)) return(stats::sd(x))
      m <- sum(w * x) / sum(w)
      sqrt(sum(w * (x - m)^2) / (sum(w) - 1))
    }
    mw <- if (is.null(w)) colMeans(M) else colSums(M * w) / sum(w)
    return(scales_of(binary, mw, vapply(seq_len(ncol(M)), function(j) sdw(M[, j]), 0)))
  }
  scales_of(mo$binary, mo$mean, sqrt(diag(mo$cross) / (mo$n - 1)))
}

# Whether each column of M holds only 0 and 1.
binary_columns <- function(M) vapply(seq_len(ncol(M)), function(j) all(M[, j] == 0 | M[, j] == 1), NA)

# The centre of each column from its mean: 0 for one holding only 0 and 1.
column_centre <- function(binary, mean) ifelse(binary, 0, mean)

# Centres and scales from the columns' means and standard deviations: 0
# and 1 for columns holding only 0 and 1, a scale of 1 for a constant one.
scales_of <- function(binary, mean, sd) {
  sc <- ifelse(binary, 1, sd)
  sc[!is.finite(sc) | sc <= 0] <- 1
  list(centre = unname(column_centre(binary, mean)), scale = unname(sc))
}

# (columns left as they are, centre 0 and scale 1, are not touched)
# The columns of M centred and scaled, (M[, j] - centre[j]) / sc[j], a new
# matrix with M's dimensions and dimnames: a double matrix in one pass by
# the engine (on `threads`), any other column by column.
scale_columns <- function(M, centre, sc, threads = 1L) {
  if (is.double(M)) return(TOVALDengine::kernel_scale(M, centre, sc, threads))
  out <- M
  attributes(out) <- attributes(M)[c("dim", "dimnames")]
  for (j in which(centre != 0 | sc != 1)) out[, j] <- (M[, j] - centre[j]) / sc[j]
  out
}

# The covariate designs of `dat` on the standardised scale.
standardise_data <- function(dat, scaling, threads = 1L) {
  p <- ncol(dat$X)
  z <- p + seq_len(ncol(dat$Z))
  dat$X <- scale_columns(dat$X, scaling$centre[seq_len(p)], scaling$scale[seq_len(p)], threads)
  dat$Z <- scale_columns(dat$Z, scaling$centre[z], scaling$scale[z], threads)
  if (!is.null(dat$C)) dat$C <- scale_columns(dat$C, scaling$cure_centre, scaling$cure_scale, threads)
  dat
}

# The matrix T of theta = T theta~ for the parameter layout of `mod`.
standardise_map <- function(scaling, mod) {
  ix <- mod$ix
  Tm <- diag(ix$npar)
  cs <- scaling$centre / scaling$scale
  b <- c(ix$betax, ix$betaz)
  Tm[cbind(b, b)] <- 1 / scaling$scale
  Tm[ix$gamma, b] <- matrix(-cs, length(ix$gamma), length(b), byrow = TRUE)
  a <- ix$alpha[-1L]
  if (length(a)) {
    Tm[cbind(a, a)] <- 1 / scaling$cure_scale
    Tm[ix$alpha[1L], a] <- -scaling$cure_centre / scaling$cure_scale
  }
  Tm
}

# The inverse of a map T, exactly: T = D + N, D its diagonal and N the
# centring terms, which sit in the rows of intercepts and spline
# coefficients and the columns of coefficients, whose rows hold their
# diagonal alone; so N D^-1 N = 0 and T^-1 = D^-1 - D^-1 N D^-1. (Covariates
# far from 0 against their spread make T too ill-conditioned for solve().)
map_inverse <- function(Tm) {
  d <- diag(Tm)
  N <- Tm
  diag(N) <- 0
  if (any((N != 0) %*% (N != 0) > 0)) return(solve(Tm))
  Ti <- -N / outer(d, d)
  diag(Ti) <- 1 / d
  Ti
}

# The maps of estimates, covariance and scores from the standardised scale
# to the user's.
map_theta <- function(Tm, theta) drop(Tm %*% theta)
map_vcov <- function(Tm, V) Tm %*% V %*% t(Tm)
# Scores go through the structural nonzeros of T^-1 only, so that a score
# element that is not finite stays in the elements it maps to (a plain
# product would spread it through 0 * NaN to every element).
map_score <- function(Tm, s) drop(map_score_rows(Tm, matrix(s, 1L)))
# a cross-product of score vectors (S'S), as that of the mapped rows
map_cross <- function(Tm, SS) {
  Ti <- map_inverse(Tm)
  out <- t(Ti) %*% SS %*% Ti
  (out + t(out)) / 2
}
# rows are per-cluster score vectors (a million clusters' in one pass of
# the engine, on `threads`, with the same sums as the product column by
# column)
map_score_rows <- function(Tm, S, threads = 1L) {
  Ti <- map_inverse(Tm)
  if (is.double(S) && is.double(Ti)) {
    out <- TOVALDengine::kernel_map_rows(S, Ti, threads)
  } else {
    out <- matrix(0, nrow(S), ncol(Ti))
    for (j in seq_len(ncol(Ti))) {
      nz <- Ti[, j] != 0
      out[, j] <- S[, nz, drop = FALSE] %*% Ti[nz, j]
    }
  }
  rownames(out) <- rownames(S)
  out
}

# ---- refits made like a fit (bootstrap, profiles, starts)
#
# A fit keeps its model on the user's scale (`$model`), but the optimiser
# maximised the penalised log-likelihood of the standardised model, whose
# Cauchy terms act on the standardised coefficients. Code that refits a fit,
# or evaluates its penalised log-likelihood, works on that model:
#   mod <- optimiser_model(object, data)   # data made like the fit's
#   th  <- optimiser_theta(object)         # the estimates on its scale
#   f <- fit_r(optim_state(mod, object$r, rule, settings, theta = th))
#   user_theta(object, f$state$theta)      # back to the user's scale

# The map of a fit.
fit_map <- function(object) object$standardise$map

# The standardised model of `data` (by default the fit's own data) made like
# the fit's: same formula, columns (the fit's aliased ones dropped), centres
# and scales, knots, smoothing weight, cure model and prior.
optimiser_model <- function(object, data = object$model$frame) {
  if (is.null(data)) need_subjects(object$model, "a refit of the fit (profile intervals, the bootstrap)")
  dat <- tovald_frame(object$split, data, object$time_name, object$cluster_name, stats::na.omit,
                      cure = object$cure, say = FALSE)
  dat <- standardise_data(drop_columns(dat, object$aliased), object$standardise)
  mo <- object$model
  held_like(build_model(dat, mo$basis_spec, object$cure, mo$lambda, mo$cauchy), mo, fit_map(object))
}

optimiser_theta <- function(object, theta = object$coefficients) drop(map_inverse(fit_map(object)) %*% unname(theta))
user_theta <- function(object, theta) map_theta(fit_map(object), theta)

# A fit's standardised model (or `mod`, one made from other data with the
# fit's standardisation) with the map between its parameters and the
# user's (theta = Tm theta~).
standardised_model <- function(object, mod = optimiser_model(object)) {
  Tm <- fit_map(object)
  list(mod = mod, Tm = Tm, Ti = map_inverse(Tm))
}

# ---- parameters held at given values (tovald(fixed =)): their names,
# their values on the optimiser's scale, and the model's record of them.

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
