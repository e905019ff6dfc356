// Declarations shared by the translation units of the compiled library, and the small
// helpers they share: conversions and allocations that never long-jump over C++ frames,
// the check of a matrix's storage, and the order of operations on NaN payloads.
#ifndef TAVRIN_H
#define TAVRIN_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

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

// R's C API reports failures by long-jumping, which would skip the destructors of the C++
// frames in between (leaking what their handles hold). Every API call that can fail on
// what it is given runs through this: R's error becomes an exception that unwinds those
// frames, and the call wrapper then resumes R's own unwinding with the same condition.
template <class F>
SEXP r_protected(F&& call) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(std::forward<F>(call)));
}

// R's coercion to `type` for the atomic types R coerces between. Other types come back
// unchanged, for Rcpp's conversion to refuse with its own message. A coercion warning
// turned into an error (options(warn = 2)) or a failed allocation unwinds as an exception.
// The result is not protected: hand it to a handle at once.
inline SEXP coerce_protected(SEXP x, SEXPTYPE type) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      if (TYPEOF(x) != type) return r_protected([x, type] { return Rf_coerceVector(x, type); });
      break;
    default:
      break;
  }
  return x;
}

// One value converted as Rcpp converts a scalar, with the length tested first and the
// coercion protected.
template <class T>
T as_scalar(SEXP x, SEXPTYPE type) {
  const R_xlen_t length = Rf_xlength(x);
  if (length != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", length);
  const Rcpp::Shield<SEXP> value(coerce_protected(x, type));
  return Rcpp::as<T>(value);
}

// A matrix whose dim attribute does not describe its storage. R never makes one, but
// unserialize() and C code can, and reading it by its dims would leave the storage. Checked
// once, where an object becomes a matrix; non-matrices are left to the conversion.
inline void check_matrix_storage(SEXP x, const char* what) {
  if (!Rf_isMatrix(x)) return;
  const int* dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  const R_xlen_t length = Rf_xlength(x);
  if (dim[0] >= 0 && dim[1] >= 0 && static_cast<R_xlen_t>(dim[0]) * dim[1] == length) return;
  const auto text = [](int v) { return v == NA_INTEGER ? std::string("NA") : std::to_string(v); };
  Rcpp::stop("%s is not a valid matrix: its dim attribute c(%s, %s) does not match its "
             "length %s.", what, text(dim[0]), text(dim[1]), std::to_string(length));
}

// Handles on R's double data after R's coercion, with Rcpp's messages for what does not
// convert. An ALTREP vector (as.double(1:n) is one) is expanded here under protection,
// since that allocation can fail; a matrix's dims are checked against its storage.
inline Rcpp::NumericVector numeric_vector(SEXP x) {
  const Rcpp::Shield<SEXP> value(coerce_protected(x, REALSXP));
  if (TYPEOF(value) == REALSXP && ALTREP(value)) {
    r_protected([&value] {
      (void)REAL(value);
      return R_NilValue;
    });
  }
  return Rcpp::NumericVector(value);
}

inline Rcpp::NumericMatrix numeric_matrix(SEXP x, const char* what) {
  const Rcpp::NumericVector values = numeric_vector(x);
  Rcpp::NumericMatrix m(values);
  check_matrix_storage(m, what);
  return m;
}

// A double matrix, zero-filled unless `zero` is false (then every element must be written).
inline Rcpp::NumericMatrix new_matrix(int nrow, int ncol, bool zero = true) {
  Rcpp::NumericMatrix m(r_protected([=] { return Rf_allocMatrix(REALSXP, nrow, ncol); }));
  if (zero) std::fill(m.begin(), m.end(), 0.0);
  return m;
}

template <int RTYPE>
Rcpp::Vector<RTYPE> new_vector(R_xlen_t length) {
  Rcpp::Vector<RTYPE> v(r_protected([=] { return Rf_allocVector(RTYPE, length); }));
  std::fill(v.begin(), v.end(), 0);
  return v;
}

// Plain R adds each term to the running sum with the sum as the left operand, and the
// processor returns the left operand's payload when both are NaN: an NA sum meeting a NaN
// term stays NA. Compilers take + as commutative and may swap the operands, so the order
// is written out: a NaN sum stays as it is (it is already quiet, made by an addition).
inline double add_to_sum(double sum, double term) {
  return std::isnan(sum) ? sum : sum + term;
}

// Raises R's warning for a read past the end of a vector and yields NA in place of the
// missing element, so the read never leaves the vector's storage. With options(warn = 2)
// the warning becomes an R error that unwinds C++ frames as an exception.
inline double missing_element(R_xlen_t index, R_xlen_t size) {
  const std::string message = tfm::format(
      "subscript out of bounds (index %s >= vector size %s)", index, size);
  r_protected([&message] {
    Rf_warning("%s", message.c_str());
    return R_NilValue;
  });
  return NA_REAL;
}

inline double read_checked(const double* data, R_xlen_t size, R_xlen_t index) {
  return index < size ? data[index] : missing_element(index, size);
}

#endif  // TAVRIN_H
