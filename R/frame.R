# The model frame: formula, response, covariate designs.

split_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula: event ~ subject covariates | cluster covariates",
         call. = FALSE)
  rhs <- formula[[3]]
  if (!is.call(rhs) || !identical(rhs[[1]], as.name("|")))
    stop("'formula' needs a '|' separating subject covariates (before) from cluster covariates (after), e.g. event ~ x1 + x2 | z1",
         call. = FALSE)
  env <- environment(formula)
  list(lhs = formula[[2]],
       subj = stats::as.formula(call("~", rhs[[2]]), env = env),
       clus = stats::as.formula(call("~", rhs[[3]]), env = env))
}

tovald_frame <- function(formula, data, time, cluster, na.action) {
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  for (a in c("time", "cluster")) {
    v <- get(a)
    if (!is.character(v) || length(v) != 1L || is.na(v))
      stop(sprintf("'%s' must be the name of a column of 'data'", a), call. = FALSE)
  }
  fp <- split_formula(formula)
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
  full <- stats::as.formula(call("~", fp$lhs, call("+", fp$subj[[2]], fp$clus[[2]])),
                            env = environment(formula))
  d2 <- data[, unique(c(vars, time, cluster)), drop = FALSE]
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  d3 <- na.action(d2)
  nact <- attr(d3, "na.action")
  if (length(nact))
    message(sprintf("tovald: %d row%s with missing values dropped (na.action = %s)", length(nact),
                    if (length(nact) > 1) "s" else "", class(nact)[1]))
  if (!nrow(d3)) stop("no rows left in 'data' after removing missing values", call. = FALSE)
  mf <- stats::model.frame(full, data = d3, na.action = stats::na.pass)
  mf$.tovald_time <- d3[[time]]
  mf$.tovald_cluster <- d3[[cluster]]
  ev <- stats::model.response(mf)
  lhs_name <- deparse(fp$lhs)
  if (is.logical(ev)) ev <- as.numeric(ev)
  if (is.factor(ev) || !is.numeric(ev) || any(!(ev %in% c(0, 1)))) {
    bad <- unique(ev[!(ev %in% c(0, 1))])
    stop(sprintf("the event variable '%s' must be 0/1 (or logical); found %s", lhs_name,
                 paste(utils::head(format(bad), 5), collapse = ", ")), call. = FALSE)
  }
  tt <- mf$.tovald_time
  if (!is.numeric(tt)) stop(sprintf("time column '%s' must be numeric", time), call. = FALSE)
  if (any(!is.finite(tt)) || any(tt <= 0))
    stop(sprintf("time column '%s' must hold positive finite times; %d value%s not", time,
                 sum(!is.finite(tt) | tt <= 0), if (sum(!is.finite(tt) | tt <= 0) > 1) "s are" else " is"),
         call. = FALSE)
  id <- mf$.tovald_cluster
  # cluster covariates constant within a cluster
  for (v in all.vars(fp$clus)) {
    val <- mf[[v]]
    key <- if (is.numeric(val)) val else as.character(val)
    nvar <- tapply(key, id, function(u) length(unique(u)))
    if (any(nvar > 1)) {
      bad <- names(nvar)[nvar > 1]
      stop(sprintf("cluster covariate '%s' varies within cluster%s %s of '%s' (it must be constant within a cluster)",
                   v, if (length(bad) > 1) "s" else "", paste(utils::head(bad, 5), collapse = ", "), cluster),
           call. = FALSE)
    }
  }
  X <- stats::model.matrix(tS, mf)
  Z <- stats::model.matrix(tC, mf)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
  if (!ncol(X)) stop("the subject-level part of the formula gives no covariate column", call. = FALSE)
  if (!ncol(Z)) stop("the cluster-level part of the formula gives no covariate column", call. = FALSE)
  list(event = as.numeric(ev), time = as.numeric(tt), id = id, X = X, Z = Z,
       terms_subj = stats::delete.response(tS), terms_clus = tC,
       xlev = stats::.getXlevels(stats::terms(full), mf), rows = rownames(mf),
       na.action = nact, formula = formula, frame = d3, time_name = time, cluster_name = cluster,
       contr_X = attr(X, "contrasts"), contr_Z = attr(Z, "contrasts"))
}

