#!/usr/bin/env bash
# Installs what is missing, builds and installs the package from this checkout (with
# its vignette) and runs the tests.
#
# The tests run at the full level (TAVRIN_TEST_LEVEL=full, set by tools/run-tests.R when
# unset), as CI runs them. The slowest blocks (worker processes, memory-growth loops, C++
# compiled in a test) call skip_unless_full_tests() (tests/testthat/helper-fixtures.R);
# for a quick loop, skip them:
#   TAVRIN_TEST_LEVEL=quick Rscript tools/run-tests.R
# test_file() and devtools::test() skip them too unless the variable is "full".
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R test
bash tools/install-checkout.sh
Rscript tools/run-tests.R
