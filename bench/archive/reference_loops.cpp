// Reference loops for bench/kernels.R: the fastest single-threaded ways we know to compute
// the same bits as eucli_dist() and kernel_exp(), written apart from the package so the
// benchmark has an independent yardstick. Every element sums its terms in ascending column
// order with each step rounded separately; fused multiply-adds are off for this file.
//
//   naive      i, j, k loops, one element at a time
//   columns    whole output columns, x1 streamed once per column (scalar, no blocking)
//   vecL_RxC   register tiles of R vectors of L rows by C columns, lanes = rows, no row
//              blocking, exp right after each group of columns; L = 4 and 8 use AVX and
//              AVX-512 and are listed only where the processor has them.
//   ..._sym    the same for x2 identical to x1 (and free of NaN): the upper triangle only,
//              copied below the diagonal at the end.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

struct Args {
  const double* a;
  R_xlen_t n1;
  const double* b;
  R_xlen_t n2;
  R_xlen_t p;
  const double* w;
  double* out;
};

template <bool Kernel>
void naive(const Args& g) {
  for (R_xlen_t j = 0; j < g.n2; ++j) {
    for (R_xlen_t i = 0; i < g.n1; ++i) {
      double s = 0.0;
      for (R_xlen_t k = 0; k < g.p; ++k) {
        const double d = g.a[i + g.n1 * k] - g.b[j + g.n2 * k];
        if (Kernel) {
          double t = g.w[k] * d;
          t = t * d;
          s = s + t;
        } else {
          s = s + d * d;
        }
      }
      g.out[i + g.n1 * j] = Kernel ? std::exp(-s) : s;
    }
  }
}

template <bool Kernel>
void columns(const Args& g) {
  for (R_xlen_t j = 0; j < g.n2; ++j) {
    double* o = g.out + g.n1 * j;
    for (R_xlen_t i = 0; i < g.n1; ++i) o[i] = 0.0;
    for (R_xlen_t k = 0; k < g.p; ++k) {
      const double* x = g.a + g.n1 * k;
      const double y = g.b[j + g.n2 * k];
      const double wk = Kernel ? g.w[k] : 0.0;
      for (R_xlen_t i = 0; i < g.n1; ++i) {
        const double d = x[i] - y;
        if (Kernel) {
          double t = wk * d;
          t = t * d;
          o[i] = o[i] + t;
        } else {
          o[i] = o[i] + d * d;
        }
      }
    }
    if (Kernel) {
      for (R_xlen_t i = 0; i < g.n1; ++i) o[i] = std::exp(-o[i]);
    }
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define REF_VECTORS 1
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

inline __attribute__((always_inline)) void bcast(double& v, double x) { v = x; }
inline __attribute__((always_inline)) void bcast(V2& v, double x) { v = V2{x, x}; }
inline __attribute__((always_inline)) void bcast(V4& v, double x) { v = V4{x, x, x, x}; }
inline __attribute__((always_inline)) void bcast(V8& v, double x) {
  v = V8{x, x, x, x, x, x, x, x};
}

template <class V, int R, int C, bool Kernel>
inline __attribute__((always_inline)) void block(const Args& g, R_xlen_t i, R_xlen_t j) {
  constexpr int L = sizeof(V) / sizeof(double);
  V acc[C][R] = {};
  for (R_xlen_t k = 0; k < g.p; ++k) {
    const double* x = g.a + i + g.n1 * k;
    const double* y = g.b + j + g.n2 * k;
    V xv[R], wv;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) std::memcpy(&xv[r], x + r * L, sizeof(V));
    bcast(wv, Kernel ? g.w[k] : 0.0);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      V yv;
      bcast(yv, y[c]);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const V d = xv[r] - yv;
        if (Kernel) {
          V t = wv * d;
          t = t * d;
          acc[c][r] = acc[c][r] + t;
        } else {
          acc[c][r] = acc[c][r] + d * d;
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      std::memcpy(g.out + i + r * L + g.n1 * (j + c), &acc[c][r], sizeof(V));
    }
  }
}

// Rows [0, rows) of columns [j, j + C), then their exp.
template <class V, int R, int C, bool Kernel>
inline __attribute__((always_inline)) void group(const Args& g, R_xlen_t j, R_xlen_t rows) {
  constexpr int L = sizeof(V) / sizeof(double);
  R_xlen_t i = 0;
  for (; i + R * L <= rows; i += R * L) block<V, R, C, Kernel>(g, i, j);
  for (; i + L <= rows; i += L) block<V, 1, C, Kernel>(g, i, j);
  for (; i < rows; ++i) block<double, 1, C, Kernel>(g, i, j);
  if (Kernel) {
    for (int c = 0; c < C; ++c) {
      double* o = g.out + g.n1 * (j + c);
      for (R_xlen_t e = 0; e < rows; ++e) o[e] = std::exp(-o[e]);
    }
  }
}

// Symmetric inputs (x2 the same matrix as x1, no NaN): rows down to the diagonal only,
// then the strictly lower triangle copied from the upper one in 64 x 64 blocks.
template <class V, int R, int C, bool Kernel, bool Sym>
inline __attribute__((always_inline)) void tiled(const Args& g) {
  constexpr R_xlen_t h = R * sizeof(V) / sizeof(double);
  auto rows = [&](R_xlen_t jend) {
    return Sym ? std::min(g.n1, (jend + h - 1) / h * h) : g.n1;
  };
  R_xlen_t j = 0;
  for (; j + C <= g.n2; j += C) group<V, R, C, Kernel>(g, j, rows(j + C));
  for (; j < g.n2; ++j) group<V, R, 1, Kernel>(g, j, rows(j + 1));
  if (Sym) {
    const R_xlen_t n = g.n1, b = 64;
    for (R_xlen_t jb = 0; jb < n; jb += b) {
      for (R_xlen_t ib = jb; ib < n; ib += b) {
        for (R_xlen_t c = jb; c < std::min(n, jb + b); ++c) {
          for (R_xlen_t r = std::max(ib, c + 1); r < std::min(n, ib + b); ++r) {
            g.out[r + n * c] = g.out[c + n * r];
          }
        }
      }
    }
  }
}

#define REF_TILED(NAME, TARGET, V, R, C)                                              \
  TARGET void NAME##_d(const Args& g) { tiled<V, R, C, false, false>(g); }              \
  TARGET void NAME##_k(const Args& g) { tiled<V, R, C, true, false>(g); }               \
  TARGET void NAME##_sym_d(const Args& g) { tiled<V, R, C, false, true>(g); }           \
  TARGET void NAME##_sym_k(const Args& g) { tiled<V, R, C, true, true>(g); }

REF_TILED(vec2_4x2, , V2, 4, 2)
REF_TILED(vec2_3x2, , V2, 3, 2)
REF_TILED(vec4_4x2, __attribute__((target("avx"))), V4, 4, 2)
REF_TILED(vec4_3x2, __attribute__((target("avx"))), V4, 3, 2)
REF_TILED(vec8_4x4, __attribute__((target("avx512f"))), V8, 4, 4)
REF_TILED(vec8_3x4, __attribute__((target("avx512f"))), V8, 3, 4)
#endif

typedef void (*Loop)(const Args&);

struct Variant {
  const char* name;
  Loop dist;
  Loop kern;
  int lanes;
  bool symmetric;  // only for x2 identical to x1 without NaN
};

#define REF_VARIANTS(NAME, LANES) \
  {#NAME, NAME##_d, NAME##_k, LANES, false}, {#NAME "_sym", NAME##_sym_d, NAME##_sym_k, LANES, true}

const Variant kVariants[] = {
    {"naive", naive<false>, naive<true>, 1, false},
    {"columns", columns<false>, columns<true>, 1, false},
#if defined(REF_VECTORS)
    REF_VARIANTS(vec2_4x2, 2), REF_VARIANTS(vec2_3x2, 2), REF_VARIANTS(vec4_4x2, 4),
    REF_VARIANTS(vec4_3x2, 4), REF_VARIANTS(vec8_4x4, 8), REF_VARIANTS(vec8_3x4, 8),
#endif
};

bool available(const Variant& v) {
#if defined(REF_VECTORS)
  if (v.lanes == 4) return __builtin_cpu_supports("avx");
  if (v.lanes == 8) return __builtin_cpu_supports("avx512f");
#endif
  return v.lanes <= 2;
}

const Variant& find(const std::string& name) {
  for (const Variant& v : kVariants) {
    if (name == v.name && available(v)) return v;
  }
  Rcpp::stop("unknown or unavailable reference loop: " + name);
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Loops this processor can run; symmetric = TRUE adds those valid only when x2 is x1.
// [[Rcpp::export]]
Rcpp::CharacterVector ref_variants(bool symmetric) {
  Rcpp::CharacterVector names;
  for (const Variant& v : kVariants) {
    if (available(v) && (symmetric || !v.symmetric)) names.push_back(v.name);
  }
  return names;
}

// Same contract as the package: result allocated without zero-filling, the nugget on the
// diagonal of a square kernel matrix. Inputs must be complete (no checked path here).
// [[Rcpp::export]]
Rcpp::NumericMatrix ref_dist(std::string variant, Rcpp::NumericMatrix x1, Rcpp::NumericMatrix x2) {
  const Variant& v = find(variant);
  if (x2.ncol() < x1.ncol()) Rcpp::stop("x2 lacks columns");
  if (v.symmetric && x1.begin() != x2.begin()) Rcpp::stop("symmetric loops need x2 to be x1");
  Rcpp::NumericMatrix out = Rcpp::no_init_matrix(x1.nrow(), x2.nrow());
  v.dist({x1.begin(), x1.nrow(), x2.begin(), x2.nrow(), x1.ncol(), nullptr, out.begin()});
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix ref_kernel(std::string variant, Rcpp::NumericMatrix x1, Rcpp::NumericMatrix x2,
                               Rcpp::NumericVector theta, double nugget) {
  const Variant& v = find(variant);
  if (x2.ncol() < x1.ncol() || theta.size() < x1.ncol()) Rcpp::stop("x2 or theta too short");
  if (v.symmetric && x1.begin() != x2.begin()) Rcpp::stop("symmetric loops need x2 to be x1");
  Rcpp::NumericMatrix out = Rcpp::no_init_matrix(x1.nrow(), x2.nrow());
  v.kern({x1.begin(), x1.nrow(), x2.begin(), x2.nrow(), x1.ncol(), theta.begin(), out.begin()});
  if (x1.nrow() == x2.nrow()) {
    for (R_xlen_t j = 0; j < x1.nrow(); ++j) out[j * (x1.nrow() + 1)] += nugget;
  }
  return out;
}
