// K-fold and leave-one-out cross-validation of the penalty. Fitting, prediction and
// scoring happen in R functions called back per fold and penalty value; this file splits
// the data, computes the squared prediction errors and selects penalty positions.
#include "tavrin.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Base's getNamespace(), taken from the base namespace itself so that one defined in the
// workspace cannot stand in for it, and called under unwind protection like every other R
// call here: an error, interrupt or restart during the look-up continues as itself.
Rcpp::Environment package_namespace() {
  const Rcpp::Environment base = Rcpp::Environment::base_namespace();
  const Rcpp::Function get_namespace(base.get("getNamespace"));
  const Rcpp::RObject ns = get_namespace("Tavrin");
  if (!Rf_isEnvironment(ns)) Rcpp::stop("env is not an environment");
  return Rcpp::Environment(ns);
}

// R's function look-up from `env`; its could-not-find-function error unwinds this frame
// as an exception rather than jumping over it.
Rcpp::Function find_function(const char* name, SEXP env) {
  const SEXP symbol = Rf_install(name);
  return Rcpp::Function(r_protected([symbol, env] { return Rf_findFun(symbol, env); }));
}

std::string count_text(int value) {
  return value == NA_INTEGER ? std::string("NA") : std::to_string(value);
}

// -1 stands for a default; anything else below `minimum` has no meaning.
void check_count(int value, int minimum, const char* name) {
  if (value != -1 && value < minimum) {
    Rcpp::stop("`%s` must be -1 (the default) or at least %d, not %s.", name, minimum,
               count_text(value));
  }
}

int length_as_count(R_xlen_t length, const char* what) {
  if (length > INT_MAX) Rcpp::stop("%s is too long to be counted in folds.", what);
  return static_cast<int>(length);
}

// Observations or columns past the data would be read from the wrong storage (a row past
// the end of one column of `x` lies in the next one), so they are refused up front.
void check_within(int value, R_xlen_t available, const char* name, const char* what) {
  if (value > available) {
    Rcpp::stop("`%s` (%d) is larger than %s (%s).", name, value, what,
               std::to_string(static_cast<long long>(available)));
  }
}

Rcpp::IntegerVector assign_folds(int nobs, int nfolds) {
  Rcpp::IntegerVector folds = new_vector<INTSXP>(nobs);
  for (int j = 0; j < nobs; ++j) folds[j] = j % nfolds + 1;
  std::random_device device("default");
  std::mt19937 generator(device());
  std::shuffle(folds.begin(), folds.end(), generator);
  return folds;
}

// Ascending positions i with (v[i] == value) == equal.
Rcpp::IntegerVector positions_where(const Rcpp::IntegerVector& v, int value, bool equal) {
  std::vector<int> positions;
  for (R_xlen_t i = 0; i < v.size(); ++i) {
    if ((v[i] == value) == equal) positions.push_back(static_cast<int>(i));
  }
  Rcpp::IntegerVector out = new_vector<INTSXP>(static_cast<R_xlen_t>(positions.size()));
  std::copy(positions.begin(), positions.end(), out.begin());
  return out;
}

Rcpp::NumericVector copy_elements(const Rcpp::NumericVector& y,
                                  const Rcpp::IntegerVector& idx) {
  Rcpp::NumericVector out = new_vector<REALSXP>(idx.size());
  for (R_xlen_t r = 0; r < idx.size(); ++r) out[r] = y[idx[r]];
  return out;
}

Rcpp::NumericMatrix copy_rows(const Rcpp::NumericMatrix& x, const Rcpp::IntegerVector& idx,
                              int ncols) {
  const R_xlen_t n = idx.size(), nrow = x.nrow();
  Rcpp::NumericMatrix out = new_matrix(static_cast<int>(n), ncols);
  const double* from = x.begin();
  double* to = out.begin();
  for (R_xlen_t c = 0; c < ncols; ++c) {
    for (R_xlen_t r = 0; r < n; ++r) to[r + n * c] = from[idx[r] + nrow * c];
  }
  return out;
}

// Results of the R callbacks may be anything as.list() accepts. A class's as.list() method
// can return something else, which the element look-up below could not index.
Rcpp::List as_list(const Rcpp::RObject& value, const char* from) {
  if (TYPEOF(value) == VECSXP) return Rcpp::List(value);
  const Rcpp::Function base_as_list("as.list", R_BaseNamespace);
  const Rcpp::RObject converted = base_as_list(value);
  if (TYPEOF(converted) != VECSXP) {
    Rcpp::stop("as.list() turned the result of %s() into an object of type %s, not a list.",
               from, Rf_type2char(TYPEOF(converted)));
  }
  return Rcpp::List(converted);
}

// The first element named exactly `name`, with Rcpp's messages for a list without names
// and a missing name. Names are read only when they are a character vector as long as the
// list, as R makes them; anything else (a forged object) is refused before it is read.
SEXP element(const Rcpp::List& list, const char* name) {
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (Rf_isNull(names)) throw Rcpp::index_out_of_bounds("Object was created without names.");
  const R_xlen_t n = Rf_xlength(list);
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) != n) {
    Rcpp::stop("The names of a list returned to cv() are not a character vector of its length.");
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", name);
}

double number_element(const Rcpp::List& list, const char* name) {
  return as_scalar<double>(element(list, name), REALSXP);
}

// Fitted parameters copied out of R. The theta matrix's dims are checked against its
// storage before the copy reads by them.
arma::mat fitted_matrix(const Rcpp::List& fit, const char* name) {
  const SEXP value = element(fit, name);
  if (!Rf_isMatrix(value)) throw Rcpp::not_a_matrix();
  const Rcpp::NumericMatrix m = numeric_matrix(value, "The `theta` returned by multi()");
  return arma::mat(m.begin(), m.nrow(), m.ncol());
}

arma::vec fitted_vector(const Rcpp::List& fit, const char* name) {
  const Rcpp::NumericVector v = numeric_vector(element(fit, name));
  return arma::vec(v.begin(), static_cast<arma::uword>(v.size()));
}

Rcpp::NumericMatrix copy_of(const Rcpp::NumericMatrix& m) {
  return Rcpp::NumericMatrix(r_protected([&m] { return Rf_duplicate(m); }));
}

double sum_squared_errors(const Rcpp::NumericVector& y_test, const Rcpp::NumericVector& mup) {
  const double* pred = mup.begin();
  const R_xlen_t available = mup.size();
  double s = 0.0;
  for (R_xlen_t r = 0; r < y_test.size(); ++r) {
    const double residual = y_test[r] - read_checked(pred, available, r);
    s = add_to_sum(s, residual * residual);
  }
  return s;
}

void check_fitted_length(arma::uword length, R_xlen_t i, const char* name) {
  if (static_cast<R_xlen_t>(length) <= i) Rcpp::stop("Index i out of bounds for %s", name);
}

// First position whose mean is strictly better than every earlier one; NaN never wins
// except at position 0, where nothing compares better.
int best_index(const Rcpp::NumericVector& means, bool larger_is_better) {
  int best = 0;
  for (R_xlen_t i = 1; i < means.size(); ++i) {
    const bool better = larger_is_better ? means[i] > means[best] : means[i] < means[best];
    if (better) best = static_cast<int>(i);
  }
  return best;
}

// Standard error of the mean at row `best` over the folds, the variance divided by
// `divisor` (K - 1 for K-fold, K for leave-one-out).
double standard_error(const Rcpp::NumericMatrix& metric, const Rcpp::NumericVector& means,
                      int best, double divisor) {
  const int nfolds = metric.ncol();
  double ss = 0.0;
  for (int f = 0; f < nfolds; ++f) {
    const double deviation = metric(best, f) - means[best];
    ss = add_to_sum(ss, deviation * deviation);
  }
  return std::sqrt(ss / divisor) / std::sqrt(static_cast<double>(nfolds));
}

// Last position whose mean lies within one standard error of the best mean (inclusive);
// the best position itself when nothing qualifies, as with a NaN threshold.
int one_se_index(const Rcpp::NumericVector& means, int best, double se,
                 bool larger_is_better) {
  const double threshold = larger_is_better ? means[best] - se : means[best] + se;
  int chosen = -1;
  for (R_xlen_t i = 0; i < means.size(); ++i) {
    const bool qualifies = larger_is_better ? means[i] >= threshold : means[i] <= threshold;
    if (qualifies) chosen = static_cast<int>(i);
  }
  return chosen < 0 ? best : chosen;
}

// 1-based best and one-standard-error positions of one criterion.
std::pair<int, int> select_positions(const Rcpp::NumericMatrix& metric,
                                     const Rcpp::NumericVector& means, bool larger_is_better,
                                     double divisor) {
  const int best = best_index(means, larger_is_better);
  const double se = standard_error(metric, means, best, divisor);
  return {best + 1, one_se_index(means, best, se, larger_is_better) + 1};
}

}  // namespace

Rcpp::IntegerVector which_equal(const Rcpp::IntegerVector& v, int value) {
  return positions_where(v, value, true);
}

Rcpp::NumericVector row_means(const Rcpp::NumericMatrix& mat) {
  const R_xlen_t nrow = mat.nrow(), ncol = mat.ncol();
  Rcpp::NumericVector means(nrow);
  const double* m = mat.begin();
  for (R_xlen_t i = 0; i < nrow; ++i) {
    double sum = 0.0;
    for (R_xlen_t j = 0; j < ncol; ++j) sum = add_to_sum(sum, m[i + nrow * j]);
    means[i] = sum / static_cast<double>(ncol);
  }
  return means;
}

Rcpp::NumericVector md_sums_range(const Rcpp::NumericMatrix& mat, double upper, double lower) {
  const R_xlen_t nrow = mat.nrow(), ncol = mat.ncol();
  Rcpp::NumericVector counts(nrow);
  const double* m = mat.begin();
  for (R_xlen_t i = 0; i < nrow; ++i) {
    int count = 0;
    for (R_xlen_t j = 0; j < ncol; ++j) {
      const double value = m[i + nrow * j];
      if (value >= lower && value <= upper) ++count;
    }
    counts[i] = static_cast<double>(count);
  }
  return counts;
}

Rcpp::List cv(Rcpp::NumericVector y, Rcpp::NumericMatrix x, Rcpp::NumericVector lambda,
              Rcpp::NumericMatrix initialvals, int nobs, int nfolds, int ncols, int d,
              bool profile, bool mu, bool g, double fixed_g, bool scad, double theta_upper,
              double theta_lower, bool ignored_flag, int ncores) {
  (void)ignored_flag;
  const Rcpp::Function multi = find_function("multi", package_namespace());
  const Rcpp::Function kriging = find_function("kriging", package_namespace());
  const Rcpp::Function score = find_function("score", R_GlobalEnv);
  const Rcpp::Function dpe = find_function("dpe", R_GlobalEnv);

  check_count(nobs, 0, "nobs");
  check_count(nfolds, 1, "nfolds");
  check_count(ncols, 0, "ncols");
  if (nfolds == -1) nfolds = length_as_count(y.size(), "`y`");
  if (nobs == -1) nobs = length_as_count(y.size(), "`y`");
  if (ncols == -1) ncols = x.ncol();
  if (nfolds < 1) Rcpp::stop("`nfolds` must be at least 1, but `y` is empty.");
  check_within(nobs, y.size(), "nobs", "length(y)");
  check_within(nobs, x.nrow(), "nobs", "nrow(x)");
  check_within(ncols, x.ncol(), "ncols", "ncol(x)");
  const R_xlen_t n_lambda = lambda.size();
  if (n_lambda == 0) Rcpp::stop("`lambda` must hold at least one penalty value.");
  const bool leave_one_out = nobs == nfolds;

  Rcpp::IntegerVector folds = assign_folds(nobs, nfolds);

  // Sized by the caller (L x nfolds): a request R cannot allocate is an error like any other.
  const int n_rows = length_as_count(n_lambda, "`lambda`");
  Rcpp::NumericMatrix score_matrix = new_matrix(n_rows, nfolds);
  Rcpp::NumericMatrix mse_matrix = new_matrix(n_rows, nfolds);
  Rcpp::NumericMatrix dpe_matrix = new_matrix(n_rows, nfolds);
  Rcpp::NumericMatrix md_matrix = new_matrix(n_rows, nfolds);

  for (int k = 1, f = 0; k <= nfolds; ++k, ++f) {
    const Rcpp::IntegerVector test_idx = which_equal(folds, k);
    const Rcpp::IntegerVector train_idx = positions_where(folds, k, false);
    const Rcpp::NumericVector y_test = copy_elements(y, test_idx);
    const Rcpp::NumericVector y_train = copy_elements(y, train_idx);
    const Rcpp::NumericMatrix x_test = copy_rows(x, test_idx, ncols);
    const Rcpp::NumericMatrix x_train = copy_rows(x, train_idx, ncols);

    const Rcpp::List multi_args = Rcpp::List::create(
        Rcpp::Named("y") = y_train, Rcpp::Named("x") = x_train, Rcpp::Named("d") = d,
        Rcpp::Named("mu") = mu, Rcpp::Named("g") = g, Rcpp::Named("fixed_g") = fixed_g,
        Rcpp::Named("profile") = profile, Rcpp::Named("scad") = scad,
        Rcpp::Named("initialvals") = copy_of(initialvals),
        Rcpp::Named("lambda") = lambda, Rcpp::Named("theta_upper") = theta_upper,
        Rcpp::Named("theta_lower") = theta_lower, Rcpp::Named("ncores") = ncores);
    const Rcpp::RObject fit_value = multi(multi_args, Rcpp::Named("penalty") = true);
    const Rcpp::List fit = as_list(fit_value, "multi");
    const arma::mat theta_fit = fitted_matrix(fit, "theta");
    const arma::vec s2_fit = fitted_vector(fit, "s2");
    const arma::vec mu_fit = fitted_vector(fit, "mu");
    const arma::vec g_fit = fitted_vector(fit, "g");

    for (R_xlen_t i = 0; i < lambda.size(); ++i) {
      check_fitted_length(theta_fit.n_rows, i, "theta");
      check_fitted_length(s2_fit.n_elem, i, "s2");
      check_fitted_length(mu_fit.n_elem, i, "mu");
      check_fitted_length(g_fit.n_elem, i, "g");
      const arma::rowvec theta_row = theta_fit.row(i);
      const Rcpp::RObject pred_value = kriging(
          Rcpp::Named("y") = y_train, Rcpp::Named("x") = x_train, Rcpp::Named("xx") = x_test,
          Rcpp::Named("sigma2") = s2_fit[i],
          Rcpp::Named("theta") = Rcpp::NumericVector(theta_row.begin(), theta_row.end()),
          Rcpp::Named("mu") = mu_fit[i], Rcpp::Named("g") = g_fit[i]);
      const Rcpp::List pred = as_list(pred_value, "kriging");
      const Rcpp::RObject mup_value = element(pred, "mup");
      mse_matrix(i, f) = sum_squared_errors(y_test, numeric_vector(mup_value));
      if (leave_one_out) continue;

      const Rcpp::RObject score_value =
          score(Rcpp::Named("y") = y_test, Rcpp::Named("mu") = mup_value,
                Rcpp::Named("sigma") = element(pred, "Sigmap"), Rcpp::Named("md") = true);
      const Rcpp::List score_list = as_list(score_value, "score");
      score_matrix(i, f) = number_element(score_list, "score");
      md_matrix(i, f) = number_element(score_list, "md");
      const Rcpp::RObject dpe_value = dpe(Rcpp::Named("y") = y_test,
                                          Rcpp::Named("mu") = mup_value,
                                          Rcpp::Named("R") = element(pred, "R"));
      dpe_matrix(i, f) = as_scalar<double>(dpe_value, REALSXP);
    }
  }

  if (leave_one_out) {
    const Rcpp::NumericVector mse_means = row_means(mse_matrix);
    const auto mse = select_positions(mse_matrix, mse_means, false, nfolds);
    return Rcpp::List::create(Rcpp::Named("folds") = folds, Rcpp::Named("mse") = mse_means,
                              Rcpp::Named("mse_min") = mse.first,
                              Rcpp::Named("mse_1se") = mse.second);
  }

  const Rcpp::NumericVector score_means = row_means(score_matrix);
  const Rcpp::NumericVector dpe_means = row_means(dpe_matrix);
  const Rcpp::NumericVector mse_means = row_means(mse_matrix);
  const Rcpp::NumericVector md_means = row_means(md_matrix);
  // The variance divisor is K - 1; with one fold it is 0 and every threshold NaN.
  const double divisor = static_cast<double>(nfolds - 1);
  const auto score_sel = select_positions(score_matrix, score_means, true, divisor);
  const auto mse_sel = select_positions(mse_matrix, mse_means, false, divisor);
  const auto dpe_sel = select_positions(dpe_matrix, dpe_means, false, divisor);
  const auto md_sel = select_positions(md_matrix, md_means, false, divisor);
  return Rcpp::List::create(
      Rcpp::Named("folds") = folds, Rcpp::Named("score") = score_means,
      Rcpp::Named("mse") = mse_means, Rcpp::Named("dpe") = dpe_means,
      Rcpp::Named("md_matrix") = md_matrix, Rcpp::Named("score_max") = score_sel.first,
      Rcpp::Named("score_1se") = score_sel.second, Rcpp::Named("mse_min") = mse_sel.first,
      Rcpp::Named("mse_1se") = mse_sel.second, Rcpp::Named("dpe_min") = dpe_sel.first,
      Rcpp::Named("dpe_1se") = dpe_sel.second, Rcpp::Named("md_min") = md_sel.first,
      Rcpp::Named("md_1se") = md_sel.second);
}
