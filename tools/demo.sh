#!/usr/bin/env bash
# Installs what is missing, builds and installs the package from this checkout (with
# its vignette) and runs the demo fit.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
bash tools/install-checkout.sh
Rscript -e 'source(system.file("examples", "demo.R", package = "Tavrin"), echo = TRUE)'
