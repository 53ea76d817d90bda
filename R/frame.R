# The model frame: formula, response, covariate designs.

# Strip redundant parentheses: update() writes `event ~ (x1 | z1)`.
strip_parens <- function(e) {
  while (is.call(e) && identical(e[[1]], as.name("("))) e <- e[[2]]
  e
}

count_bars <- function(e) sum(all.names(e) == "|")

split_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula: event ~ subject covariates | cluster covariates",
         call. = FALSE)
  rhs <- strip_parens(formula[[3]])
  if (!is.call(rhs) || !identical(rhs[[1]], as.name("|")))
    stop("'formula' needs a '|' separating subject covariates (before) from cluster covariates (after), e.g. event ~ x1 + x2 | z1",
         call. = FALSE)
  if (count_bars(rhs) > 1L)
    stop(sprintf("'formula' has %d '|': one '|' separates the subject covariates (before) from the cluster covariates (after), e.g. event ~ x1 + x2 | z1 + z2",
                 count_bars(rhs)), call. = FALSE)
  env <- environment(formula)
  list(lhs = formula[[2]],
       subj = stats::as.formula(call("~", rhs[[2]]), env = env),
       clus = stats::as.formula(call("~", rhs[[3]]), env = env))
}

# The response must be a single event indicator; the observation time has
# its own argument.
check_lhs <- function(lhs, time) {
  if (is.call(lhs)) {
    f <- deparse(lhs[[1]])
    if (f %in% c("Surv", "survival::Surv", "cbind"))
      stop(sprintf("the response '%s' is not supported: the response must be one event indicator (0/1, logical or a two-level factor), e.g. event ~ x1 | z1; the observation time goes in 'time =' (now \"%s\")",
                   paste(deparse(lhs), collapse = ""), time), call. = FALSE)
  }
}

# Event indicator as 0/1. Numbers must be 0/1, logicals TRUE for the event;
# a factor with two levels has its second level as the event, a character
# vector with two values its second value in sorted order.
event_indicator <- function(ev, name) {
  what <- function(v) paste(utils::head(format(v), 5), collapse = ", ")
  if (is.matrix(ev) || inherits(ev, "Surv"))
    stop(sprintf("the event '%s' has %d columns; it must be one event indicator (0/1, logical or a two-level factor), and the time goes in 'time ='",
                 name, NCOL(ev)), call. = FALSE)
  if (is.logical(ev)) return(as.numeric(ev))
  if (is.character(ev)) ev <- factor(ev)
  if (is.factor(ev)) {
    lv <- levels(droplevels(ev))
    if (nlevels(ev) == 2L) return(as.numeric(ev == levels(ev)[2L]))
    if (length(lv) == 2L) return(as.numeric(ev == lv[2L]))
    stop(sprintf("the event '%s' is a factor or text with %d value%s (%s); it must have two (the second, in the order of the levels, is the event)",
                 name, length(lv), if (length(lv) == 1L) "" else "s", what(lv)), call. = FALSE)
  }
  if (!is.numeric(ev))
    stop(sprintf("the event '%s' is of class '%s'; it must be 0/1, logical or a two-level factor",
                 name, class(ev)[1]), call. = FALSE)
  if (any(!(ev %in% c(0, 1)))) {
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
  } else if (!is.numeric(s) && !is.character(s)) {
    stop("'subset' must be a logical vector or row indices", call. = FALSE)
  }
  out <- data[s, , drop = FALSE]
  if (!nrow(out)) stop("'subset' selects no rows", call. = FALSE)
  out
}

# A covariate design of one part: model frame (its terms carry predvars and
# data classes for safe prediction), matrix without the intercept column.
part_design <- function(f, data, where) {
  mf <- stats::model.frame(f, data = data, na.action = stats::na.pass)
  tt <- stats::terms(mf)
  if (!is.null(attr(tt, "offset")))
    stop(sprintf("offset() terms are not supported in the formula (found %s in the %s part); remove them",
                 paste(vapply(as.list(attr(tt, "variables"))[-1L][attr(tt, "offset")],
                              function(e) paste(deparse(e), collapse = ""), ""), collapse = ", "), where),
         call. = FALSE)
  M <- stats::model.matrix(tt, mf)
  contr <- attr(M, "contrasts")
  M <- M[, colnames(M) != "(Intercept)", drop = FALSE]
  # no row names: a million of them cost time in every later step and
  # memory in every worker
  rownames(M) <- NULL
  list(M = M, terms = tt, xlev = stats::.getXlevels(tt, mf), contrasts = contr)
}

tovald_frame <- function(formula, data, time, cluster, na.action, subset = NULL,
                         subset_env = environment(formula)) {
  env <- environment(formula)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  for (a in c("time", "cluster")) {
    v <- get(a)
    if (!is.character(v) || length(v) != 1L || is.na(v))
      stop(sprintf("'%s' must be the name of a column of 'data'", a), call. = FALSE)
  }
  fp <- split_formula(formula)
  check_lhs(fp$lhs, time)
  vars <- unique(c(all.vars(fp$lhs), all.vars(fp$subj), all.vars(fp$clus)))
  miss <- setdiff(c(vars, time, cluster), names(data))
  if (length(miss))
    stop(sprintf("column%s %s not found in 'data'", if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  tS <- stats::terms(fp$subj); tC <- stats::terms(fp$clus)
  if (!length(attr(tS, "term.labels")))
    stop("the formula has no subject-level covariate before '|' (at least one is needed)", call. = FALSE)
  if (!length(attr(tC, "term.labels")))
    stop("the formula has no cluster-level covariate after '|' (at least one is needed)", call. = FALSE)
  d1 <- subset_rows(subset, data, subset_env)
  d2 <- d1[, unique(c(vars, time, cluster)), drop = FALSE]
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  # the usual actions return data without missing values as they are (but
  # na.omit() copies every column first)
  usual <- any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical, NA, na.action))
  d3 <- if (usual && !anyNA(d2)) d2 else na.action(d2)
  nact <- attr(d3, "na.action")
  if (length(nact))
    message(sprintf("tovald: %d row%s with missing values dropped (na.action = %s)", length(nact),
                    if (length(nact) > 1) "s" else "", class(nact)[1]))
  if (!nrow(d3)) stop("no rows left in 'data' after removing missing values", call. = FALSE)
  lhs_name <- paste(deparse(fp$lhs), collapse = "")
  ev <- event_indicator(eval(fp$lhs, d3, env), lhs_name)
  tt <- d3[[time]]
  if (!is.numeric(tt)) stop(sprintf("time column '%s' must be numeric", time), call. = FALSE)
  if (any(!is.finite(tt)) || any(tt <= 0))
    stop(sprintf("time column '%s' must hold positive finite times; %d value%s not", time,
                 sum(!is.finite(tt) | tt <= 0), if (sum(!is.finite(tt) | tt <= 0) > 1) "s are" else " is"),
         call. = FALSE)
  id <- d3[[cluster]]
  check_outcomes(ev, id)
  # cluster covariates constant within a cluster: every value equal to
  # the first of its cluster
  g <- match(id, unique(id))
  lead <- !duplicated(g)
  for (v in all.vars(fp$clus)) {
    val <- d3[[v]]
    key <- if (is.numeric(val)) val else as.character(val)
    first <- key[lead][g]
    differs <- (key != first) | (is.na(key) != is.na(first))
    differs[is.na(differs)] <- FALSE
    if (any(differs)) {
      bad <- as.character(sort(unique(id[differs])))
      stop(sprintf("cluster covariate '%s' varies within cluster%s %s of '%s' (it must be constant within a cluster)",
                   v, if (length(bad) > 1) "s" else "", paste(utils::head(bad, 5), collapse = ", "), cluster),
           call. = FALSE)
    }
  }
  dS <- part_design(fp$subj, d3, "subject")
  dC <- part_design(fp$clus, d3, "cluster")
  X <- dS$M; Z <- dC$M
  if (!ncol(X)) stop("the subject-level part of the formula gives no covariate column", call. = FALSE)
  if (!ncol(Z)) stop("the cluster-level part of the formula gives no covariate column", call. = FALSE)
  list(event = ev, time = as.numeric(tt), id = id, X = X, Z = Z,
       terms_subj = dS$terms, terms_clus = dC$terms,
       xlev = c(dS$xlev, dC$xlev[setdiff(names(dC$xlev), names(dS$xlev))]),
       na.action = nact, formula = formula, frame = d3, time_name = time, cluster_name = cluster,
       contr_X = dS$contrasts, contr_Z = dC$contrasts)
}
