# Malformed values for one argument, by its type and role, and a seeded
# random mutator that combines them.
#
# A mutation is list(label, value, expect), expect being
#   NULL    any outcome that is an R error with a message or a value of the
#           result's R shape is acceptable;
#   "same"  the call is documented to be unaffected (attributes of a vector are
#           ignored, entries beyond the m clusters are never read, columns of
#           ghq beyond 2 are ignored): the result must be identical to the
#           valid call's.

INT_MAX <- .Machine$integer.max

mut <- function(label, value, expect = NULL) list(label = label, value = value, expect = expect)

# Values that are wrong whatever the argument's type.
generic_mutations <- function() {
  list(
    mut("NULL", NULL),
    mut("character", "a"),
    mut("character vector", c("1", "2", "3")),
    mut("NA (logical)", NA),
    mut("NA_real_", NA_real_),
    mut("NaN", NaN),
    mut("Inf", Inf),
    mut("-Inf", -Inf),
    mut("numeric(0)", numeric(0)),
    mut("logical(0)", logical(0)),
    mut("list(1)", list(1)),
    mut("empty list", list()),
    mut("symbol", quote(a_symbol)),
    mut("function", function(x) x),
    mut("environment", list2env(list(a = 1))),
    mut("complex 0i", 1 + 0i),
    mut("raw", as.raw(1:3))
  )
}

count_mutations <- function(name, value) {
  list(
    mut("0L", 0L), mut("-1L", -1L), mut("1L", 1L), mut("2L", 2L),
    mut("value + 1", as.integer(value) + 1L), mut("value - 1", as.integer(value) - 1L),
    mut("NA_integer_", NA_integer_), mut("-.Machine$integer.max", -INT_MAX),
    mut("INT_MAX", INT_MAX), mut("INT_MAX - 1", INT_MAX - 1L),
    mut("2^30", 1073741824L), mut("2^30 - 1", 1073741823L), mut("1e9 (int)", 1000000000L),
    mut("1e6", 1000000L), mut("1e300 (double)", 1e300), mut("-1e300", -1e300),
    mut("2^31 (double)", 2147483648), mut("-2^31 (double)", -2147483648),
    mut("2.9 truncated", as.numeric(value) + 0.9, expect = "same"),
    mut("TRUE", TRUE), mut("c(v, v)", c(value, value)), mut("integer(0)", integer(0)),
    mut("list(v)", list(value)), mut("matrix(v)", matrix(value)), mut("-0.5", -0.5)
  )
}

double_mutations <- function(value) {
  list(
    mut("0", 0), mut("-0", -0), mut("-1", -1), mut("1e300", 1e300), mut("-1e300", -1e300),
    mut("5e-324", 5e-324), mut("1e-300", 1e-300), mut("800", 800), mut("-800", -800),
    mut("TRUE", TRUE), mut("1L", 1L), mut("c(v, v)", c(value, value)),
    mut("matrix(v)", matrix(value)), mut("NA_integer_", NA_integer_)
  )
}

logical_mutations <- function(value) {
  list(mut("FALSE", FALSE), mut("0", 0), mut("2", 2), mut("-1", -1), mut("1e300", 1e300),
       mut("c(TRUE, FALSE)", c(TRUE, FALSE)), mut("NA_integer_", NA_integer_))
}

nvec_mutations <- function(value) {
  n <- length(value)
  one <- function(v, label) mut(paste("nvec[1] =", label), replace(value, 1, v))
  list(
    one(1e300, "1e300"), one(-1e300, "-1e300"), one(NaN, "NaN"), one(NA, "NA"),
    one(Inf, "Inf"), one(-Inf, "-Inf"), one(-1, "-1"), one(-0.5, "-0.5"), one(0, "0"),
    one(2147483648, "2^31"), one(2147483647, "INT_MAX"), one(-2147483649, "-2^31 - 1"),
    one(-2147483648, "-2^31"), one(1e9, "1e9"), one(value[1] + 0.5, "n + 0.5"),
    one(value[1] + 1, "n + 1"), one(value[1] - 1, "n - 1"), one(0.999, "0.999"),
    mut(paste("nvec[", n, "] = NaN"), replace(value, n, NaN)),
    mut(paste("nvec[", n, "] = 1e300"), replace(value, n, 1e300)),
    mut(paste("nvec[", n, "] = -1"), replace(value, n, -1)),
    mut("all NaN", rep(NaN, n)), mut("all 1e300", rep(1e300, n)), mut("all -1", rep(-1, n)),
    mut("integer nvec", as.integer(value), expect = "same")
  )
}

vector_mutations <- function(name, value) {
  n <- length(value)
  out <- list(
    mut("one short", value[-n]), mut("one long", c(value, value[1]),
                                      expect = if (name %in% cluster_args) "same"),
    mut("length 1", value[1]), mut("doubled", c(value, value)),
    mut("as list", as.list(value)), mut("as character", as.character(value)),
    mut("as matrix (dims ignored)", matrix(value), expect = "same"),
    mut("as row matrix (dims ignored)", matrix(value, 1), expect = "same"),
    mut("first NA", replace(value, 1, NA)), mut("first NaN", replace(value, 1, NaN)),
    mut("first Inf", replace(value, 1, Inf)), mut("last -Inf", replace(value, n, -Inf)),
    mut("all NaN", rep(NaN, n)), mut("all 1e300", rep(1e300, n)), mut("all -1e300", rep(-1e300, n)),
    mut("all 0", rep(0, n)), mut("integer NA", replace(rep(1L, n), 1, NA)),
    mut("logical", rep(TRUE, n)), mut("data.frame", data.frame(v = value)),
    mut("long (1000)", rep(value, length.out = 1000)),
    mut("3-d array", array(value, c(n, 1, 1)))
  )
  if (name == "nvec") out <- c(out, nvec_mutations(value))
  out
}

matrix_mutations <- function(name, value) {
  r <- nrow(value); c <- ncol(value)
  out <- list(
    mut("plain vector", as.vector(value)),
    mut("0 rows", value[0, , drop = FALSE]), mut("0 columns", value[, 0, drop = FALSE]),
    mut("0 x 0", matrix(0, 0, 0)), mut("transposed", t(value)),
    mut("one row short", value[-r, , drop = FALSE]),
    mut("one row long", rbind(value, value[1, ]), expect = if (name == "zmat") "same"),
    mut("one column short", value[, -c, drop = FALSE]),
    mut("one column long", cbind(value, value[, 1]), expect = if (name == "ghq") "same"),
    mut("first NA", replace(value, 1, NA)), mut("first NaN", replace(value, 1, NaN)),
    mut("first Inf", replace(value, 1, Inf)), mut("all -Inf", replace(value, TRUE, -Inf)),
    mut("all 1e300", replace(value, TRUE, 1e300)),
    mut("integer matrix", matrix(as.integer(round(value)), r, c)),
    mut("logical matrix", matrix(TRUE, r, c)),
    mut("character matrix", matrix(as.character(value), r, c)),
    mut("3-d array", array(value, c(r, c, 1))), mut("data.frame", as.data.frame(value)),
    mut("list", as.list(value)), mut("1 x 1", value[1, 1, drop = FALSE]),
    mut("big (200 x 200)", matrix(0.1, 200, 200))
  )
  out
}

# A list of vectors (FV) or matrices (FM).
field_mutations <- function(name, value, matrices) {
  m <- length(value)
  el <- value[[1]]
  bad_el <- function(v, label) mut(paste("element 1:", label), replace(value, 1, list(v)))
  out <- list(
    mut("one short", value[-m]),
    mut("one long", c(value, value[1]), expect = if (name %in% cluster_args) "same"),
    mut("vector instead of list", unlist(value)),
    mut("matrix instead of list", if (matrices) value[[1]] else matrix(unlist(value))),
    mut("nested list", list(value)), mut("list of NULL", rep(list(NULL), m)),
    bad_el("a", "character"), bad_el(NULL, "NULL"), bad_el(list(1), "list"),
    bad_el(NA, "NA"), bad_el(function() 1, "function"),
    mut("data.frame", as.data.frame(lapply(value, function(v) v[1]))),
    mut("named list", setNames(value, paste0("c", seq_len(m))), expect = "same")
  )
  if (matrices) {
    out <- c(out, list(
      mut("elements are vectors (not matrices)", lapply(value, as.vector)),
      bad_el(t(el), "transposed"), bad_el(el[0, , drop = FALSE], "0 rows"),
      bad_el(el[, 0, drop = FALSE], "0 columns"), bad_el(matrix(0, 0, 0), "0 x 0"),
      bad_el(el[-nrow(el), , drop = FALSE], "one row short"), bad_el(rbind(el, el[1, ]), "one row long"),
      bad_el(el[, -ncol(el), drop = FALSE], "one column short"),
      bad_el(cbind(el, el[, 1]), "one column long"), bad_el(replace(el, 1, NaN), "NaN entry"),
      bad_el(replace(el, 1, Inf), "Inf entry"), bad_el(replace(el, 1, NA), "NA entry"),
      bad_el(matrix("a", nrow(el), ncol(el)), "character matrix"),
      bad_el(array(el, c(dim(el), 1)), "3-d array"), bad_el(as.data.frame(el), "data.frame"),
      bad_el(matrix(as.integer(round(el)), nrow(el)), "integer matrix"),
      mut("all elements 0 x 0", rep(list(matrix(0, 0, 0)), m))))
  } else {
    out <- c(out, list(
      bad_el(el[-length(el)], "one short"), bad_el(c(el, el[1]), "one long"),
      bad_el(numeric(0), "empty"), bad_el(replace(el, 1, NaN), "NaN"),
      bad_el(replace(el, 1, Inf), "Inf"), bad_el(matrix(el), "matrix (dims ignored)"),
      mut("elements are matrices (dims ignored)", lapply(value, matrix), expect = "same"),
      mut("all elements empty", rep(list(numeric(0)), m))))
  }
  out
}

# Every single-argument mutation of one routine's valid list.
single_mutations <- function(args, types) {
  out <- list()
  for (k in seq_along(args)) {
    name <- names(args)[k]; type <- types[k]; value <- args[[k]]
    ms <- c(generic_mutations(), switch(type,
      V = vector_mutations(name, value),
      M = matrix_mutations(name, value),
      FV = field_mutations(name, value, FALSE),
      FM = field_mutations(name, value, TRUE),
      d = double_mutations(value),
      i = count_mutations(name, value),
      l = logical_mutations(value)))
    for (mu in ms) out[[length(out) + 1L]] <- list(changes = setNames(list(mu$value), name),
                                                   label = paste0(name, ": ", mu$label),
                                                   expect = mu$expect)
  }
  out
}

# Combinations that the hardening against undefined behaviour is about:
# counts near the int range (index arithmetic such as 2p+2q+2), huge counts
# (allocations), cluster sizes that cannot be truncated to an int.
scenario_mutations <- function(args, types) {
  nm <- names(args)
  has <- function(...) all(c(...) %in% nm)
  out <- list()
  add <- function(label, changes, slow = FALSE)
    out[[length(out) + 1L]] <<- list(changes = changes, label = label, expect = NULL, slow = slow)
  if (has("p", "q")) {
    add("p = q = INT_MAX", list(p = INT_MAX, q = INT_MAX))
    add("p = q = 2^30", list(p = 1073741824L, q = 1073741824L))
    add("p = q = 1e9", list(p = 1000000000L, q = 1000000000L))
    add("p = INT_MAX, q = -INT_MAX", list(p = INT_MAX, q = -INT_MAX))
    add("p = -INT_MAX, q = -INT_MAX", list(p = -INT_MAX, q = -INT_MAX))
    add("p = INT_MAX, q = 1", list(p = INT_MAX, q = 1L))
    add("p = 1, q = INT_MAX", list(p = 1L, q = INT_MAX))
    add("p = q = 0", list(p = 0L, q = 0L))
    add("p = q = -1", list(p = -1L, q = -1L))
    if (has("ni")) {
      add("p = q = 1e9, ni = 0", list(p = 1000000000L, q = 1000000000L, ni = 0L))
      add("p = q = INT_MAX, ni = INT_MAX", list(p = INT_MAX, q = INT_MAX, ni = INT_MAX))
    }
    if (has("m")) add("p = q = 1e9, m = 0", list(p = 1000000000L, q = 1000000000L, m = 0L))
  }
  if (has("ni")) {
    add("ni = INT_MAX", list(ni = INT_MAX))
    add("ni = 1e9", list(ni = 1000000000L))
    add("ni = -INT_MAX", list(ni = -INT_MAX))
  }
  if (has("m")) {
    add("m = INT_MAX", list(m = INT_MAX))
    add("m = 1e9", list(m = 1000000000L))
    add("m = 1e8", list(m = 100000000L))
    add("m = -INT_MAX", list(m = -INT_MAX))
    add("m = 0", list(m = 0L))
    if (has("ghq")) {
      add("m = 1e8, ghq 0 rows", list(m = 100000000L, ghq = args$ghq[0, , drop = FALSE]))
      # one addition per cluster in the marginal log-likelihood: seconds
      add("m = INT_MAX, ghq 0 rows", list(m = INT_MAX, ghq = args$ghq[0, , drop = FALSE]), slow = TRUE)
      add("m = 0, ghq 0 x 0", list(m = 0L, ghq = matrix(0, 0, 0)))
    }
    if (has("nvec")) {
      add("m = 1e8, nvec 1e300", list(m = 100000000L, nvec = rep(1e300, length(args$nvec))))
      add("nvec all 1e9", list(nvec = rep(1e9, length(args$nvec))))
      add("nvec all INT_MAX", list(nvec = rep(2147483647, length(args$nvec))))
    }
  }
  if (has("ghq", "gmat", "uF")) {
    # no node, with E-step results of that shape
    add("no node: ghq, gmat 0 rows, uF 0 columns",
        list(ghq = args$ghq[0, , drop = FALSE], gmat = args$gmat[0, , drop = FALSE],
             uF = lapply(args$uF, function(u) u[, 0, drop = FALSE])))
    add("no node, m = 0", list(ghq = args$ghq[0, , drop = FALSE], gmat = args$gmat[0, , drop = FALSE],
                               uF = lapply(args$uF, function(u) u[, 0, drop = FALSE]), m = 0L))
  }
  if (has("ghq")) {
    add("ghq 0 rows", list(ghq = args$ghq[0, , drop = FALSE]))
    add("ghq 1 column", list(ghq = args$ghq[, 1, drop = FALSE]))
    add("ghq 0 x 0", list(ghq = matrix(0, 0, 0)))
  }
  out
}

# One random value for an argument of a type: either one of its malformed
# values or a fresh random shape.
random_value <- function(name, type, value, pool) {
  if (runif(1) < 0.6) return(pool[[sample.int(length(pool), 1)]]$value)
  specials <- c(0, -0, 1, -1, NA, NaN, Inf, -Inf, 1e300, -1e300, 0.5, 2.5, 1e-300)
  rv <- function(n) {
    v <- round(rnorm(n), 2)
    if (n > 0 && runif(1) < 0.5) v[sample.int(n, 1)] <- sample(specials, 1)
    v
  }
  rm <- function() { r <- sample(0:5, 1); c <- sample(0:5, 1); matrix(rv(r * c), r, c) }
  switch(type,
    V = rv(sample(0:12, 1)),
    M = rm(),
    FV = lapply(seq_len(sample(0:6, 1)), function(i) rv(sample(0:5, 1))),
    FM = lapply(seq_len(sample(0:6, 1)), function(i) if (runif(1) < 0.9) rm() else rv(3)),
    d = sample(specials, 1),
    i = sample(c(-2L, -1L, 0L, 1L, 2L, 3L, 4L, NA_integer_, INT_MAX, -INT_MAX, 1073741824L, 1000000000L), 1),
    l = sample(c(TRUE, FALSE, NA), 1))
}

random_mutations <- function(args, types, n, pools) {
  out <- vector("list", n)
  for (s in seq_len(n)) {
    k <- if (length(args) < 2) 1L else sample(2:min(4, length(args)), 1)
    which <- sample.int(length(args), k)
    changes <- list()
    for (w in which) {
      nm <- names(args)[w]
      changes[nm] <- list(random_value(nm, types[w], args[[w]], pools[[nm]]))
    }
    out[[s]] <- list(changes = changes, label = paste0("random #", s, ": ", paste(names(changes), collapse = ", ")),
                     expect = NULL)
  }
  out
}

# Single-argument pools per argument, for the random mutator.
mutation_pools <- function(args, types) {
  pools <- list()
  for (k in seq_along(args)) {
    name <- names(args)[k]; value <- args[[k]]
    pools[[name]] <- c(generic_mutations(), switch(types[k],
      V = vector_mutations(name, value), M = matrix_mutations(name, value),
      FV = field_mutations(name, value, FALSE), FM = field_mutations(name, value, TRUE),
      d = double_mutations(value), i = count_mutations(name, value), l = logical_mutations(value)))
  }
  pools
}
