#!/usr/bin/env bash
# Builds the package from this checkout and installs it. R CMD INSTALL of the
# directory would not build the vignette; R CMD build does (with knitr and markdown),
# so the tarball is built in a temporary directory, installed, and removed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(mktemp -d)"
trap 'rm -rf "$build_dir"' EXIT
cd "$build_dir"
R CMD build --no-manual "$root"
R CMD INSTALL --no-multiarch Tavrin_*.tar.gz
