#!/usr/bin/env bash
# Runs the compiled-code tests under valgrind's memcheck against the installed package
# (the first Tavrin on R_LIBS); exit status 1 on any memcheck error:
#   bash tools/valgrind.sh [filter]   (default: the compiled-layer test files)
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-registration|kernels|cross-validation|selection-helpers}"
NOT_CRAN=true TAVRIN_TEST_LEVEL=full R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes" \
  --vanilla -q -e "library(testthat); library(Tavrin); test_dir('tests/testthat', filter = '$filter', package = 'Tavrin', load_package = 'installed', stop_on_failure = TRUE)"
