# Compiles tests/testthat/cpp/<name>.cpp against the package sources, which are only at
# hand in a source checkout, into a throwaway module.
source_cpp_test <- function(name) {
  src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(src, "cross_validation.cpp")), "package sources absent")
  skip_on_cran()
  skip_unless_full_tests()
  withr::local_envvar(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
  env <- new.env()
  Rcpp::sourceCpp(test_path("cpp", paste0(name, ".cpp")), env = env, rebuild = TRUE)
  env
}

test_that("row means, range counts and position look-up", {
  h <- source_cpp_test("selection_helpers")
  expect_identical(h$row_means_(rbind(c(1, 2, 3), c(4, 5, 7))), c(2, 16 / 3))
  expect_identical(h$row_means_(matrix(numeric(), 2, 0)), c(NaN, NaN))
  # The running sum keeps the first of NA and NaN, as in R.
  expect_true(identical(h$row_means_(rbind(c(NA, NaN), c(NaN, NA))), c(NA, NaN),
                        num.eq = FALSE))

  row <- matrix(c(1, 2, 3, NaN), 1)
  expect_identical(h$md_sums_range_(row, 3, 2), 2)
  expect_identical(h$md_sums_range_(row, 2, 3), 0)
  expect_identical(h$md_sums_range_(row, NaN, 0), 0)
  expect_identical(h$md_sums_range_(rbind(c(1, 5), c(2, 2)), 2, 1), c(1, 2))
  expect_error(h$md_sums_range_(1:3, 1, 0), "Not a matrix.")

  expect_identical(h$which_equal_(c(2L, 1L, 2L, 3L), 2L), c(0L, 2L))
  expect_identical(h$which_equal_(integer(), 2L), integer())
  expect_identical(h$which_equal_(1:3, 7L), integer())
})
