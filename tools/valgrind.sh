#!/usr/bin/env bash
# Runs the compiled-code tests under valgrind's memcheck against the installed package:
# bash tools/valgrind.sh [filter]   (default: registration|kernels|cross-validation)
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-registration|kernels|cross-validation}"
R -d "valgrind --error-exitcode=1 --leak-check=no --track-origins=yes" --vanilla -q \
  -e "library(testthat); library(Tavrin); test_dir('tests/testthat', filter = '$filter', package = 'Tavrin', load_package = 'installed')"
