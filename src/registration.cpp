// Entry point, routine table and the .Call wrappers. Each wrapper converts its arguments
// (in a fixed order, so the first failing conversion is predictable), runs the routine
// and lets BEGIN_RCPP/END_RCPP turn C++ exceptions into R conditions and resume R's own
// unwinding when a called R function raised an error.
//
// The conversions are Rcpp's, with two additions: R's coercion runs under unwind
// protection (a coercion warning turned into an error must not jump over these frames),
// and a matrix's dims are checked against its storage once, here, so no loop behind the
// wrappers can read past the end of a malformed object.
#include "tavrin.h"

#include <R_ext/Rdynload.h>

RcppExport SEXP _Tavrin_eucli_dist(SEXP x1SEXP, SEXP x2SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix x1 = numeric_matrix(x1SEXP, "`x1`");
  const Rcpp::NumericMatrix x2 = numeric_matrix(x2SEXP, "`x2`");
  rcpp_result_gen = Rcpp::wrap(eucli_dist(x1, x2));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Tavrin_kernel_exp(SEXP x1SEXP, SEXP x2SEXP, SEXP thetaSEXP,
                                   SEXP nuggetSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericMatrix x1 = numeric_matrix(x1SEXP, "`x1`");
  const Rcpp::NumericMatrix x2 = numeric_matrix(x2SEXP, "`x2`");
  const Rcpp::NumericVector theta = numeric_vector(thetaSEXP);
  const double nugget = as_scalar<double>(nuggetSEXP, REALSXP);
  rcpp_result_gen = Rcpp::wrap(kernel_exp(x1, x2, theta, nugget));
  return rcpp_result_gen;
  END_RCPP
}

// Arguments are converted from the last to the first: every scalar before any data.
RcppExport SEXP _Tavrin_cv(SEXP ySEXP, SEXP xSEXP, SEXP lambdaSEXP, SEXP initialvalsSEXP,
                           SEXP nobsSEXP, SEXP nfoldsSEXP, SEXP ncolsSEXP, SEXP dSEXP,
                           SEXP profileSEXP, SEXP muSEXP, SEXP gSEXP, SEXP fixed_gSEXP,
                           SEXP scadSEXP, SEXP theta_upperSEXP, SEXP theta_lowerSEXP,
                           SEXP ignored_flagSEXP, SEXP ncoresSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const int ncores = as_scalar<int>(ncoresSEXP, INTSXP);
  const bool ignored_flag = as_scalar<bool>(ignored_flagSEXP, LGLSXP);
  const double theta_lower = as_scalar<double>(theta_lowerSEXP, REALSXP);
  const double theta_upper = as_scalar<double>(theta_upperSEXP, REALSXP);
  const bool scad = as_scalar<bool>(scadSEXP, LGLSXP);
  const double fixed_g = as_scalar<double>(fixed_gSEXP, REALSXP);
  const bool g = as_scalar<bool>(gSEXP, LGLSXP);
  const bool mu = as_scalar<bool>(muSEXP, LGLSXP);
  const bool profile = as_scalar<bool>(profileSEXP, LGLSXP);
  const int d = as_scalar<int>(dSEXP, INTSXP);
  const int ncols = as_scalar<int>(ncolsSEXP, INTSXP);
  const int nfolds = as_scalar<int>(nfoldsSEXP, INTSXP);
  const int nobs = as_scalar<int>(nobsSEXP, INTSXP);
  const Rcpp::NumericMatrix initialvals = numeric_matrix(initialvalsSEXP, "`initialvals`");
  const Rcpp::NumericVector lambda = numeric_vector(lambdaSEXP);
  const Rcpp::NumericMatrix x = numeric_matrix(xSEXP, "`x`");
  const Rcpp::NumericVector y = numeric_vector(ySEXP);
  rcpp_result_gen = Rcpp::wrap(cv(y, x, lambda, initialvals, nobs, nfolds, ncols, d, profile,
                                  mu, g, fixed_g, scad, theta_upper, theta_lower,
                                  ignored_flag, ncores));
  return rcpp_result_gen;
  END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_Tavrin_cv", (DL_FUNC)&_Tavrin_cv, 17},
    {"_Tavrin_kernel_exp", (DL_FUNC)&_Tavrin_kernel_exp, 4},
    {"_Tavrin_eucli_dist", (DL_FUNC)&_Tavrin_eucli_dist, 2},
    {NULL, NULL, 0}};

RcppExport void R_init_Tavrin(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
