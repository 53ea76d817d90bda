# The names of a fit's parameters and their blocks (cure, hazard, sigma,
# spline), with the aliased columns put back as NA where asked.

block_index <- function(object) layout_blocks(object$model$ix)

# The estimates and their covariance with the aliased (dropped) columns put
# back as NA, in the order of the full designs.
expand_coef <- function(object, x = object$coefficients) {
  nm <- object$coef_names
  if (identical(nm, names(x))) return(x)
  out <- stats::setNames(rep(NA_real_, length(nm)), nm)
  out[names(x)] <- x
  out
}

expand_vcov <- function(object, V = object$vcov) {
  nm <- object$coef_names
  if (identical(nm, rownames(V))) return(V)
  out <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  out[rownames(V), colnames(V)] <- V
  out
}

# What the hazard coefficients are at transformation parameter r: the
# model says log((S^-r - 1) / r) = log Lambda0(t) + eta (log(-log S) at
# r = 0), so a coefficient is a log hazard ratio at r = 0 and a log odds
# ratio of the event by the observation time ((1 - S) / S) at r = 1.
hazard_label <- function(r) {
  if (r == 0) "log hazard ratio"
  else if (r == 1) "log odds ratio of the event by the observation time"
  else sprintf("effect on log((S^-r - 1)/r) at r = %g", r)
}

# The family of the survival of the susceptibles at r.
r_family <- function(r) {
  if (r == 0) "proportional hazards" else if (r == 1) "proportional odds" else "odds-type family"
}

# The cure model in words: "covariates", "intercept" or its formula.
cure_label <- function(cure) if (inherits(cure, "formula")) deparse1(cure) else cure

# The error text for parameter names that are not among `known` (a fit's
# parameter names): each unknown name with the names it may have meant (a
# covariate's name given without its part, "x1" for "cure:x1" and
# "hazard:x1"), and the names that exist (the spline terms as a range).
unknown_parms_text <- function(bad, known) {
  short <- sub("^(cure|hazard):", "", known)
  hint <- vapply(bad, function(b) {
    hit <- known[short == b]
    if (!length(hit)) hit <- known[grepl(b, known, fixed = TRUE)]
    if (!length(hit)) return(sprintf("'%s'", b))
    sprintf("'%s' (did you mean %s?)", b, paste0("'", hit, "'", collapse = " or "))
  }, "")
  sp <- grep("^spline[0-9]+$", known, value = TRUE)
  shown <- paste0("'", setdiff(known, sp), "'")
  if (length(sp)) shown <- c(shown, if (length(sp) > 2L) sprintf("'%s' to '%s'", sp[1], sp[length(sp)])
                                    else paste0("'", sp, "'"))
  sprintf("unknown parameter%s %s; the parameters are %s", if (length(bad) > 1L) "s" else "",
          paste(hint, collapse = ", "), paste(shown, collapse = ", "))
}
