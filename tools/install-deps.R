# Installs the R packages that Tavrin needs and that are missing or too old, from the
# repositories configured for this R installation, with knitr and markdown, which build
# the vignette (tools/install-checkout.sh). `Rscript tools/install-deps.R test` adds
# what the test suite uses (testthat 3.2.0 or later, for local_mocked_bindings()).
needed <- c(Rcpp = "1.0.8", RcppArmadillo = "0.0", future = "0.0", future.apply = "0.0",
            progressr = "0.0", FNN = "0.0", knitr = "0.0", markdown = "0.0")
if ("test" %in% commandArgs(trailingOnly = TRUE)) {
  needed <- c(needed, testthat = "3.2.0", withr = "0.0", DiceKriging = "0.0")
}
# Reads the installed DESCRIPTION, so a package upgraded below is seen at its new version.
usable <- function(pkg) {
  nzchar(system.file(package = pkg)) &&
    utils::packageVersion(pkg) >= package_version(needed[[pkg]])
}
wanted <- names(needed)[!vapply(names(needed), usable, logical(1))]
if (length(wanted) > 0) {
  message("Installing: ", paste(wanted, collapse = ", "))
  install.packages(wanted, Ncpus = max(1L, parallel::detectCores()))
}
still <- names(needed)[!vapply(names(needed), usable, logical(1))]
if (length(still) > 0) {
  stop("could not install: ", paste(sprintf("%s (>= %s)", still, needed[still]),
                                    collapse = ", "), call. = FALSE)
}
