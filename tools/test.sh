#!/usr/bin/env bash
# Installs what is missing, installs the package from this checkout and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R test
R CMD INSTALL --preclean --no-multiarch .
Rscript tools/run-tests.R
