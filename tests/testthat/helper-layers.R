# The call graph of the package's R sources, read as text: which function
# mentions which. The R code is cut into layers, each using only those below
# it; a file's layer is the prefix of its name (see "Layout" in the README).

layer_rank <- c(base = 0L, frame = 1L, model = 2L, engine = 3L, optim = 4L, fit = 5L,
                infer = 6L, predict = 7L, methods = 8L, plot = 9L)

# Every function defined at the top of the files of `dir`, with its file.
source_functions <- function(dir) {
  owner <- character(); funs <- list()
  for (f in list.files(dir, pattern = "[.]R$", full.names = TRUE)) {
    e <- new.env()
    sys.source(f, envir = e, keep.source = FALSE)
    for (n in ls(e, all.names = TRUE)) if (is.function(e[[n]])) {
      owner[[n]] <- basename(f); funs[[n]] <- e[[n]]
    }
  }
  list(owner = owner, funs = funs)
}

# The names an expression uses: a function is used when its name stands
# anywhere (called, passed as a value, given as a default), whatever local
# name may shadow it, or when it is named in a string given to do.call(),
# match.fun(), get() and their kind. The element names after `$` and `@`
# are not uses.
by_name <- c("do.call", "match.fun", "get", "get0", "mget", "exists", "getFunction", "getExportedValue")
code_tokens <- function(x) {
  if (is.function(x)) return(unique(c(unlist(lapply(formals(x), code_tokens)), code_tokens(body(x)))))
  if (is.symbol(x)) return(as.character(x))
  if (is.call(x)) {
    parts <- as.list(x)
    fn <- if (is.symbol(parts[[1]])) as.character(parts[[1]]) else ""
    if (fn %in% c("$", "@")) parts <- parts[1:2]
    named <- if (fn %in% by_name && length(parts) > 1L && is.character(parts[[2]])) parts[[2]]
    return(unique(c(named, unlist(lapply(parts, function(e) if (!missing(e)) code_tokens(e))))))
  }
  if (is.pairlist(x) || is.expression(x) || is.list(x))
    return(unique(unlist(lapply(as.list(x), function(e) if (!missing(e)) code_tokens(e)))))
  NULL
}

# S3 generics a function may dispatch on: those of the package (they call
# UseMethod) and those of the packages it uses.
is_generic <- function(name, funs) {
  f <- funs[[name]]
  if (is.null(f)) for (ns in c("base", "stats", "utils", "graphics", "generics", "nlme")) {
    f <- get0(name, envir = asNamespace(ns), inherits = FALSE)
    if (!is.null(f)) break
  }
  is.function(f) && ("UseMethod" %in% code_tokens(f) || is.primitive(f))
}

# The methods of the package by generic: `print.summary.tovald` is a method
# of print.
s3_methods <- function(funs) {
  out <- list()
  for (n in names(funs)) {
    parts <- strsplit(n, ".", fixed = TRUE)[[1]]
    for (k in seq_len(length(parts) - 1L)) {
      g <- paste(parts[seq_len(k)], collapse = ".")
      if (is_generic(g, funs)) { out[[g]] <- c(out[[g]], n); break }
    }
  }
  out
}

# The functions an expression calls by name (`f(x)`, `stats::f(x)`, or
# `do.call("f", ...)` and its kind), with the names it passes as values
# that are bound to nothing local: the uses that can dispatch.
call_heads <- function(x) {
  if (is.function(x)) return(unique(c(unlist(lapply(formals(x), call_heads)), call_heads(body(x)))))
  if (!(is.call(x) || is.pairlist(x) || is.expression(x) || is.list(x))) return(NULL)
  here <- NULL
  if (is.call(x)) {
    h <- x[[1]]
    if (is.call(h) && as.character(h[[1]]) %in% c("::", ":::")) h <- h[[3]]
    if (is.symbol(h)) here <- as.character(h)
    if (identical(here, "$") || identical(here, "@")) x <- x[1:2]
    if (any(here %in% by_name) && length(x) > 1L && is.character(x[[2]])) here <- c(here, x[[2]])
  }
  unique(c(here, unlist(lapply(as.list(x), function(e) if (!missing(e)) call_heads(e)))))
}
generic_uses <- function(f) unique(c(call_heads(f), codetools::findGlobals(f, merge = FALSE)$variables))

# The edges from each function to the functions it uses; a call of a
# generic uses every method of it.
call_edges <- function(src) {
  meth <- s3_methods(src$funs)
  edges <- lapply(names(src$funs), function(n) {
    f <- src$funs[[n]]
    used <- c(intersect(code_tokens(f), names(src$funs)), unlist(meth[intersect(generic_uses(f), names(meth))]))
    setdiff(unique(used), n)
  })
  stats::setNames(edges, names(src$funs))
}

# The groups of two or more files that use each other, directly or not.
file_cycles <- function(src, edges) {
  files <- sort(unique(src$owner))
  reach <- matrix(FALSE, length(files), length(files), dimnames = list(files, files))
  for (n in names(edges)) reach[src$owner[[n]], src$owner[edges[[n]]]] <- TRUE
  diag(reach) <- TRUE
  repeat {
    nxt <- (reach %*% reach) > 0
    if (all(nxt == reach)) break
    reach <- nxt
  }
  both <- reach & t(reach)
  groups <- unique(lapply(files, function(f) files[both[f, ]]))
  Filter(function(g) length(g) > 1L, groups)
}

# What breaks the layer rule in the sources of `dir`: files without a layer
# prefix, uses of a higher layer, and cycles of files.
layer_problems <- function(dir) {
  src <- source_functions(dir)
  rank <- stats::setNames(layer_rank[sub("-.*", "", src$owner)], names(src$owner))
  out <- sprintf("%s has no layer prefix", unique(src$owner[is.na(rank)]))
  edges <- call_edges(src)
  for (n in names(edges)) {
    bad <- edges[[n]][rank[edges[[n]]] > rank[[n]]]
    bad <- bad[!is.na(bad)]
    if (length(bad)) out <- c(out, sprintf("%s (%s) uses %s", n, src$owner[[n]],
                                         paste(sprintf("%s (%s)", bad, src$owner[bad]), collapse = ", ")))
  }
  c(out, vapply(file_cycles(src, edges), function(g) paste("cycle of files:", paste(g, collapse = " -> ")), ""))
}
