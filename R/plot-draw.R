# The pieces the plots share: colours, bands, steps, the labels of curves
# and the typical covariate row.

# Curve colours: the user's, or a colour-blind-safe palette.
curve_cols <- function(n, col = NULL) {
  if (!is.null(col)) return(rep_len(col, n))
  pal <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#F0E442")
  if (n <= length(pal)) pal[seq_len(n)] else grDevices::hcl.colors(n, "Dark 3")
}

# Band between two curves over x, in a transparent version of `col`.
draw_band <- function(x, lo, hi, col, alpha = 0.18) {
  ok <- is.finite(lo) & is.finite(hi)
  if (!any(ok)) return(invisible())
  graphics::polygon(c(x[ok], rev(x[ok])), c(lo[ok], rev(hi[ok])),
                    col = grDevices::adjustcolor(col, alpha.f = alpha), border = NA)
}

# A pointwise band of a monotone function of increasing times narrowed to
# what monotonicity implies: for a non-decreasing F, F(t) <= F(s) <=
# upper(s) at every s >= t and lower(s) <= F(s) <= F(t) at every s <= t
# (and the reverse for a non-increasing one), so that the band is pinned
# where the function is, as a distribution function near time 0.
monotone_band <- function(lower, upper, increasing) {
  if (increasing) list(lower = cummax(lower), upper = rev(cummin(rev(upper))))
  else list(lower = rev(cummax(rev(lower))), upper = cummin(upper))
}

# The same for every row of matrices of bands (one column per time).
monotone_rows <- function(lower, upper, increasing) {
  for (i in seq_len(nrow(lower))) {
    b <- monotone_band(lower[i, ], upper[i, ], increasing)
    lower[i, ] <- b$lower
    upper[i, ] <- b$upper
  }
  list(lower = lower, upper = upper)
}

# Coordinates of a right-continuous step function from t[1] to `to`.
step_xy <- function(t, y, to) {
  n <- length(t)
  list(x = c(t[1], rep(t[-1], each = 2L), max(to, t[n])), y = rep(y, each = 2L))
}

# Names of the curves of `newdata` rows: character row names when given,
# otherwise "var = value" for the model variables that differ between the
# rows (all of them when none differs).
curve_labels <- function(x, nd) {
  if (is.character(attr(nd, "row.names"))) return(rownames(nd))
  vars <- intersect(model_vars(x), names(nd))
  if (!length(vars)) vars <- names(nd)
  fmt <- lapply(nd[vars], function(v)
    if (is.numeric(v)) vapply(v, function(u) format(signif(u, 3)), "") else as.character(v))
  differ <- vapply(fmt, function(v) length(unique(v)) > 1L, TRUE)
  use <- if (any(differ)) vars[differ] else vars
  do.call(paste, c(lapply(use, function(v) paste(v, "=", fmt[[v]])), sep = ", "))
}

model_vars <- function(x)
  unique(c(all.vars(x$terms_subj), all.vars(stats::delete.response(x$terms_clus)), all.vars(x$terms_cure)))

typical_row <- function(x) {
  vars <- model_vars(x)
  if (!length(vars)) return(data.frame(row.names = "every subject"))
  dd <- x$model$frame
  out <- lapply(vars, function(v) {
    val <- dd[[v]]
    if (is.numeric(val)) stats::median(val) else {
      tb <- table(val); f <- names(tb)[which.max(tb)]
      if (is.factor(val)) factor(f, levels = levels(val)) else f
    }
  })
  names(out) <- vars
  as.data.frame(out, stringsAsFactors = FALSE)
}
