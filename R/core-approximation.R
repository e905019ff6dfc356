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
cv_subsample <- function(n, approx, cv_max, runs = seq_len(n)) {
  if (approx != "vecchia" || n <= cv_max) return(NULL)
  if (length(runs) == n) return(sort(sample.int(n, cv_max)))
  if (length(runs) <= cv_max) return(runs)
  sort(runs[sample.int(length(runs), cv_max)])
}

# The runs the nugget choice and the unpenalised fit of a fit with settings s
# see among its n: for an approximate fit the runs its exact refinement sees
# (refinement_runs()), all of them otherwise. The choice's likelihood-ratio
# test decides as well on them (bench/evidence.md, "The nugget choice of large
# fits"), and the fit from their solution to all the runs is the path's first
# step, which polishes it there anyway: the choice on all the runs cost most of
# a large fit's time.
choice_runs <- function(s, n) {
  if (!identical(s$approx, "vecchia")) return(seq_len(n))
  runs <- refinement_runs(s, n)
  if (length(runs)) runs else seq_len(n)
}

# The runs the path of a fit with settings s sees among its n: for an
# approximate fit of more than control$vecchia_fit_max runs, that many spread
# over the design (spread_runs()), else all of them. The penalty is n times a
# per-run penalty, so a lambda means the same on them as on all the runs; the
# chosen fit is refined exactly on a part of them anyway, and the predictions
# krige from all the runs (bench/evidence.md, "The path of large fits").
# Output fields keep all their runs.
fit_runs <- function(s, n) {
  m <- s$control$vecchia_fit_max
  if (!identical(s$approx, "vecchia") || n <= m || !is.null(s$field)) return(seq_len(n))
  spread_runs(n, m)
}

# m of n runs spread evenly over their positions, by the golden ratio: a
# deterministic stand-in for a random subset, which leaves the random stream
# alone. The first m of one order, so that a smaller subset lies within a
# larger one.
spread_runs <- function(n, m) sort(order((seq_len(n) * 0.6180339887498949) %% 1)[seq_len(m)])

# The data stage restricted to the runs `runs`, without a design (the fits
# of those runs build their own).
data_on_runs <- function(data, runs) {
  if (length(runs) == NROW(data$y)) return(data)
  data$x <- data$x[runs, , drop = FALSE]
  data$y <- run_rows(data$y, runs)
  data$response <- run_rows(data$response, runs)
  data$design <- NULL
  data
}

# The model with its arguments on the runs `runs` of the data (its nugget and
# family chosen on choice_runs()), with the design of their likelihood.
model_on_runs <- function(model, data, runs) {
  a <- model$args
  if (NROW(a$y) == length(runs)) return(model)
  sub <- data_on_runs(data, runs)
  a$y <- sub$response
  a$x <- sub$x
  model$args <- with_design(a)
  model
}

# The cross-validation stage on the runs `runs` of the data, laid out for all
# the runs: the folds keep their assignment, the held-out predictions of the
# runs outside are NA, and the path records how many runs it saw (fit_runs).
cross_validate_on_runs <- function(request, data, model, grid, runs) {
  n <- NROW(data$y)
  if (length(runs) == n) return(cross_validate(request, data, model, grid))
  sub <- request
  sub$foldid <- request$foldid[runs, , drop = FALSE]
  sub$sites <- request$sites[runs]
  sub$cv_runs <- match(request$cv_runs, runs)
  cv <- cross_validate(sub, data_on_runs(data, runs), model, grid)
  cv$path$fit_runs <- length(runs)
  cv$foldid <- request$foldid
  widen <- function(a) {
    out <- array(NA_real_, c(n, dim(a)[-1L]))
    out[runs, , ] <- a
    out
  }
  if (!is.null(cv$predictions)) cv$predictions <- lapply(cv$predictions, widen)
  cv
}

# The calibration of a fit that predicts from neighbours (predicts_by_neighbours()),
# measured on what predict() does: at the chosen position, whose fit the
# refinement changed after the folds had calibrated their own neighbour
# predictions (of fewer, sparser runs, with the unrefined theta), the factor
# comes from control$vecchia_cv_max runs outside those the path (or, when it
# saw all, the exact refinement) saw, each predicted from its nearest other
# runs with the chosen fit, as krige_vecchia() predicts a new point
# (coverage_scale(); the nugget's variance included, since the runs carry its
# noise). bench/evidence.md, "The calibration of neighbour predictions".
neighbour_calibration <- function(calibration, path, index, data, s, kernel) {
  ys <- data$response
  n <- NROW(ys)
  if (!predicts_by_neighbours(s, n) || !is.null(s$field)) return(calibration)
  fitted <- fit_runs(s, n)
  used <- if (length(fitted) < n) fitted else refinement_runs(s, n)
  held <- setdiff(spread_runs(n, min(n, length(used) + s$control$vecchia_cv_max)), used)
  if (!length(held)) return(calibration)
  p <- krige_vecchia_loo(ys, data$x, held, path$s2[index], unname(path$theta[index, ]),
                         path$mu[index], path$g[index], kernel,
                         prediction_neighbours(s$control$vecchia_m))
  calibration$scale[index] <- coverage_scale((ys[held] - p$mup) / sqrt(p$var), calibration$df)
  calibration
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
