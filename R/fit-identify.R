# What the data identify beyond the estimates: the end of follow-up and the
# cure fraction, spline coefficients the data do not determine, and sigma
# without clusters of more than one subject.

# ---- follow-up and the cure fraction

# Thresholds of the follow-up check: the susceptibles' survival at the end
# of follow-up above FOLLOWUP_SURV (nearly a third of those who are not
# cured have not had the event by then), or a cure fraction below
# FOLLOWUP_SHARE of the population curve's plateau (most of those without
# the event at the end are susceptibles the fit expects to have it later).
# Data simulated from the model with follow-up to the point where the
# baseline still rises (tovald_example) give about 0.12-0.23 and 0.75-0.8.
FOLLOWUP_SURV <- 0.3
FOLLOWUP_SHARE <- 0.5

# Above FOLLOWUP_N subjects the fitted averages of the check are taken over
# the subjects of a systematic sample of the clusters, about FOLLOWUP_N of
# them: their sampling error is far below the averages' standard errors.
FOLLOWUP_N <- 100000L

# The fitted quantities at the end of follow-up `tau` (the largest
# observation time), averaged over the subjects of the fit and over the
# random effect (as the marginal plot averages them), with their gradients
# in theta (3 x parameters): the cure fraction (the mean cure probability
# pi), the susceptibles' survival S (of the susceptibles: weighted by
# 1 - pi) and the population survival pi + (1 - pi) S, the plateau of the
# population curve. `theta` on the scale of the model `mod` (with its
# basis). With D = dS / dlog H (the same in the linear predictor and in
# log Lambda0) the derivatives are those of the averages of pi, (1 - pi) S
# and 1 - pi through pi (in the cure coefficients) and S.
followup_values <- function(theta, mod, r, tau, nodes = 40L) {
  ix <- mod$ix
  Ca <- cure_design(mod)
  # with the offsets; subjects counted by their frequency weights
  pi_ <- cure_prob(cure_lp(mod, theta))
  e <- exp(theta[ix$gamma])
  b <- drop(spline_basis(tau, mod$basis_spec))
  L0 <- sum(b * e)
  W <- cbind(mod$X, mod$Zs)
  eta <- drop(W %*% theta[c(ix$betax, ix$betaz)]) + hazard_offset(mod)
  w <- subject_weights(mod)
  n <- sum(w)
  avg <- if (is.null(mod$weight)) mean else function(x) sum(w * x) / n
  sg <- exp(theta[ix$logsigma])
  at <- function(u) {
    H <- L0 * exp(eta + sg * u)
    S <- surv_susceptible(H, r)
    D <- -S * H / (1 + r * H)
    list(S = S, D = D, Ds = D * sg * u)
  }
  a <- prior_average(at, nodes)
  q <- 1 - pi_
  dpi <- pi_ * q
  num <- avg(q * a$S); den <- avg(q)
  # gradients of num (the mean of (1 - pi) S) and of the mean cure probability
  g_num <- g_cure <- numeric(ix$npar)
  g_num[ix$alpha] <- -colSums(Ca * (w * dpi * a$S)) / n
  g_cure[ix$alpha] <- colSums(Ca * (w * dpi)) / n
  g_num[c(ix$betax, ix$betaz)] <- colSums(W * (w * q * a$D)) / n
  g_num[ix$logsigma] <- avg(q * a$Ds)
  g_num[ix$gamma] <- avg(q * a$D) * b * e / L0
  G <- rbind(cure = g_cure, susceptible = (g_num + num / den * g_cure) / den, plateau = g_cure + g_num)
  list(estimate = c(cure = 1 - den, susceptible = num / den, plateau = 1 - den + num), grad = G)
}

# The follow-up check of a fit: followup_values() with delta-method SEs
# (the covariance V of theta), the nonparametric estimate's level at the
# end (one minus the isotonic estimate of the probability of the event by
# `tau`, with its binomial interval) and the time from which that estimate
# is flat (the start of its last level set, and the subjects observed from
# then on), and whether the data separate the cure fraction from the
# baseline's tail (`separated`). The nonparametric estimate's sort runs on
# `threads`; `last`, its npmle_last_block() where it is at hand.
followup_check <- function(theta, mod, r, V, max_n = FOLLOWUP_N, threads = 1L, last = NULL) {
  tau <- max(mod$time)
  # averages over many subjects: those of every k-th cluster do
  avg_mod <- if (mod$N > max_n) sub_model(mod, seq(1L, mod$m, by = ceiling(mod$N / max_n))) else mod
  fv <- followup_values(theta, avg_mod, r, tau)
  est <- fv$estimate
  se <- rep(NA_real_, 3L)
  if (!anyNA(V) && all(is.finite(fv$grad))) se <- sqrt(pmax(rowSums((fv$grad %*% V) * fv$grad), 0))
  if (is.null(last)) last <- npmle_last_block(mod$time, mod$delta, mod$weight, threads = threads)
  out <- list(time = tau, estimate = est, se = stats::setNames(se, names(est)),
              npmle = c(plateau = 1 - last$estimate, lower = 1 - last$upper, upper = 1 - last$lower),
              flat_from = last$time, flat_n = last$block_n)
  out$separated <- !all(is.finite(est)) ||
    (est[["susceptible"]] <= FOLLOWUP_SURV && est[["cure"]] >= FOLLOWUP_SHARE * est[["plateau"]])
  out
}

# The line of the follow-up check in summary(): the fitted values at the
# end with their SEs and the nonparametric estimate's plateau.
followup_line <- function(fu, time_name) {
  v <- function(k) if (is.finite(fu$se[[k]])) sprintf("%.3f (SE %.3f)", fu$estimate[[k]], fu$se[[k]])
                   else sprintf("%.3f", fu$estimate[[k]])
  c(sprintf("Follow-up to %s = %s: cure fraction %s, plateau of the population curve %s, susceptibles' survival at the end %s",
            time_name, format(signif(fu$time, 4)), v("cure"), v("plateau"), v("susceptible")),
    sprintf("  nonparametric estimate at the end %.3f (%.3f-%.3f), flat from %s = %s (%s observed from then on)",
            fu$npmle[["plateau"]], fu$npmle[["lower"]], fu$npmle[["upper"]], time_name,
            format(signif(fu$flat_from, 4)), n_of(fu$flat_n, "subject")))
}

# What a follow-up check that fails says (the fit's message and the
# summary's note).
followup_text <- function(fu, time_name) {
  e <- fu$estimate
  sprintf("the data do not separate a cure fraction from a late baseline: %.0f%% of the susceptibles have not had the event by the end of follow-up (%s = %s), and the population curve's plateau (%.2f) is %s the cure fraction (%.2f); the nonparametric estimate is flat from %s = %s at %.2f. The cure fraction rests on the spline's tail, not on the data: fit with tovald.control(tail = \"zero\") (all susceptibles have had the event by the end of follow-up) only if the follow-up is known to be sufficient, and report the plateau",
          100 * e[["susceptible"]], time_name, format(signif(fu$time, 4)), e[["plateau"]],
          if (e[["cure"]] < FOLLOWUP_SHARE * e[["plateau"]]) "mostly the baseline's flat tail, not" else "well above",
          e[["cure"]], time_name, format(signif(fu$flat_from, 4)), fu$npmle[["plateau"]])
}

# ---- spline coefficients the data do not determine

# The spline coefficients to hold at their estimates so that the rest of
# the information `info` is positive definite: while it is not, the
# coefficient that loads most on the flattest direction, as long as that
# direction lies in the spline block (its loadings on the other parameters
# below a tenth of its norm); NULL when the flat direction involves other
# parameters (their standard errors are then not available) or when
# nothing needs holding. Indices into the parameters.
undetermined_splines <- function(info, ix) {
  held <- integer(0)
  repeat {
    free <- setdiff(seq_len(ix$npar), held)
    I <- info[free, free, drop = FALSE]
    if (info_ok(I)) return(held)
    if (length(held) >= length(ix$gamma) - 1L) return(NULL)
    e <- tryCatch(eigen((I + t(I)) / 2, symmetric = TRUE), error = function(err) NULL)
    if (is.null(e) || anyNA(e$vectors)) return(NULL)
    v <- e$vectors[, ncol(e$vectors)]
    sp <- free %in% ix$gamma
    if (sum(v[!sp]^2) > 0.01) return(NULL)
    held <- sort(c(held, free[sp][which.max(abs(v[sp]))]))
  }
}

# Whether an information matrix has an inverse with a positive diagonal.
info_ok <- function(I) {
  Vi <- tryCatch(solve(I), error = function(e) NULL)
  !is.null(Vi) && all(is.finite(diag(Vi))) && all(diag(Vi) > 0)
}

# The covariance of the estimates from the information, with the spline
# coefficients the data do not determine held at their estimates (their
# rows and columns 0: the covariance of the others is conditional on
# them): `V` (NULL when the other parameters have no standard errors
# either) and `held`, the indices held.
covariance_held <- function(info, ix) {
  if (info_ok(info)) {
    Vi <- solve(info)
    return(list(V = (Vi + t(Vi)) / 2, held = integer(0)))
  }
  held <- undetermined_splines(info, ix)
  if (is.null(held)) return(list(V = NULL, held = integer(0)))
  free <- setdiff(seq_len(ix$npar), held)
  V <- matrix(0, ix$npar, ix$npar)
  Vi <- solve(info[free, free, drop = FALSE])
  V[free, free] <- (Vi + t(Vi)) / 2
  list(V = V, held = held)
}

# What holding them says: the coefficients and the span of the baseline
# they shape (from the first knot of their terms' support).
held_text <- function(held, nm, basis_spec) {
  sprintf("the data do not determine %s (the baseline's terms %s): %s held at %s estimate%s, and the standard errors of the other parameters are conditional on %s; fewer knots (tovald.control(nknots =)) or the smoothing weight chosen from the data (lambda = NULL) let the penalty hold them instead",
          paste(nm[held], collapse = ", "), held_span(held, nm, basis_spec),
          if (length(held) > 1L) "they are" else "it is", if (length(held) > 1L) "their" else "its",
          if (length(held) > 1L) "s" else "", if (length(held) > 1L) "them" else "it")
}

held_span <- function(held, nm, basis_spec) {
  k <- as.integer(sub("^spline", "", nm[held]))
  kn <- c(basis_spec$boundary[1], basis_spec$knots, basis_spec$boundary[2])
  # term k of an I-spline of degree d rises over knots k - d ... k + 1 (one
  # less without the first term)
  shift <- if (isTRUE(basis_spec$intercept)) 0L else 1L
  lo <- kn[pmax(1L, pmin(length(kn), min(k) + shift - basis_spec$degree))]
  sprintf("that rise after time %s", format(signif(lo, 3)))
}

# ---- sigma with clusters of one subject

# Whether (nearly) every cluster has one subject: at most one in twenty
# clusters larger, so that sigma is identified only by the form of the
# model, not by correlation within clusters.
nearly_singleton <- function(nvec) mean(nvec > 1) <= 0.05

# Value of sigma that stands for 0 in the fit without the random effect.
SIGMA_ZERO <- 1e-3

# What the data say of sigma where (nearly) every cluster has one subject:
# the fit with sigma held at SIGMA_ZERO (standing for 0) beside the fit
# (the run `fit`);
# the log-likelihood of both without the penalties and the Cauchy term of
# log(sigma) at the estimate. NULL when that fit fails.
sigma_at_zero <- function(fit, mod, control) {
  ix <- mod$ix
  est <- fit$state$theta
  th <- est
  th[ix$logsigma] <- log(SIGMA_ZERO)
  fixed <- seq_along(th) == ix$logsigma
  set <- no_se_settings(task_settings(optim_settings(control)))
  quad <- fit$result$quad
  s <- optim_state(mod, fit$state$r, quad_rule(quad$H, quad$adaptive), set, theta = th, fixed = fixed,
                   lambda = mod$lambda)
  f0 <- quiet_fit(fit_r(s))
  if (is.null(f0) || !is.finite(f0$result$loglik)) return(NULL)
  c(sigma = exp(est[ix$logsigma]), loglik = fit$result$loglik + penalty_value(est, mod),
    loglik_zero = f0$result$loglik + penalty_value(f0$state$theta, mod),
    prior = if (isTRUE(mod$cauchy)) -cauchy_penalty(est[ix$logsigma]) else 0)
}

# The note on sigma of such data.
sigma_zero_text <- function(sz, all1 = TRUE) {
  d <- sz[["loglik_zero"]] - sz[["loglik"]]
  sprintf("%s has one subject: sigma is identified only by the form of the model, not by correlation within clusters; %s (the log-likelihood without the penalties is %.2f at sigma = 0 against %.2f at sigma = %.3g)",
          if (all1) "Every cluster" else "Nearly every cluster",
          if (d > -0.5) "the data alone do not tell sigma from 0, and its value comes from the prior (the Cauchy term on log(sigma), largest at sigma = 1): read sigma as not identified"
          else sprintf("the model's form alone favours sigma > 0, by %.2f in the log-likelihood over sigma = 0", -d),
          sz[["loglik_zero"]], sz[["loglik"]], sz[["sigma"]])
}
