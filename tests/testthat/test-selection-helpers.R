# The unregistered helpers of the cross-validation code, compiled from the package
# sources into a throwaway module (only possible from a source checkout).
compile_helpers <- function() {
  src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(src, "cross_validation.cpp")), "package sources absent")
  skip_on_cran()
  file <- tempfile(fileext = ".cpp")
  writeLines(c(
    "// [[Rcpp::depends(RcppArmadillo)]]",
    sprintf('#include "%s"', file.path(src, "cross_validation.cpp")),
    "// [[Rcpp::export]]",
    "Rcpp::NumericVector md_sums_range_(Rcpp::NumericMatrix m, double u, double l) {",
    "  return md_sums_range(m, u, l);",
    "}",
    "// [[Rcpp::export]]",
    "Rcpp::NumericVector row_means_(Rcpp::NumericMatrix m) { return row_means(m); }",
    "// [[Rcpp::export]]",
    "Rcpp::IntegerVector which_equal_(Rcpp::IntegerVector v, int x) {",
    "  return which_equal(v, x);",
    "}"
  ), file)
  env <- new.env()
  Rcpp::sourceCpp(file, env = env)
  env
}

test_that("row means, range counts and position look-up", {
  h <- compile_helpers()
  expect_identical(h$row_means_(rbind(c(1, 2, 3), c(4, 5, 7))), c(2, 16 / 3))
  expect_identical(h$row_means_(matrix(numeric(), 2, 0)), c(NaN, NaN))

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
