#!/usr/bin/env bash
# Installs what is missing, builds and installs the package from this checkout (with
# its vignette) and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R test
bash tools/install-checkout.sh
Rscript tools/run-tests.R
