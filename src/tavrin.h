// Declarations shared by the translation units of the compiled library.
#ifndef TAVRIN_H
#define TAVRIN_H

#include <RcppArmadillo.h>

#include <string>

Rcpp::NumericMatrix eucli_dist(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2);

Rcpp::NumericMatrix kernel_exp(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2,
                               const Rcpp::NumericVector& theta, double nugget);

Rcpp::List cv(Rcpp::NumericVector y, Rcpp::NumericMatrix x, Rcpp::NumericVector lambda,
              Rcpp::NumericMatrix initialvals, int nobs, int nfolds, int ncols, int d,
              bool profile, bool mu, bool g, double fixed_g, bool scad, double theta_upper,
              double theta_lower, bool ignored_flag, int ncores);

Rcpp::IntegerVector which_equal(const Rcpp::IntegerVector& v, int value);

Rcpp::NumericVector row_means(const Rcpp::NumericMatrix& mat);

Rcpp::NumericVector md_sums_range(const Rcpp::NumericMatrix& mat, double upper, double lower);

// Raises R's warning for a read past the end of a vector and yields NA in place of the
// missing element, so the read never leaves the vector's storage. The warning goes through
// unwind protection: with options(warn = 2) it becomes an R error that unwinds C++ frames
// as an exception instead of jumping over their destructors.
inline double missing_element(R_xlen_t index, R_xlen_t size) {
  const std::string message = tfm::format(
      "subscript out of bounds (index %s >= vector size %s)", index, size);
  Rcpp::unwindProtect([&message]() -> SEXP {
    Rf_warning("%s", message.c_str());
    return R_NilValue;
  });
  return NA_REAL;
}

inline double read_checked(const double* data, R_xlen_t size, R_xlen_t index) {
  return index < size ? data[index] : missing_element(index, size);
}

#endif  // TAVRIN_H
