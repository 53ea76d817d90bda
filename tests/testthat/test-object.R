# The help page ?tovald.object lists exactly the components of a fit and
# of its $model (object_page_fields() in helper-fixtures.R reads the
# installed help page).

test_that("?tovald.object lists the components of a fit and of its model, no more and no fewer", {
  fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example, time = "obs_time", cluster = "id")
  documented <- object_page_fields("Components")
  optional <- object_page_fields("Optional components")
  expect_false(anyDuplicated(c(documented, optional)) > 0)
  expect_setequal(names(fit), documented)
  expect_setequal(names(fit$model), object_page_fields("Components of the model ($model)"))
  # (a fit that estimated r has the optional r_se and vcov_given_r: test-r.R)
})
