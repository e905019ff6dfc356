// Entry point, routine table and the .Call wrappers. Each wrapper converts its arguments
// (in a fixed order, so the first failing conversion is predictable), runs the routine
// and lets BEGIN_RCPP/END_RCPP turn C++ exceptions into R conditions and resume R's own
// unwinding when a called R function raised an error.
#include "tavrin.h"

#include <R_ext/Rdynload.h>

RcppExport SEXP _Tavrin_eucli_dist(SEXP x1SEXP, SEXP x2SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type x1(x1SEXP);
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type x2(x2SEXP);
  rcpp_result_gen = Rcpp::wrap(eucli_dist(x1, x2));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _Tavrin_kernel_exp(SEXP x1SEXP, SEXP x2SEXP, SEXP thetaSEXP,
                                   SEXP nuggetSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type x1(x1SEXP);
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type x2(x2SEXP);
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type theta(thetaSEXP);
  Rcpp::traits::input_parameter<double>::type nugget(nuggetSEXP);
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
  Rcpp::traits::input_parameter<int>::type ncores(ncoresSEXP);
  Rcpp::traits::input_parameter<bool>::type ignored_flag(ignored_flagSEXP);
  Rcpp::traits::input_parameter<double>::type theta_lower(theta_lowerSEXP);
  Rcpp::traits::input_parameter<double>::type theta_upper(theta_upperSEXP);
  Rcpp::traits::input_parameter<bool>::type scad(scadSEXP);
  Rcpp::traits::input_parameter<double>::type fixed_g(fixed_gSEXP);
  Rcpp::traits::input_parameter<bool>::type g(gSEXP);
  Rcpp::traits::input_parameter<bool>::type mu(muSEXP);
  Rcpp::traits::input_parameter<bool>::type profile(profileSEXP);
  Rcpp::traits::input_parameter<int>::type d(dSEXP);
  Rcpp::traits::input_parameter<int>::type ncols(ncolsSEXP);
  Rcpp::traits::input_parameter<int>::type nfolds(nfoldsSEXP);
  Rcpp::traits::input_parameter<int>::type nobs(nobsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type initialvals(initialvalsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type lambda(lambdaSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type x(xSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type y(ySEXP);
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
