library(testthat)
library(TOVALD)
test_check("TOVALD")
