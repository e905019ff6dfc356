// Squared Euclidean distance and exponential kernel matrices between the rows of two
// matrices. Each element's sum runs over the columns in ascending order with every
// product and sum rounded separately, so results match plain R arithmetic bit for bit.
//
// Speed: any loop nest that keeps each element's own ascending-column sum gives the same
// bits, so a tile of x1 rows by a few x2 rows keeps its partial sums in registers across
// all columns and stores them once. Vectors are GNU vector extensions whose lanes are
// different rows; their elementwise IEEE operations round exactly like scalar ones. On
// x86-64 Linux the widest unit the processor offers is chosen at run time (2, 4 or 8
// doubles). The kernel's time goes mostly to the exp calls, which run slower for a while
// after wide arithmetic (the processor lowers its clock), so it stops at 4 lanes, and at 2
// when the sums are too cheap to gain from more (see kernel_values()). Without the GNU
// extensions the same tiles run on plain doubles. When x2 holds x1's bits the result is
// symmetric bit for bit and only its upper triangle is computed (see same_rows()).
//
// NA and NaN: where one operation meets both, plain R keeps the payload of its left
// operand (the running sum, the weight). The tiles leave the operand order to the
// compiler, so elements that come out NaN are summed again in the written order when an
// input holds a NaN (see redo_nan_elements()).
//
// No fused multiply-add: it rounds once where R rounds twice. GCC and clang fuse by
// default in GNU mode wherever the target has FMA (-march=native, arm64, and the AVX-512
// clone below even under R's default flags), so contraction is switched off for the
// functions of this file: GCC by `#pragma GCC optimize` inside push/pop_options, placed
// after every #include so R's and Rcpp's inline code keeps its own options (their inlining
// into these functions is unaffected), clang by `#pragma clang fp contract(off)`. Checked
// with GCC 12 and clang 14 at -O2 and at -O3 -march=native -mfma: no vfmadd/vfmsub in the
// object and results identical() to R's, while without the pragma both fuse even at -O2.
// Not covered: -ffast-math, and clang's -ffp-contract=fast, which overrides the pragma.
#include "tavrin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__GNUC__)
#define TAVRIN_INLINE inline __attribute__((always_inline))
#else
#define TAVRIN_INLINE inline
#endif

// The tile loops have constant trip counts; unrolling them fully turns the accumulator
// arrays into registers, which -O2 alone does not do.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define TAVRIN_UNROLL _Pragma("GCC unroll 16")
#else
#define TAVRIN_UNROLL
#endif

// Run-time choice of AVX and AVX-512, on x86-64 Linux only: GCC on Windows does not align
// the stack for spilled 32- and 64-byte vectors, and the processor query needs runtime
// support that older macOS toolchains lack. Elsewhere the 2-wide path runs.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define TAVRIN_X86_DISPATCH 1
#endif

namespace {

#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
#else
typedef double Pair;  // scalar tiles of the same shape
#endif

template <class V>
struct Lanes {
  static constexpr int n = sizeof(V) / sizeof(double);
};

// Broadcast of x to every lane, written as an initializer list (lane-by-lane stores compile
// to one insert per lane). By reference: wide vectors returned by value trip GCC's ABI
// warning outside their target.
template <int L>
struct Splat;
template <>
struct Splat<1> {
  static TAVRIN_INLINE void set(double& v, double x) { v = x; }
};
#if defined(__GNUC__)
template <>
struct Splat<2> {
  template <class V>
  static TAVRIN_INLINE void set(V& v, double x) { v = V{x, x}; }
};
template <>
struct Splat<4> {
  template <class V>
  static TAVRIN_INLINE void set(V& v, double x) { v = V{x, x, x, x}; }
};
template <>
struct Splat<8> {
  template <class V>
  static TAVRIN_INLINE void set(V& v, double x) { v = V{x, x, x, x, x, x, x, x}; }
};
#endif

template <class V>
TAVRIN_INLINE void splat(V& v, double x) {
  Splat<Lanes<V>::n>::set(v, x);
}

struct Problem {
  const double* x1;
  R_xlen_t n1;
  const double* x2;
  R_xlen_t n2;
  R_xlen_t p;
  const double* theta;  // weights of the kernel, unused for distances
  double* out;
  bool upper;  // symmetric result: compute the upper triangle, then mirror it
};

// Sums for x1 rows [i, i + Rows * lanes) against x2 rows [j, j + Cols), kept in registers
// over all columns and stored once. Kernel sums weight each term as (theta * d) * d.
template <class V, int Rows, int Cols, bool Kernel>
TAVRIN_INLINE void tile(const Problem& pr, R_xlen_t i, R_xlen_t j) {
  constexpr int L = Lanes<V>::n;
  V s[Cols][Rows] = {};  // +0.0
  const double* a = pr.x1 + i;
  const double* b = pr.x2 + j;
  for (R_xlen_t k = 0; k < pr.p; ++k, a += pr.n1, b += pr.n2) {
    V x[Rows];
    TAVRIN_UNROLL
    for (int r = 0; r < Rows; ++r) std::memcpy(&x[r], a + r * L, sizeof(V));
    V w;
    splat(w, Kernel ? pr.theta[k] : 0.0);
    TAVRIN_UNROLL
    for (int c = 0; c < Cols; ++c) {
      V y;
      splat(y, b[c]);
      TAVRIN_UNROLL
      for (int r = 0; r < Rows; ++r) {
        const V d = x[r] - y;
        if (Kernel) {
          V t = w * d;
          t = t * d;
          s[c][r] = s[c][r] + t;
        } else {
          s[c][r] = s[c][r] + d * d;
        }
      }
    }
  }
  double* o = pr.out + i + pr.n1 * j;
  TAVRIN_UNROLL
  for (int c = 0; c < Cols; ++c) {
    TAVRIN_UNROLL
    for (int r = 0; r < Rows; ++r) std::memcpy(o + pr.n1 * c + r * L, &s[c][r], sizeof(V));
  }
}

// Output rows [i0, i1) of columns [j, j + Cols): full tiles, then narrower tails. The
// kernel's exp runs right after, while those elements are still in cache.
template <class V, int Rows, int Cols, bool Kernel>
TAVRIN_INLINE void column_pass(const Problem& pr, R_xlen_t i0, R_xlen_t i1, R_xlen_t j) {
  constexpr int L = Lanes<V>::n;
  R_xlen_t i = i0;
  for (; i + Rows * L <= i1; i += Rows * L) tile<V, Rows, Cols, Kernel>(pr, i, j);
  for (; i + L <= i1; i += L) tile<V, 1, Cols, Kernel>(pr, i, j);
  for (; i + Lanes<Pair>::n <= i1; i += Lanes<Pair>::n) tile<Pair, 1, Cols, Kernel>(pr, i, j);
  for (; i < i1; ++i) tile<double, 1, Cols, Kernel>(pr, i, j);
  if (Kernel) {
    for (int c = 0; c < Cols; ++c) {
      double* o = pr.out + pr.n1 * (j + c);
      for (R_xlen_t e = i0; e < i1; ++e) o[e] = std::exp(-o[e]);
    }
  }
}

// Rows of x1 handled together: about 128 KB of x1 stays in cache while every row of x2
// passes over it, and a column segment stays small for the exp pass.
R_xlen_t block_rows(R_xlen_t p, R_xlen_t tile_rows) {
  const R_xlen_t rows = std::min<R_xlen_t>(1024, 16384 / std::max<R_xlen_t>(p, 1));
  return std::max(tile_rows, rows / tile_rows * tile_rows);
}

// One past the last row to compute in columns before jend when only the upper triangle
// is wanted: rows down to the diagonal, in whole tiles of h rows from i0.
R_xlen_t rows_to_diagonal(R_xlen_t i0, R_xlen_t i1, R_xlen_t jend, R_xlen_t h) {
  return std::min(i1, i0 + (jend - i0 + h - 1) / h * h);
}

template <class V, int Rows, int Cols, bool Kernel>
TAVRIN_INLINE void fill(const Problem& pr) {
  constexpr R_xlen_t h = Rows * Lanes<V>::n;
  const R_xlen_t block = block_rows(pr.p, h);
  for (R_xlen_t i0 = 0; i0 < pr.n1; i0 += block) {
    const R_xlen_t i1 = std::min(pr.n1, i0 + block);
    R_xlen_t j = pr.upper ? i0 : 0;
    for (; j + Cols <= pr.n2; j += Cols) {
      const R_xlen_t end = pr.upper ? rows_to_diagonal(i0, i1, j + Cols, h) : i1;
      column_pass<V, Rows, Cols, Kernel>(pr, i0, end, j);
    }
    for (; j < pr.n2; ++j) {
      const R_xlen_t end = pr.upper ? rows_to_diagonal(i0, i1, j + 1, h) : i1;
      column_pass<V, Rows, 1, Kernel>(pr, i0, end, j);
    }
  }
}

// Copies the upper triangle of an n x n result onto the strictly lower one, by square
// blocks so that both the rows read and the columns written stay in cache.
void mirror_upper(double* out, R_xlen_t n) {
  constexpr R_xlen_t kSide = 64;
  for (R_xlen_t c0 = 0; c0 < n; c0 += kSide) {
    const R_xlen_t c1 = std::min(n, c0 + kSide);
    for (R_xlen_t r0 = c0; r0 < n; r0 += kSide) {
      const R_xlen_t r1 = std::min(n, r0 + kSide);
      for (R_xlen_t c = c0; c < c1; ++c) {
        for (R_xlen_t r = std::max(r0, c + 1); r < r1; ++r) out[r + n * c] = out[c + n * r];
      }
    }
  }
}

#if defined(TAVRIN_X86_DISPATCH)
typedef double Quad __attribute__((vector_size(32)));
typedef double Oct __attribute__((vector_size(64)));

__attribute__((target("avx"))) void distances_avx(const Problem& pr) {
  fill<Quad, 4, 2, false>(pr);
}
__attribute__((target("avx512f"))) void distances_avx512(const Problem& pr) {
  fill<Oct, 4, 4, false>(pr);
}
__attribute__((target("avx"))) void kernel_sums_avx(const Problem& pr) {
  fill<Quad, 4, 2, true>(pr);
}
#endif

void distances(const Problem& pr) {
#if defined(TAVRIN_X86_DISPATCH)
  if (__builtin_cpu_supports("avx512f")) {
    distances_avx512(pr);
  } else if (__builtin_cpu_supports("avx")) {
    distances_avx(pr);
  } else
#endif
  {
    fill<Pair, 4, 2, false>(pr);
  }
  if (pr.upper) mirror_upper(pr.out, pr.n1);
}

// exp(-weighted sums) into pr.out. Measured at 500 x 500: with 1 or 2 columns the 4-lane
// sums make the whole 15-20% slower than 2 lanes (the exp calls run at a lower clock
// after them), with 3 they tie, from 4 on they win.
constexpr R_xlen_t kKernelQuadMinColumns = 3;

void kernel_values(const Problem& pr) {
#if defined(TAVRIN_X86_DISPATCH)
  if (pr.p >= kKernelQuadMinColumns && __builtin_cpu_supports("avx")) {
    kernel_sums_avx(pr);
  } else
#endif
  {
    fill<Pair, 4, 2, true>(pr);
  }
  if (pr.upper) mirror_upper(pr.out, pr.n1);
}

// One term of a kernel sum, (theta * d) * d, keeping the left operand's NaN as written: a
// NaN weight wins over a NaN difference (theta + theta is the weight made quiet, as a
// product would make it).
TAVRIN_INLINE double weighted_term(double theta, double d) {
  if (std::isnan(theta)) return theta + theta;
  if (std::isnan(d)) return d;
  const double t = theta * d;
  return t * d;
}

// The sums in the plain i, j, k order with the operand order written out, for inputs that
// lack a column of x2 or a weight: each missing element warns once per use and enters the
// sum as NA.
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
          s = add_to_sum(s, weighted_term(read_checked(theta->begin(), theta->size(), k), d));
        } else {
          s = add_to_sum(s, d * d);
        }
      }
      out[i + n1 * j] = s;
    }
  }
}

// The tiles add in whatever operand order the compiler picks. Whether a sum is NaN does not
// depend on that order, but which NaN it is does when two different ones meet, and that can
// only happen in sums over a NaN input: every NaN that arithmetic makes from numbers (like
// Inf - Inf) has the same bits. Such sums are NaN whatever the order, so the elements of
// rows (of x1 or x2) holding a NaN, or all of them for a NaN weight, are summed again in
// the written order: work in proportion to the elements concerned.
std::vector<R_xlen_t> rows_with_nan(const double* x, R_xlen_t n, R_xlen_t p) {
  std::vector<unsigned char> nan(n, 0);
  for (R_xlen_t k = 0; k < p; ++k) {
    for (R_xlen_t i = 0; i < n; ++i) nan[i] |= std::isnan(x[i + n * k]);
  }
  std::vector<R_xlen_t> rows;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (nan[i]) rows.push_back(i);
  }
  return rows;
}

bool any_nan(const double* x, R_xlen_t n) {
  bool found = false;
  for (R_xlen_t e = 0; e < n; ++e) found |= std::isnan(x[e]);
  return found;
}

template <bool Kernel>
TAVRIN_INLINE void redo_element(const Problem& pr, R_xlen_t i, R_xlen_t j) {
  double s = 0.0;
  for (R_xlen_t k = 0; k < pr.p; ++k) {
    const double d = pr.x1[i + pr.n1 * k] - pr.x2[j + pr.n2 * k];
    s = add_to_sum(s, Kernel ? weighted_term(pr.theta[k], d) : d * d);
    if (std::isnan(s)) break;  // its first NaN stays
  }
  pr.out[i + pr.n1 * j] = Kernel ? std::exp(-s) : s;
}

struct NanInputs {
  std::vector<R_xlen_t> rows1, rows2;  // rows of x1 and x2 holding a NaN
  bool weights = false;                // a NaN weight: every element
  bool any() const { return weights || !rows1.empty() || !rows2.empty(); }
};

NanInputs find_nan_inputs(const Problem& pr) {
  NanInputs nan;
  nan.weights = pr.theta != nullptr && any_nan(pr.theta, pr.p);
  if (!nan.weights) {
    nan.rows1 = rows_with_nan(pr.x1, pr.n1, pr.p);
    nan.rows2 = rows_with_nan(pr.x2, pr.n2, pr.p);
  }
  return nan;
}

template <bool Kernel>
void redo_nan_elements(const Problem& pr, const NanInputs& nan) {
  for (R_xlen_t j = 0; j < pr.n2; ++j) {
    if (nan.weights) {
      for (R_xlen_t i = 0; i < pr.n1; ++i) redo_element<Kernel>(pr, i, j);
    } else {
      for (R_xlen_t i : nan.rows1) redo_element<Kernel>(pr, i, j);
    }
  }
  for (R_xlen_t j : nan.rows2) {
    for (R_xlen_t i = 0; i < pr.n1; ++i) redo_element<Kernel>(pr, i, j);
  }
}

// True when the result is symmetric bit for bit: x2's first ncol(x1) columns hold the same
// bits as x1, which holds no NaN (checked by the caller). Then term (j, i) is term (i, j)
// exactly, since a - b is -(b - a) in round-to-nearest and the sign cancels in
// (theta * d) * d and d * d. A NaN is excluded because a - b takes its payload from a when
// both are NaN (NA - NaN is NA, NaN - NA is NaN).
bool same_rows(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2) {
  if (x1.nrow() != x2.nrow()) return false;
  const R_xlen_t size = static_cast<R_xlen_t>(x1.nrow()) * x1.ncol();
  return x1.begin() == x2.begin() ||
         std::memcmp(x1.begin(), x2.begin(), size * sizeof(double)) == 0;
}

// Below this many columns a distance costs less than copying it across the diagonal. The
// kernel always mirrors: each element saved is an exp call.
constexpr R_xlen_t kMirrorMinColumns = 32;

bool has_columns(const Rcpp::NumericMatrix& x2, R_xlen_t p) {
  return static_cast<R_xlen_t>(x2.ncol()) >= p;
}

}  // namespace

// Results are allocated without zero-filling: every element gets written. The NaN scan
// costs O((n1 + n2) p) against the O(n1 n2 p) of the sums.
Rcpp::NumericMatrix eucli_dist(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2) {
  const R_xlen_t n1 = x1.nrow(), n2 = x2.nrow(), p = x1.ncol();
  Rcpp::NumericMatrix result = new_matrix(x1.nrow(), x2.nrow(), false);
  if (has_columns(x2, p)) {
    Problem pr{x1.begin(), n1, x2.begin(), n2, p, nullptr, result.begin(), false};
    const NanInputs nan = find_nan_inputs(pr);
    pr.upper = p >= kMirrorMinColumns && !nan.any() && same_rows(x1, x2);
    distances(pr);
    if (nan.any()) redo_nan_elements<false>(pr, nan);
  } else {
    accumulate_terms_checked<false>(x1, x2, nullptr, result.begin());
  }
  return result;
}

Rcpp::NumericMatrix kernel_exp(const Rcpp::NumericMatrix& x1, const Rcpp::NumericMatrix& x2,
                               const Rcpp::NumericVector& theta, double nugget) {
  const R_xlen_t n1 = x1.nrow(), n2 = x2.nrow(), p = x1.ncol();
  Rcpp::NumericMatrix result = new_matrix(x1.nrow(), x2.nrow(), false);
  if (n1 == 0) return result;
  double* out = result.begin();
  if (has_columns(x2, p) && theta.size() >= p) {
    Problem pr{x1.begin(), n1, x2.begin(), n2, p, theta.begin(), out, false};
    const NanInputs nan = find_nan_inputs(pr);
    pr.upper = !nan.any() && same_rows(x1, x2);
    kernel_values(pr);
    if (nan.any()) redo_nan_elements<true>(pr, nan);
  } else {
    accumulate_terms_checked<true>(x1, x2, &theta, out);
    const R_xlen_t size = n1 * n2;
    for (R_xlen_t e = 0; e < size; ++e) out[e] = std::exp(-out[e]);
  }
  // The nugget goes on whenever the result is square, whatever the rows hold.
  if (n1 == n2) {
    for (R_xlen_t j = 0; j < n1; ++j) out[j * (n1 + 1)] = add_to_sum(out[j * (n1 + 1)], nugget);
  }
  return result;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
