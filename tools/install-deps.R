# Installs the R packages that Tavrin needs and that are missing, from the repositories
# configured for this R installation. `Rscript tools/install-deps.R test` adds what the
# test suite and the vignette (built by R CMD build and check) use.
needed <- c("Rcpp", "RcppArmadillo", "future", "future.apply", "progressr")
if ("test" %in% commandArgs(trailingOnly = TRUE)) {
  needed <- c(needed, "testthat", "withr", "DiceKriging", "knitr", "markdown")
}
installed <- function(pkgs) vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)
missing <- needed[!installed(needed)]
if (length(missing) > 0) {
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing, Ncpus = max(1L, parallel::detectCores()))
}
still_missing <- needed[!installed(needed)]
if (length(still_missing) > 0) {
  stop("could not install: ", paste(still_missing, collapse = ", "), call. = FALSE)
}
