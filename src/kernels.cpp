// Squared Euclidean distance and exponential kernel matrices between the rows of two
// matrices. Each element's sum runs over the columns in ascending order with every
// product and sum rounded separately, so results match plain R arithmetic bit for bit.
#include "tavrin.h"

#include <algorithm>
#include <cmath>

// Forbid fusing a product and a sum into one multiply-add, which would round once instead
// of twice; GNU dialects allow it by default wherever the target has FMA instructions.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Rows of x1 handled together: keeps the output block and the matching x1 rows in cache
// while every row of x2 passes over them.
constexpr R_xlen_t kRowBlock = 512;

// Adds sum_k w_k * (x1(i, k) - x2(j, k))^2, k ascending, into out(i, j) for all i and j.
// With Weighted false the term is d * d. out must start at +0.0. Every element keeps its
// own ascending-k order, so the loop nest is free to favour column-major storage.
template <bool Weighted>
void accumulate_terms(const double* x1, R_xlen_t n1, const double* x2, R_xlen_t n2,
                      R_xlen_t p, const double* theta, double* out) {
  for (R_xlen_t start = 0; start < n1; start += kRowBlock) {
    const R_xlen_t len = std::min(kRowBlock, n1 - start);
    for (R_xlen_t j = 0; j < n2; ++j) {
      double* __restrict col = out + start + n1 * j;
      for (R_xlen_t k = 0; k < p; ++k) {
        const double* __restrict a = x1 + start + n1 * k;
        const double b = x2[j + n2 * k];
        if (Weighted) {
          const double w = theta[k];
          for (R_xlen_t i = 0; i < len; ++i) {
            const double d = a[i] - b;
            double t = w * d;
            t = t * d;
            col[i] = col[i] + t;
          }
        } else {
          for (R_xlen_t i = 0; i < len; ++i) {
            const double d = a[i] - b;
            col[i] = col[i] + d * d;
          }
        }
      }
    }
  }
}

// The same sums in the plain i, j, k order, for inputs that lack a column of x2 or a
// weight: each missing element warns once per use and enters the sum as NA.
template <bool Weighted>
void accumulate_terms_checked(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2,
                              const Rcpp::NumericVector* theta, double* out) {
  const R_xlen_t n1 = x1.nrow(), n2 = x2.nrow(), p = x1.ncol();
  const double* a = x1.begin();
  const double* b = x2.begin();
  const R_xlen_t b_size = Rf_xlength(x2);
  for (R_xlen_t i = 0; i < n1; ++i) {
    for (R_xlen_t j = 0; j < n2; ++j) {
      double s = 0.0;
      for (R_xlen_t k = 0; k < p; ++k) {
        const double d = a[i + n1 * k] - read_checked(b, b_size, j + n2 * k);
        if (Weighted) {
          double t = read_checked(theta->begin(), theta->size(), k) * d;
          t = t * d;
          s = s + t;
        } else {
          s = s + d * d;
        }
      }
      out[i + n1 * j] = s;
    }
  }
}

bool has_columns(const Rcpp::NumericMatrix& x2, R_xlen_t p) {
  return static_cast<R_xlen_t>(x2.ncol()) >= p;
}

}  // namespace

Rcpp::NumericMatrix eucli_dist(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2) {
  const R_xlen_t n1 = x1.nrow(), n2 = x2.nrow(), p = x1.ncol();
  Rcpp::NumericMatrix result(x1.nrow(), x2.nrow());
  if (has_columns(x2, p)) {
    accumulate_terms<false>(x1.begin(), n1, x2.begin(), n2, p, nullptr, result.begin());
  } else {
    accumulate_terms_checked<false>(x1, x2, nullptr, result.begin());
  }
  return result;
}

Rcpp::NumericMatrix kernel_exp(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2,
                               const Rcpp::NumericVector& theta, double nugget) {
  const R_xlen_t n1 = x1.nrow(), n2 = x2.nrow(), p = x1.ncol();
  Rcpp::NumericMatrix result(x1.nrow(), x2.nrow());
  if (n1 == 0) return result;
  double* out = result.begin();
  if (has_columns(x2, p) && theta.size() >= p) {
    accumulate_terms<true>(x1.begin(), n1, x2.begin(), n2, p, theta.begin(), out);
  } else {
    accumulate_terms_checked<true>(x1, x2, &theta, out);
  }
  const R_xlen_t size = n1 * n2;
  for (R_xlen_t e = 0; e < size; ++e) out[e] = std::exp(-out[e]);
  // The nugget goes on whenever the result is square, whatever the rows hold.
  if (n1 == n2) {
    for (R_xlen_t j = 0; j < n1; ++j) out[j * (n1 + 1)] += nugget;
  }
  return result;
}
