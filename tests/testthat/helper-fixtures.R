# Fixtures shared by the test files, and the test level.

# The slowest blocks (worker processes, repeated calls measuring memory growth, C++
# compiled in a test) run only when TAVRIN_TEST_LEVEL is "full". tools/run-tests.R
# and tools/sanitize.sh set it, so CI runs every block; a quick loop leaves it unset.
skip_unless_full_tests <- function() {
  skip_if_not(identical(Sys.getenv("TAVRIN_TEST_LEVEL"), "full"),
              "slow block: set TAVRIN_TEST_LEVEL=full")
}
