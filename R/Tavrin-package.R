#' @keywords internal
#' @useDynLib Tavrin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
