# The help page ?tovald.object lists exactly the components of a fit and
# of its $model (object_page_fields() in helper-fixtures.R).

test_that("?tovald.object lists the components of a fit and of its model, no more and no fewer", {
  fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example, time = "obs_time", cluster = "id")
  documented <- object_page_fields("Components")
  expect_false(anyDuplicated(documented) > 0)
  # r_se and vcov_given_r belong to fits that estimated r, why to fits that
  # did not converge
  expect_setequal(names(fit), setdiff(documented, c("r_se", "vcov_given_r", "why")))
  expect_setequal(names(fit$model), object_page_fields("Components of the model ($model)"))
})
