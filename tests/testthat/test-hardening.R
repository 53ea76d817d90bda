# Malformed input: a few representative bad inputs per routine family (the
# campaign of tests/campaign/ is the broad net), and the hardening of inputs
# whose handling would otherwise be undefined: cluster sizes that cannot be
# truncated to an int, missing counts, counts near the int range, huge counts.

source(test_path("..", "campaign", "fixtures.R"), local = TRUE)
V <- valid_args()

call_with <- function(routine, ...) {
  a <- V[[routine]]
  new <- list(...)
  for (nm in names(new)) a[nm] <- list(new[[nm]])
  do.call(getExportedValue("TOVALD", routine), a)
}
message_of <- function(routine, ...) conditionMessage(error_of(call_with(routine, ...)))

test_that("every valid argument list of the campaign gives a value", {
  for (r in names(V)) expect_false(inherits(try(call_with(r), silent = TRUE), "try-error"), info = r)
})

test_that("conversions refuse malformed arguments of every family with R's messages", {
  cases <- list(
    list("likelihoodfunc_i", list(x = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
    list("likelihoodfunc1", list(x = c(0.5, -1, 2)), "Not a matrix."),
    list("likelihoodfunc_i", list(theta = list(1, 2)), "Not compatible with requested type: [type=list; target=double]."),
    list("Loglikelihood", list(basisF = list(1:3)), "Not a matrix."),
    list("Loglikelihood", list(deltaF = list("a")), "Not compatible with requested type: [type=character; target=double]."),
    list("testquadrature1", list(cweights = "a"), "Not compatible with requested type: [type=character; target=double]."),
    list("penaltyterm", list(lambda = numeric(0)), "Expecting a single value: [extent=0]."),
    list("logcauchy", list(theta = NULL), "Not compatible with requested type: [type=NULL; target=double]."),
    list("logcauchy", list(theta = numeric(0)), "Col::subvec(): indices out of bounds or incorrectly used"),
    list("loglikelihoodtest", list(b = c(1, 2)), "Expecting a single value: [extent=2]."),
    list("firstderiv_icure", list(basis = c(1, 2, 3)), "Not a matrix."),
    list("uicure", list(alpha0 = "a"), "Not compatible with requested type: [type=character; target=double]."),
    list("g0bcure", list(x = array(1, c(3, 2, 1))), "Not a matrix."),
    list("g0bcure", list(x = data.frame(a = 1:3)), "Not compatible with requested type: [type=list; target=double]."),
    list("uijq", list(xF = list(1, 2, 3)), "Not a matrix."),
    list("NormalConstantcure", list(deltaF = list(list(1))), "Not compatible with requested type: [type=list; target=double]."),
    list("g0bmat", list(ghq = 1:10), "Not a matrix."),
    list("Q1", list(uF = lapply(V$Q1$uF, as.vector)), "Not a matrix."),
    list("Q1cure", list(theta1 = c(1, 2)), "Expecting a single value: [extent=2]."),
    list("Q2", list(omega = 1:9), "Not a matrix."),
    list("Q2cure", list(cauchy = "yes"), "Not compatible with requested type: [type=character; target=logical].")
  )
  for (cs in cases) expect_identical(do.call(message_of, c(cs[[1]], cs[[2]])), cs[[3]], info = cs[[1]])
})

test_that("shape errors of every family end in the matrix library's messages", {
  cases <- list(
    list("likelihoodfunc_i", list(x = V$likelihoodfunc_i$x[1:2, , drop = FALSE]), "Mat::row(): index out of bounds"),
    list("likelihoodfunccure", list(basis = V$likelihoodfunccure$basis[0, , drop = FALSE]),
         "matrix multiplication: incompatible matrix dimensions: 1x3 and 0x1"),
    list("Loglikelihood", list(nvec = c(2, 3, 1)), "Mat::operator(): index out of bounds"),
    list("testquadrature1", list(zmat = matrix(0, 4, 2)), "copy into submatrix: incompatible matrix dimensions: 1x1 and 2x1"),
    list("loglikelihoodtest", list(delta = 1), "Mat::operator(): index out of bounds"),
    list("firstderiv_i", list(delta = c(1, 0)), "element-wise multiplication: incompatible matrix dimensions: 2x1 and 3x1"),
    list("uicure", list(ni = 2L), "element-wise multiplication: incompatible matrix dimensions: 2x1 and 3x1"),
    list("g0bcure", list(ni = 4L), "Mat::operator(): index out of bounds"),
    list("uijq", list(nvec = c(2, 2, 1)), "copy into submatrix: incompatible matrix dimensions: 2x1 and 3x1"),
    list("NormalConstant", list(basisF = V$NormalConstant$basisF[1:2]), "field::operator(): index out of bounds"),
    list("g0bmatcure", list(zmat = matrix(0, 2, 1)), "Mat::row(): index out of bounds"),
    list("Q1", list(gmat = V$Q1$gmat[, 1:2]), "Mat::col(): index out of bounds"),
    list("Q1cure", list(nconst = 1), "Mat::operator(): index out of bounds"),
    list("Q2", list(omega = diag(2)), "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x2")
  )
  for (cs in cases) expect_identical(do.call(message_of, c(cs[[1]], cs[[2]])), cs[[3]], info = cs[[1]])
})

test_that("a cluster size that is not a finite number in the int range is refused, naming nvec", {
  readers <- c("Loglikelihood", "Loglikelihoodcure", "testquadrature1", "uijq", "uijqcure", "NormalConstant",
               "NormalConstantcure", "g0bmat", "g0bmatcure", "Q1cure", "Q2", "Q2cure")
  for (r in readers) {
    for (v in list(NaN, NA, Inf, -Inf, 1e300, -1e300, 2147483648, -2147483649)) {
      msg <- message_of(r, nvec = replace(V[[r]]$nvec, 2, v))
      expect_match(msg, "^nvec\\[2\\] = .* is not a valid cluster size", info = paste(r, v))
    }
    # the largest and smallest truncatable sizes are sizes (and then too large for the data)
    expect_false(grepl("not a valid cluster size", message_of(r, nvec = replace(V[[r]]$nvec, 1, 2147483647.9))),
                 info = r)
  }
  # Q1 reads nvec without using its values: any value is accepted
  expect_identical(call_with("Q1", nvec = c(NaN, Inf, 1e300)), call_with("Q1"))
})

test_that("a missing count is refused naming it, never read as no clusters or no subjects", {
  counts <- list(likelihoodfunc_i = c("ni", "p", "q"), Loglikelihood = c("m", "p", "q"),
                 testquadrature1 = c("m", "p", "q"), loglikelihoodtestcure = c("ni", "p", "q"),
                 firstderiv_i = c("ni", "p", "q"), uicure = c("p", "q", "ni"), g0bcure = "ni",
                 uijq = c("p", "q", "m"), NormalConstantcure = "m", g0bmat = "m", Q1 = c("p", "q", "m"),
                 Q1cure = "m", Q2cure = c("p", "q", "m"))
  for (r in names(counts)) for (k in counts[[r]]) {
    for (na in list(NA_integer_, NA, NA_real_, NaN)) {
      expect_identical(do.call(message_of, c(list(r), setNames(list(na), k))),
                       sprintf("'%s' is a count and must not be NA or outside the integer range", k),
                       info = paste(r, k))
    }
  }
  # a real outside the int range becomes NA in R's coercion, with R's warning
  w <- NULL
  msg <- withCallingHandlers(message_of("Q2", m = 1e10), warning = function(x) {
    w <<- conditionMessage(x)
    invokeRestart("muffleWarning")
  })
  expect_identical(msg, "'m' is a count and must not be NA or outside the integer range")
  expect_identical(w, "NAs introduced by coercion to integer range")
})

test_that("counts near the int range do not overflow the index arithmetic", {
  big <- .Machine$integer.max
  subvec <- "Col::subvec(): indices out of bounds or incorrectly used"
  for (r in c("Loglikelihood", "Loglikelihoodcure", "firstderiv_i", "firstderiv_icure", "Q2", "Q2cure"))
    expect_identical(message_of(r, p = big, q = big), subvec, info = r)
  expect_identical(message_of("Q1", p = big, q = big), subvec)
  expect_identical(message_of("Q1", p = big, q = -big), subvec)
  expect_identical(message_of("testquadrature1", p = big, q = big),
                   "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 1x1")
  # x with 1 column (integrands, p = 1) or 2 columns (cluster log-likelihoods, p = 2)
  for (r in c("likelihoodfunc_i", "likelihoodfunc1", "likelihoodfunccure")) {
    expect_identical(message_of(r, p = big, q = big), "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 1x1",
                     info = r)
    expect_identical(message_of(r, p = 1L, q = big), "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 1x1",
                     info = r)
  }
  for (r in c("loglikelihoodtest", "loglikelihoodtestcure")) {
    expect_identical(message_of(r, p = big, q = big), "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 2x1",
                     info = r)
    expect_identical(message_of(r, p = 2L, q = big), "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 1x1",
                     info = r)
  }
  # p + q negative: the covariate vector cannot be created
  expect_identical(message_of("likelihoodfunc_i", p = 1L, q = -big),
                   "arma::memory::acquire(): requested size is too large")
  expect_identical(message_of("likelihoodfunc_i", p = -big, q = -big, ni = 0L),
                   "arma::memory::acquire(): requested size is too large")
  # the node functions of the cure variants do not read p and q
  expect_identical(call_with("uicure", p = big, q = -big), call_with("uicure"))
})

test_that("huge counts end in the usual index and size errors without allocating their size", {
  # Run in a child R with a 2 GB address-space limit: an allocation sized by
  # one of these counts alone would fail there with std::bad_alloc.
  skip_on_os("windows")
  # the sanitizer runtime reserves far more address space than the limit allows
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "address-space limit under the sanitizers")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("..", "campaign", "fixtures.R")))),
    "suppressPackageStartupMessages(library(TOVALD)); V <- valid_args(); big <- .Machine$integer.max",
    "call <- function(r, ...) { a <- V[[r]]; n <- list(...); for (k in names(n)) a[k] <- list(n[[k]])",
    "  e <- tryCatch({ do.call(getExportedValue('TOVALD', r), a); 'value' }, error = conditionMessage)",
    "  cat(r, '\\t', e, '\\n', sep = '') }",
    "sink(file('/dev/null', 'w'), type = 'message')",
    "call('likelihoodfunc_i', p = 1e9L, q = 1e9L)",
    "call('likelihoodfunc_i', p = 1e9L, q = 1e9L, ni = 0L)",
    "call('testquadrature1', p = 1e9L, q = 1e9L)",
    "call('loglikelihoodtest', p = big, q = big)",
    "call('loglikelihoodtest', ni = big)",
    "call('uicure', ni = big)",
    "call('g0bcure', ni = big)",
    "call('uijq', m = big)",
    "call('uijq', nvec = c(2, 1e9, 1))",
    "call('uijqcure', nvec = c(2, 1e9, 1))",
    "call('NormalConstant', m = big)",
    "call('NormalConstant', m = big, ghq = V$NormalConstant$ghq[0, ])",
    "call('g0bmat', m = big)",
    "call('g0bmatcure', nvec = c(2, 3, 2147483647))",
    "call('Q1', m = big)",
    "call('Q1cure', nvec = c(2, 1e9, 1))",
    "call('Q2', m = big)",
    "call('Q2cure', nvec = c(2, 1e9, 1))"), script)
  cmd <- sprintf("ulimit -v 2000000 && %s --vanilla %s", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = FALSE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  got <- do.call(rbind, strsplit(out, "\t", fixed = TRUE))
  expected <- c(
    "copy into submatrix: incompatible matrix dimensions: 1000000000x1 and 1x1",
    "value",
    "copy into submatrix: incompatible matrix dimensions: 1000000000x1 and 1x1",
    "copy into submatrix: incompatible matrix dimensions: 2147483647x1 and 2x1",
    "Mat::row(): index out of bounds",
    "element-wise multiplication: incompatible matrix dimensions: 2147483647x1 and 3x1",
    "Mat::operator(): index out of bounds",
    "Mat::operator(): index out of bounds",
    "copy into submatrix: incompatible matrix dimensions: 1000000000x1 and 3x1",
    "element-wise multiplication: incompatible matrix dimensions: 1000000000x1 and 3x1",
    "Mat::operator(): index out of bounds",
    "Mat::operator(): index out of bounds",
    "Mat::operator(): index out of bounds",
    "Mat::operator(): index out of bounds",
    "Mat::operator(): index out of bounds",
    "element-wise multiplication: incompatible matrix dimensions: 3x1 and 1000000000x1",
    "Mat::operator(): index out of bounds",
    "copy into submatrix: incompatible matrix dimensions: 1000000000x1 and 3x1")
  expect_identical(nrow(got), length(expected))
  expect_identical(unname(got[, 2]), expected)
})

test_that("without a quadrature node, the weight functions keep their results for as many clusters as nvec has", {
  gh0 <- V$NormalConstant$ghq[0, ]
  expect_identical(call_with("NormalConstant", ghq = gh0), matrix(0, 3, 1))
  expect_identical(call_with("NormalConstantcure", ghq = gh0, m = 2L), matrix(0, 2, 1))
  expect_identical(message_of("NormalConstant", ghq = gh0, m = 4L), "Mat::operator(): index out of bounds")
  expect_identical(call_with("g0bmat", ghq = gh0, m = 1000000L), matrix(0, 0, 1000000))
  expect_identical(message_of("uijq", ghq = gh0, m = 4L), "Mat::operator(): index out of bounds")
  u <- call_with("uijqcure", ghq = gh0)
  expect_identical(lapply(u, dim), list(c(2L, 0L), c(3L, 0L), c(1L, 0L)))
})

test_that("the marginal log-likelihood without a node adds log(1e-30) once per cluster", {
  a <- V$Loglikelihood
  a$ghq <- a$ghq[0, ]; a$cauchy <- FALSE; a$lambda <- 0
  m <- 200000L
  a$m <- m
  s <- 0
  for (j in seq_len(m)) s <- s + log(1e-30)
  expect_identical(do.call(Loglikelihood, a), s)
  a$ghq <- matrix(0, 0, 1)
  expect_identical(conditionMessage(error_of(do.call(Loglikelihood, a))), "Mat::col(): index out of bounds")
})

test_that("a basis without rows fails with its size message", {
  for (r in c("likelihoodfunc_i", "loglikelihoodtest", "loglikelihoodtestcure"))
    expect_match(message_of(r, basis = matrix(0, 0, 3)), "^matrix multiplication: incompatible matrix dimensions: 1x3 and 0x1$",
                 info = r)
})

test_that("after a failed call the caller's objects are unchanged and the next call gives the same result", {
  for (r in names(V)) {
    before <- lapply(V[[r]], serialize, connection = NULL)
    ref <- call_with(r)
    bad <- V[[r]]
    bad[[length(bad)]] <- "malformed"
    error_of(do.call(getExportedValue("TOVALD", r), bad))
    bad[[1]] <- NULL
    error_of(do.call(getExportedValue("TOVALD", r), c(bad, list(1))))
    expect_identical(lapply(V[[r]], serialize, connection = NULL), before, info = r)
    expect_identical(call_with(r), ref, info = r)
  }
})
