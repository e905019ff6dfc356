# Runs the test suite against the installed package and ends with one summary line,
# "N passed, N failed, N skipped", counting test blocks. Every block runs (the full test
# level) unless TAVRIN_TEST_LEVEL says otherwise; TAVRIN_TEST_LEVEL=quick skips the
# slowest blocks, for a developer's quick loop.
Sys.setenv(NOT_CRAN = "true")
if (!nzchar(Sys.getenv("TAVRIN_TEST_LEVEL"))) Sys.setenv(TAVRIN_TEST_LEVEL = "full")
library(testthat)
library(Tavrin)
results <- test_dir("tests/testthat", package = "Tavrin", load_package = "installed",
                    stop_on_failure = FALSE)
blocks <- as.data.frame(results)
failed <- sum(blocks$failed > 0 | blocks$error)
skipped <- sum(blocks$skipped & !(blocks$failed > 0 | blocks$error))
passed <- nrow(blocks) - failed - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
