# The R code is cut into layers, each using only those below it, and no two
# files use each other (helper-layers.R reads the call graph).

test_that("the layer rule catches every way of using a higher layer, and cycles", {
  skip_if_not_installed("codetools")
  fix <- test_path("fixtures", "layers")
  cases <- data.frame(
    case = c("do-call", "match-fun", "value", "dispatch", "shadowed", "cycle"),
    found = c("knots_of (base-basis.R) uses finish_fit (fit-object.R)",
              "knots_of (base-basis.R) uses plot_marginal (plot-marginal.R)",
              "knots_of (base-basis.R) uses predict.tovald (predict-tovald.R)",
              "knots_of (base-basis.R) uses summary.tovald (methods-tovald.R)",
              "knots_of (base-basis.R) uses finish_fit (fit-object.R)",
              "cycle of files: optim-a.R -> optim-b.R"))
  for (i in seq_len(nrow(cases)))
    expect_identical(layer_problems(file.path(fix, cases$case[i])), cases$found[i], label = cases$case[i])
  expect_identical(layer_problems(file.path(fix, "clean")), character(0))
})

test_that("the package's sources keep the layer rule", {
  dir <- normalizePath(file.path("..", "..", "R"), mustWork = FALSE)
  if (!dir.exists(dir)) skip("the package sources (R/) are not here: the installed tests run without them")
  skip_if_not_installed("codetools")
  p <- layer_problems(dir)
  expect(length(p) == 0L, paste(c("the layer rule is broken:", p), collapse = "\n  "))
})
