// The cross-validation helpers that are not registered with R, compiled from the package
// sources (src/ on the include path) and exported to R for the tests.
// [[Rcpp::depends(RcppArmadillo)]]
#include "cross_validation.cpp"

// [[Rcpp::export]]
Rcpp::NumericVector md_sums_range_(Rcpp::NumericMatrix m, double upper, double lower) {
  return md_sums_range(m, upper, lower);
}

// [[Rcpp::export]]
Rcpp::NumericVector row_means_(Rcpp::NumericMatrix m) { return row_means(m); }

// [[Rcpp::export]]
Rcpp::IntegerVector which_equal_(Rcpp::IntegerVector v, int value) {
  return which_equal(v, value);
}
