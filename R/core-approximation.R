# Which likelihood a fit uses: the exact one, or the nearest-neighbour
# approximation of core-vecchia.R for large designs, where the exact one's n x n
# factorisations cost too much time and memory.

# Above control$vecchia_min_n runs approx = "auto" takes the approximation.
# Data sets of an approximate fit of up to control$vecchia_dense_max runs (the
# subsets of its cold starts) are still fitted exactly: there the exact
# likelihood is cheap.
resolve_approx <- function(approx, n, engine, control, call) {
  if (approx == "auto") approx <- if (n > control$vecchia_min_n) "vecchia" else "none"
  if (approx == "vecchia" && engine == "compiled") {
    abort_input("`approx = \"vecchia\"` cannot be used with `cv_engine = \"compiled\"`.", call)
  }
  approx
}

# The approximation's part of the fitting core's arguments, from the settings
# of a fit: the neighbours per run and the scaling of the space they are
# found in (the theta of the settings once a fit has set it, all inputs alike
# before).
approx_args <- function(s, theta = s$order_theta) {
  if (!identical(s$approx, "vecchia")) return(NULL)
  list(m = s$control$vecchia_m, theta = theta, dense_max = s$control$vecchia_dense_max)
}

# The runs the cross-validation of an approximate fit sees: all of them up to
# cv_max runs (control$vecchia_cv_max), a random subset of that size above (drawn from R's
# generator, so set.seed() fixes it). Each fold fits its share of the subset
# along the whole grid; the penalty is n times a per-run penalty, so the same
# lambda means the same there as on all the runs, and the subset bounds the
# cost of the folds, which would otherwise be nfolds fits of nearly all the
# data. The held-out runs outside the subset have no held-out predictions.
cv_subsample <- function(n, approx, cv_max) {
  if (approx != "vecchia" || n <= cv_max) return(NULL)
  sort(sample.int(n, cv_max))
}

# Predictions of an approximate fit krige each point from its neighbours only
# above control$vecchia_exact_predict_max runs. Up to it one factorisation of
# the n x n correlation matrix is affordable (krige_marginal() keeps the rest
# to blocks), and exact kriging with the fitted parameters is far more
# accurate than neighbour predictions where the fitted ranges are long. The
# held-out predictions of the folds stay neighbour predictions, so the
# calibration they give errs on the wide side for exact ones
# (bench/evidence.md, "Predictions past 3000 runs").
predicts_by_neighbours <- function(s, n) {
  uses_neighbours(approx_args(s), n) && n > s$control$vecchia_exact_predict_max
}
