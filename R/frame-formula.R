# The model frame: formula, response, covariate designs.

# Strip redundant parentheses: update() writes `event ~ (x1 | z1)`.
strip_parens <- function(e) {
  while (is.call(e) && identical(e[[1]], as.name("(")) && !is_cluster_term(e)) e <- e[[2]]
  e
}

count_bars <- function(e) sum(all.names(e) == "|")

# The terms of a sum, and a sum of terms (1 for none).
addends <- function(e) {
  if (is.call(e) && identical(e[[1]], as.name("+")) && length(e) == 3L) c(addends(e[[2]]), list(e[[3]]))
  else list(e)
}
join_terms <- function(terms) if (!length(terms)) 1 else Reduce(function(a, b) call("+", a, b), terms)

# A random-intercept term as lme4 writes it, `(1 | id)`.
is_cluster_term <- function(e) {
  is.call(e) && identical(e[[1]], as.name("(")) && is.call(e[[2]]) && identical(e[[2]][[1]], as.name("|"))
}

# The parts of a model formula: the response, the subject covariates, the
# cluster covariates (NULL when the formula has no '|': they are then the
# covariates constant within every cluster, see classify_terms()) and the
# name of the cluster variable of a term `(1 | id)` (NULL without one).
# Accepted: event ~ x1 + x2 | z1 (a part may be 1), event ~ x1 + x2, and
# either with `+ (1 | id)` among the terms of its last part.
split_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula: event ~ subject covariates | cluster covariates",
         call. = FALSE)
  rhs <- strip_parens(formula[[3]])
  two <- is.call(rhs) && identical(rhs[[1]], as.name("|"))
  parts <- if (two) list(rhs[[2]], rhs[[3]]) else list(rhs)
  terms <- lapply(parts, addends)
  re <- unlist(lapply(terms, function(tl) Filter(is_cluster_term, tl)), recursive = FALSE)
  parts <- lapply(terms, function(tl) join_terms(Filter(Negate(is_cluster_term), tl)))
  nbar <- sum(vapply(parts, count_bars, 0))
  if (nbar)
    stop(sprintf("'formula' has %d '|': one '|' separates the subject covariates (before) from the cluster covariates (after), e.g. event ~ x1 + x2 | z1 + z2, and the cluster may be given as a term (1 | id)",
                 nbar + two), call. = FALSE)
  cluster <- NULL
  if (length(re) > 1L)
    stop(sprintf("'formula' has %d cluster terms (%s); the model has one random intercept, e.g. + (1 | id)",
                 length(re), paste(vapply(re, deparse1, ""), collapse = ", ")), call. = FALSE)
  if (length(re)) {
    bar <- re[[1]][[2]]
    if (!identical(bar[[2]], 1) && !identical(bar[[2]], 1L))
      stop(sprintf("'formula': the cluster term %s is not supported; the model has a random intercept only, written (1 | %s)",
                   deparse1(re[[1]]), deparse1(bar[[3]])), call. = FALSE)
    if (!is.name(bar[[3]]))
      stop(sprintf("'formula': the cluster in %s must be a variable of 'data', e.g. (1 | id)", deparse1(re[[1]])),
           call. = FALSE)
    cluster <- as.character(bar[[3]])
  }
  env <- environment(formula)
  part <- function(e) stats::as.formula(call("~", e), env = env)
  list(lhs = formula[[2]], subj = part(parts[[1]]), clus = if (two) part(parts[[2]]), cluster = cluster)
}

# The cluster variable: from the formula's (1 | id) or the argument
# `cluster`, which must agree when both are given.
cluster_of <- function(fp, cluster) {
  if (!is.null(fp$cluster) && !is.null(cluster) && !identical(fp$cluster, cluster))
    stop(sprintf("the formula names the cluster '%s' in (1 | %s) but 'cluster' is '%s'; give it once",
                 fp$cluster, fp$cluster, cluster), call. = FALSE)
  if (is.null(cluster)) cluster <- fp$cluster
  if (is.null(cluster))
    stop("no cluster given: name the column identifying the clusters with 'cluster =' (e.g. cluster = id) or a term (1 | id) in the formula",
         call. = FALSE)
  cluster
}

# The name of a column given as a string or unquoted (as `subset` and
# `weights` of lm()): a bare name of a column of `data` is that column; any
# other expression is evaluated where tovald() was called and must give one
# string.
column_name <- function(e, data, env, what) {
  if (is.null(e)) return(NULL)
  if (is.name(e) && as.character(e) %in% names(data)) return(as.character(e))
  v <- if (is.character(e)) e else tryCatch(eval(e, env), error = function(err) NULL)
  if (is.null(v) && is.name(e) && grepl("^[.][.][0-9]+$", as.character(e)))
    stop(sprintf("'%s' passed on through '...' must be the name of a column as a string (\"%s\")", what,
                 if (what == "time") "obs_time" else "id"), call. = FALSE)
  if (is.null(v) && is.name(e))
    stop(sprintf("'%s': no column '%s' in 'data'", what, as.character(e)), call. = FALSE)
  if (!is.character(v) || length(v) != 1L || is.na(v))
    stop(sprintf("'%s' must name a column of 'data', as a string (\"%s\") or unquoted", what,
                 if (what == "time") "obs_time" else "id"), call. = FALSE)
  v
}

# The formula of a part from its term labels.
part_formula <- function(labels, env) {
  f <- if (length(labels)) stats::reformulate(labels) else ~1
  environment(f) <- env
  f
}

# The first row of each cluster (cluster index g); without hashing where
# the rows are grouped by cluster.
first_of_cluster <- function(g) {
  if (is.unsorted(g)) return(!duplicated(g))
  c(TRUE, g[-1L] != g[-length(g)])
}

# The clusters in the order they first appear (`levels`, unique(id)) and
# each subject's (`index`, match(id, levels)); for identifiers that are
# sorted (numbers or a factor, the usual layout) from the engine's runs of
# equal values, without hashing them.
cluster_index <- function(id) {
  plain <- is.numeric(id) && is.null(attributes(id))
  runs <- if (plain || is.factor(id)) TOVALDengine::kernel_runs(if (plain) id else as.vector(unclass(id)))
  if (is.null(runs)) {
    lev <- unique(id)
    return(list(levels = lev, index = match(id, lev)))
  }
  list(levels = id[runs$first], index = runs$index)
}

# Whether `val` varies within a cluster (g, each subject's cluster, of m):
# numbers, logicals and factors (by their codes) by the engine, other
# values as text by varies_within().
varies_in_cluster <- function(val, g, m) {
  if (is.factor(val)) val <- as.vector(unclass(val))
  if ((is.numeric(val) || is.logical(val)) && is.null(attributes(val)) && length(val) == length(g))
    return(TOVALDengine::kernel_varies(val, g, m) > 0L)
  any(varies_within(val, g, first_of_cluster(g)))
}

# Which values of `val` differ from the first value of their cluster
# (cluster index g, `lead` the first row of each cluster).
varies_within <- function(val, g, lead) {
  key <- if (is.numeric(val)) val else as.character(val)
  first <- key[lead][g]
  differs <- (key != first) | (is.na(key) != is.na(first))
  differs[is.na(differs)] <- FALSE
  differs
}

# A formula without '|': its terms whose variables are all constant within
# every cluster are the cluster covariates, the others the subject
# covariates (with clusters of one subject each, all are subject
# covariates).
classify_terms <- function(fp, d, id, g = match(id, unique(id))) {
  lab <- attr(stats::terms.formula(fp$subj), "term.labels")
  m <- if (length(g)) max(g) else 0L
  split_terms(fp, m < length(g) & !terms_vary(lab, d, g, m))
}

# For each term label, whether it has no variable or one that varies
# within a cluster of `d` (g, each subject's cluster, of m).
terms_vary <- function(lab, d, g, m = max(g)) {
  vapply(lab, function(l) {
    v <- all.vars(str2lang(l))
    !length(v) || any(vapply(v, function(nm) varies_in_cluster(d[[nm]], g, m), NA))
  }, NA)
}

# The formula `fp` without '|' split into its subject terms and the cluster
# terms `const`.
split_terms <- function(fp, const) {
  env <- environment(fp$subj)
  lab <- attr(stats::terms.formula(fp$subj), "term.labels")
  int <- attr(stats::terms.formula(fp$subj), "intercept")
  fp$subj <- part_formula(c(lab[!const], if (!int) "-1"), env)
  fp$clus <- part_formula(lab[const], env)
  fp
}

# The formula of the fit in its two-part form, event ~ x | z, with 1 for an
# empty part; the offsets of the hazard part go with the subject part.
two_part_formula <- function(fp) {
  subj <- Reduce(function(a, o) call("+", a, o), fp$offset, fp$subj[[2]])
  stats::as.formula(call("~", fp$lhs, call("|", subj, fp$clus[[2]])), env = environment(fp$subj))
}

# The offset() terms of a one-sided formula and the formula without them
# (`f` NULL stays NULL).
take_offsets <- function(f) {
  if (is.null(f)) return(list(f = NULL, offset = list()))
  tt <- stats::terms.formula(f)
  io <- attr(tt, "offset")
  if (is.null(io)) return(list(f = f, offset = list()))
  vars <- as.list(attr(tt, "variables"))[-1L]
  off <- vars[io]
  lab <- attr(tt, "term.labels")
  out <- part_formula(c(if (length(lab)) lab, if (!attr(tt, "intercept")) "-1"), environment(f))
  list(f = out, offset = off)
}

# The formula's parts with their offsets taken out into fp$offset (those of
# the hazard part: offsets of either side of '|' add to its linear
# predictor).
split_offsets <- function(fp) {
  a <- take_offsets(fp$subj); b <- take_offsets(fp$clus)
  fp["subj"] <- list(a$f); fp["clus"] <- list(b$f)
  fp$offset <- c(a$offset, b$offset)
  fp
}

# The sum of the offset terms `off` (a list of calls offset(...)) on data
# `d` (NULL without any); each must give one finite number per row.
offset_values <- function(off, d, env, where) {
  if (!length(off)) return(NULL)
  v <- 0
  for (e in off) {
    x <- eval(e[[2]], d, env)
    if (!is.numeric(x) || !(length(x) %in% c(1L, nrow(d))) || any(!is.finite(x)))
      stop(sprintf("the offset %s of the %s part must give one finite number per row",
                   paste(deparse(e), collapse = ""), where), call. = FALSE)
    v <- v + as.numeric(x)
  }
  rep_len(v, nrow(d))
}

# The response must be a single event indicator; the observation time has
# its own argument.
check_lhs <- function(lhs, time) {
  if (is_counts(lhs)) return(invisible(NULL))
  if (is.call(lhs)) {
    f <- deparse(lhs[[1]])
    if (f %in% c("Surv", "survival::Surv", "cbind"))
      stop(sprintf("the response '%s' is not supported: the response must be one event indicator (0/1, logical or a two-level factor), e.g. event ~ x1 | z1, or counts cbind(events, non_events); the observation time goes in 'time =' (now \"%s\")",
                   paste(deparse(lhs), collapse = ""), time), call. = FALSE)
  }
}

# A binomial response, cbind(events, non_events), as glm() takes it.
is_counts <- function(lhs) is.call(lhs) && identical(lhs[[1]], as.name("cbind")) && length(lhs) == 3L

# The rows of `d` with their counts of events and non-events `M` (two
# columns) as subjects with an event indicator and a frequency weight: each
# row stands for up to two, `events` subjects with the event and
# `non_events` without, at its time and covariates (a count of 0 gives no
# row). A weight already in column "(weights)" multiplies both counts.
expand_counts <- function(d, M, name) {
  if (!is.numeric(M) || NCOL(M) != 2L || any(!is.finite(M)) || any(M < 0) || any(M != round(M)))
    stop(sprintf("the response '%s' must hold two columns of counts (whole numbers >= 0), events and non-events",
                 name), call. = FALSE)
  M <- matrix(M, ncol = 2L)
  w0 <- if (is.null(d[["(weights)"]])) 1 else d[["(weights)"]]
  n <- nrow(d)
  ev <- rep(c(1, 0), each = n)
  wt <- c(M[, 1L], M[, 2L]) * w0
  i <- rep(seq_len(n), 2L)
  keep <- c(M[, 1L], M[, 2L]) > 0
  o <- order(i[keep], -ev[keep])
  rows <- i[keep][o]
  out <- d[rows, , drop = FALSE]
  rownames(out) <- paste0(rownames(d)[rows], ifelse(ev[keep][o] == 1, ":events", ":non-events"))
  out[["(event)"]] <- ev[keep][o]
  out[["(weights)"]] <- wt[keep][o]
  if (!nrow(out)) stop(sprintf("the response '%s' counts no subject", name), call. = FALSE)
  out
}

# `data` with the frequency weights `e` (an expression: a column of
# `data`, or evaluated where tovald() was called) in column "(weights)",
# as model.frame() keeps them, so that subset and na.action act on them.
with_weights <- function(data, e, env) {
  if (is.null(e)) return(data)
  w <- eval(e, data, env)
  if (is.null(w)) return(data)
  if (!is.numeric(w) || length(w) != nrow(data))
    stop(sprintf("'weights' must be a numeric vector with one value per row of 'data' (%d), or the name of such a column",
                 nrow(data)), call. = FALSE)
  data[["(weights)"]] <- as.numeric(w)
  data
}

# The frequency weights of the rows of `d` (NULL for none): its column
# "(weights)", positive and finite.
frame_weights <- function(d) {
  w <- d[["(weights)"]]
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || any(!is.finite(w)) || any(w <= 0))
    stop("'weights' must be positive finite numbers (frequency weights: the number of subjects a row stands for)",
         call. = FALSE)
  as.numeric(w)
}

# Event indicator as 0/1. Numbers must be 0/1, logicals TRUE for the event;
# a factor with two levels has its second level as the event, a character
# vector with two values its second value in sorted order; with `say`, a
# message names the value taken as the event.
event_indicator <- function(ev, name, say = TRUE) {
  what <- function(v) paste(utils::head(format(v), 5), collapse = ", ")
  if (is.matrix(ev) || inherits(ev, "Surv"))
    stop(sprintf("the event '%s' has %d columns; it must be one event indicator (0/1, logical or a two-level factor), and the time goes in 'time ='",
                 name, NCOL(ev)), call. = FALSE)
  if (is.logical(ev)) return(as.numeric(ev))
  text <- is.character(ev)
  if (text) ev <- factor(ev)
  if (is.factor(ev)) {
    lv <- levels(droplevels(ev))
    if (nlevels(ev) == 2L || length(lv) == 2L) {
      lv <- if (nlevels(ev) == 2L) levels(ev) else lv
      if (say)
        message(sprintf("tovald: '%s' is %s; taking \"%s\" as the event (%s) and \"%s\" as no event",
                        name, if (text) "text" else "a factor", lv[2L],
                        if (text) "the second of its sorted values" else "its second level", lv[1L]))
      return(as.numeric(ev == lv[2L]))
    }
    stop(sprintf("the event '%s' is a factor or text with %d value%s (%s); it must have two (the second, in the order of the levels, is the event)",
                 name, length(lv), if (length(lv) == 1L) "" else "s", what(lv)), call. = FALSE)
  }
  if (!is.numeric(ev))
    stop(sprintf("the event '%s' is of class '%s'; it must be 0/1, logical or a two-level factor",
                 name, class(ev)[1]), call. = FALSE)
  # (integers are 0/1 when their range is: checked without passes that
  # allocate)
  ok <- !anyNA(ev) && (if (is.integer(ev)) !length(ev) || (min(ev) >= 0L && max(ev) <= 1L) else all(ev == 0 | ev == 1))
  if (!ok) {
    bad <- unique(ev[!(ev %in% c(0, 1))])
    stop(sprintf("the event variable '%s' must be 0/1 (or logical, or a two-level factor); found %s",
                 name, what(bad)), call. = FALSE)
  }
  as.numeric(ev)
}

# Rows selected by `subset`: an expression evaluated in `data` and then in
# the environment tovald() was called from.
subset_rows <- function(subset, data, env) {
  if (is.null(subset)) return(data)
  s <- eval(subset, data, env)
  if (is.logical(s)) {
    if (length(s) != nrow(data))
      stop(sprintf("'subset' must be a logical vector of length nrow(data) = %d, or row indices",
                   nrow(data)), call. = FALSE)
    s <- s & !is.na(s)
  } else if (is.character(s) && !any(s %in% rownames(data))) {
    stop(sprintf("'subset' is the text \"%s\", which names no row of 'data'; write the condition without quotes, e.g. subset = %s",
                 s[1], s[1]), call. = FALSE)
  } else if (!is.numeric(s) && !is.character(s)) {
    stop("'subset' must be a logical vector or row indices", call. = FALSE)
  }
  out <- data[s, , drop = FALSE]
  if (!nrow(out)) stop("'subset' selects no rows", call. = FALSE)
  out
}

# A covariate design of one part: model frame (its terms carry predvars and
# data classes for safe prediction), matrix without the intercept column.
part_design <- function(f, data, where, threads = 1L) {
  mf <- stats::model.frame.default(f, data = data, na.action = stats::na.pass)
  tt <- attr(mf, "terms")
  M <- plain_design(tt, mf, threads)
  if (!is.null(M)) return(list(M = M, terms = tt, xlev = stats::.getXlevels(tt, mf), contrasts = NULL))
  M <- stats::model.matrix(tt, mf)
  contr <- attr(M, "contrasts")
  # no row names: a million of them cost time in every later step and
  # memory in every worker (and the columns without the intercept's are
  # taken in one copy by the engine, as a subset in R would copy the
  # row names too)
  keep <- colnames(M) != "(Intercept)"
  if (is.double(M) && any(keep)) {
    M1 <- TOVALDengine::kernel_take(M, which(keep))
    dimnames(M1) <- list(NULL, colnames(M)[keep])
    M <- M1
  } else {
    M <- M[, keep, drop = FALSE]
    rownames(M) <- NULL
  }
  list(M = M, terms = tt, xlev = stats::.getXlevels(tt, mf), contrasts = contr)
}

# The design of terms that are all plain numbers (double columns of the
# frame without attributes, each term one of them, no interactions): those
# columns side by side in one copy by the engine (on `threads`), as
# model.matrix() makes them without its intercept and without the row
# names it would make for a million subjects. NULL for any other terms.
plain_design <- function(tt, mf, threads = 1L) {
  lab <- attr(tt, "term.labels")
  if (!length(lab) || attr(tt, "response") != 0L || !is.null(attr(tt, "offset")) || any(attr(tt, "order") != 1L) ||
      !all(lab %in% names(mf)))
    return(NULL)
  cols <- lapply(lab, function(v) mf[[v]])
  if (!all(vapply(cols, function(v) is.double(v) && is.null(attributes(v)), NA))) return(NULL)
  M <- TOVALDengine::kernel_bind(cols, threads)
  dimnames(M) <- list(NULL, lab)
  M
}

# The data of a fit: event, times, clusters, the two covariate designs of
# the hazard part and the design of the cure part (`cure`: "covariates" for
# the columns of both hazard designs, "intercept" for none, or a one-sided
# formula with a design of its own, whose covariates need not be in the
# formula).
# With `checks = FALSE` (a share of data split by cluster, see
# tovald_shards()) the checks of the outcomes over all subjects are left to
# the caller, who has the counts of every share. The designs are made on
# `threads`.
tovald_frame <- function(formula, data, time, cluster, na.action, subset = NULL,
                         subset_env = environment(formula), cure = "covariates", say = TRUE, checks = TRUE,
                         threads = 1L) {
  env <- environment(formula)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  fp <- split_offsets(split_formula(formula))
  cluster <- cluster_of(fp, cluster)
  for (a in c("time", "cluster")) {
    v <- get(a)
    if (!is.character(v) || length(v) != 1L || is.na(v))
      stop(sprintf("'%s' must be the name of a column of 'data'", a), call. = FALSE)
  }
  check_lhs(fp$lhs, time)
  co <- take_offsets(if (inherits(cure, "formula")) cure_formula(cure))
  cf <- co$f
  vars <- check_columns(fp, if (is.null(co$f)) NULL else cure, data, time, cluster)
  d1 <- subset_rows(subset, data, subset_env)
  # a frame of a fit holds its event indicator and weights
  own <- intersect(c("(event)", "(weights)"), names(d1))
  d2 <- d1[, unique(c(vars, time, cluster, own)), drop = FALSE]
  d3 <- drop_missing(d2, na.action)
  nact <- attr(d3, "na.action")
  lhs_name <- paste(deparse(fp$lhs), collapse = "")
  if (is_counts(fp$lhs) && is.null(d3[["(event)"]])) {
    if (inherits(nact, "exclude"))
      stop("'na.action': na.exclude pads results to the rows of the data, but with a response cbind(events, non_events) the fit's rows are the data's split into events and non-events; use na.omit",
           call. = FALSE)
    d3 <- expand_counts(d3, eval(fp$lhs, d3, env), lhs_name)
  }
  ev <- if (!is.null(d3[["(event)"]])) d3[["(event)"]] else event_indicator(eval(fp$lhs, d3, env), lhs_name, say)
  wt <- frame_weights(d3)
  tt <- d3[[time]]
  check_times(tt, time)
  id <- d3[[cluster]]
  # the clusters in the order they first appear, and each subject's
  # (formed once for the checks and the model)
  ci <- cluster_index(id)
  lev <- ci$levels
  g <- ci$index
  if (checks) check_outcomes(ev, id, nocure = identical(cure, "none"), m = length(lev))
  if (is.null(fp$clus)) fp <- classify_terms(fp, d3, id, g)
  check_parts(fp, d3, id, cluster, g)
  dS <- part_design(fp$subj, d3, "subject", threads)
  dC <- part_design(fp$clus, d3, "cluster", threads)
  dA <- cure_part(cure, cf, d3, dS$M, dC$M, threads)
  xlev <- c(dS$xlev, dC$xlev, dA$xlev)
  off <- list(hazard = fp$offset, cure = co$offset)
  list(event = ev, weight = wt, offset_hazard = offset_values(off$hazard, d3, env, "hazard"),
       offset_cure = offset_values(off$cure, d3, env, "cure"), offsets = off,
       time = as.numeric(tt), id = id, cluster_index = list(levels = lev, index = g), X = dS$M, Z = dC$M, C = dA$M, cure = cure,
       terms_subj = dS$terms, terms_clus = dC$terms, terms_cure = dA$terms,
       xlev = xlev[!duplicated(names(xlev))],
       na.action = nact, formula = formula, split = two_part_formula(fp), frame = d3,
       time_name = time, cluster_name = cluster, contr_X = dS$contrasts, contr_Z = dC$contrasts,
       contr_C = dA$contrasts)
}

# The cure model as given to tovald(): "covariates", "intercept" or a
# one-sided formula (`~ 1` is one cure probability for all).
cure_arg <- function(cure) {
  if (identical(cure, c("covariates", "intercept", "none"))) return("covariates")
  if (inherits(cure, "formula")) return(cure_formula(cure))
  if (!is.character(cure) || length(cure) != 1L || !(cure %in% c("covariates", "intercept", "none")))
    stop("'cure' must be \"covariates\", \"intercept\", \"none\" or a one-sided formula of cure covariates, e.g. cure = ~ x1 + z1",
         call. = FALSE)
  cure
}

# A cure formula with a '.' (cure = ~ . + x3): the '.' stands for every
# covariate of the model formula, the default cure part.
cure_dot <- function(cure, formula) {
  if (!inherits(cure, "formula") || !("." %in% all.vars(cure))) return(cure)
  fp <- split_formula(formula)
  lab <- function(f) if (is.null(f)) character(0) else attr(stats::terms.formula(f), "term.labels")
  out <- stats::update.formula(part_formula(c(lab(fp$subj), lab(fp$clus)), environment(cure)), cure)
  cure_formula(out)
}

cure_formula <- function(cure) {
  if (length(cure) != 2L)
    stop("'cure' must be a one-sided formula of cure covariates, e.g. cure = ~ x1 + z1 (or \"covariates\" or \"intercept\")",
         call. = FALSE)
  if (count_bars(cure[[2]]))
    stop("'cure': the cure formula has no '|'; list the cure covariates, e.g. cure = ~ x1 + z1", call. = FALSE)
  if (!attr(stats::terms.formula(cure), "intercept"))
    stop("'cure': the cure part always has an intercept; remove the '- 1' or '+ 0'", call. = FALSE)
  cure
}

# The design of the cure part, without its intercept column: none
# ("intercept"), the design of the cure formula `cf`, with its own terms,
# factor levels and contrasts, or NULL for "covariates", whose cure part is
# the columns of both hazard designs side by side (not stored twice; terms,
# levels and contrasts NULL for both, whose new data are made from the
# hazard's designs).
cure_part <- function(cure, cf, d, X, Z, threads = 1L) {
  if (!is.null(cf)) return(part_design(cf, d, "cure", threads))
  M <- if (identical(cure, "intercept") || identical(cure, "none")) X[, 0L, drop = FALSE]
  list(M = M, terms = NULL, xlev = NULL, contrasts = NULL)
}

# The variables of the formula and the cure formula, all of which (and the
# columns of times and clusters) must be in `data`.
check_columns <- function(fp, cf, data, time, cluster) {
  hv <- c(all.vars(fp$lhs), all.vars(fp$subj), all.vars(fp$clus), unlist(lapply(fp$offset, all.vars)))
  vars <- unique(c(hv, all.vars(cf)))
  miss <- setdiff(c(vars, time, cluster), names(data))
  # a missing column of the cure formula alone is named as the cure's
  cmiss <- setdiff(miss, c(hv, time, cluster))
  if (length(miss) && length(cmiss) == length(miss))
    stop(sprintf("'cure': the cure covariate%s %s %s not found in 'data'", if (length(cmiss) > 1) "s" else "",
                 paste0("'", cmiss, "'", collapse = ", "), if (length(cmiss) > 1) "are" else "is"),
         call. = FALSE)
  if (length(miss))
    stop(sprintf("column%s %s not found in 'data'", if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  vars
}

# The rows of `d` kept by `na.action` (a function or its name), with a
# message of how many were dropped.
drop_missing <- function(d, na.action) {
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  # the usual actions return data without missing values as they are (but
  # na.omit() copies every column first)
  usual <- any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical, NA, na.action))
  out <- if (usual && !anyNA(d)) d else na.action(d)
  nact <- attr(out, "na.action")
  if (length(nact))
    message(sprintf("tovald: %d row%s with missing values dropped (na.action = %s)", length(nact),
                    if (length(nact) > 1) "s" else "", class(nact)[1]))
  if (!nrow(out)) stop("no rows left in 'data' after removing missing values", call. = FALSE)
  out
}

# Observation times: numeric, positive and finite.
check_times <- function(tt, time) {
  if (!is.numeric(tt)) stop(sprintf("time column '%s' must be numeric", time), call. = FALSE)
  # (all finite and positive from passes that allocate nothing)
  if (length(tt) && (anyNA(tt) || min(tt) <= 0 || max(tt) == Inf))
    stop(sprintf("time column '%s' must hold positive finite times; %d value%s not", time,
                 sum(!is.finite(tt) | tt <= 0), if (sum(!is.finite(tt) | tt <= 0) > 1) "s are" else " is"),
         call. = FALSE)
}

# A covariate in one part only, and the cluster covariates constant within
# every cluster.
check_parts <- function(fp, d, id, cluster, g = match(id, unique(id))) {
  both <- intersect(attr(stats::terms.formula(fp$subj), "term.labels"), attr(stats::terms.formula(fp$clus), "term.labels"))
  if (length(both))
    stop(sprintf("'formula': %s is in both parts; a covariate goes once, before '|' (subject level) or after it (cluster level)",
                 paste0("'", both, "'", collapse = ", ")), call. = FALSE)
  # cluster covariates constant within a cluster: every value equal to
  # the first of its cluster
  m <- if (length(g)) max(g) else 0L
  for (v in all.vars(fp$clus)) {
    if (varies_in_cluster(d[[v]], g, m)) {
      differs <- varies_within(d[[v]], g, first_of_cluster(g))
      bad <- as.character(sort(unique(id[differs])))
      stop(sprintf("cluster covariate '%s' varies within cluster%s %s of '%s' (it must be constant within a cluster)",
                   v, if (length(bad) > 1) "s" else "", paste(utils::head(bad, 5), collapse = ", "), cluster),
           call. = FALSE)
    }
  }
}
