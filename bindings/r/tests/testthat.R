library(testthat)
library(dezadizoz)
test_check("dezadizoz")
