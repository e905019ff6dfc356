#!/usr/bin/env bash
# Installs what is missing, installs the package from this checkout and runs the demo fit.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
R CMD INSTALL --preclean --no-multiarch .
Rscript -e 'source(system.file("examples", "demo.R", package = "Tavrin"), echo = TRUE)'
