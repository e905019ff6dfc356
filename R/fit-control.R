#' Tuning of a pgp() fit
#'
#' @description
#' The settings of a [pgp()] fit that decide how it computes rather than what
#' it models: when its tasks go to parallel workers, when the
#' nearest-neighbour likelihood takes over and with how many neighbours, and
#' how much memory the likelihood may keep. Pass the result as
#' `pgp(x, y, control = pgp_control(...))`; [add_runs()], [predict.pgp()] and
#' the other methods use the control stored in the fit.
#'
#' Every field defaults to the option `tavrin.<field>` when that is set (so
#' `options(tavrin.vecchia_m = 30)` changes the default of every later fit)
#' and to the value shown below otherwise. The options are read when
#' `pgp_control()` is called, which `pgp()` does once per fit; the control then
#' travels with every task of the fit, so the workers of any
#' [future::plan()] use the same settings as the session, and a fit gives the
#' same result under every plan.
#'
#' @param parallel_min_n Fits to fewer runs than this run their tasks (the
#'   folds, the cold starts) in the calling process under any plan but a
#'   forked one: shipping a task to a background worker costs more than such a
#'   fit. With `ncores > 1` and a sequential plan, `pgp()` starts background
#'   workers from this many runs on (if they cannot be started, the fit warns
#'   and runs in the calling process). 0 sends every task to the workers.
#'   Default 150.
#' @param fork_min_n The same for forked workers (a `multicore` plan), which
#'   ship nothing and start in milliseconds; with `ncores > 1`, `pgp()` forks
#'   workers from this many runs on where R can fork, if below
#'   `parallel_min_n`. Default 150: a fit of fewer runs takes a second or two,
#'   and a fork per task costs more than it saves there.
#' @param vecchia_min_n With `approx = "auto"`, fits of more runs than this
#'   use the nearest-neighbour likelihood. Default 1500.
#' @param vecchia_m Neighbours per run of the nearest-neighbour likelihood, a
#'   whole number of at least 1. A run has at most n - 1 earlier runs, so
#'   larger values act as n - 1; an evaluation costs time of order n times
#'   the cube of the neighbours, so large values soon cost more than the
#'   exact likelihood. Default 20.
#' @param vecchia_dense_max Data sets of up to this many runs within an
#'   approximate fit (the subsets of its cold starts, small folds) are fitted
#'   by the exact likelihood. Default 500.
#' @param vecchia_cv_max The cross-validation of an approximate fit of more
#'   runs than this sees a random subset of this many runs, at least 20 (see
#'   Large designs in [pgp()]). Default 2000.
#' @param vecchia_exact_predict_max An approximate fit of up to this many runs
#'   predicts its means by exact kriging: up to `vecchia_refine_max` runs by
#'   one n x n factorisation per call of [predict.pgp()], above it from
#'   weights the fit keeps (one factorisation at fit time, 800 MB at 10^4
#'   runs), with variances from each point's nearest runs; above this limit
#'   it predicts each point from its nearest runs. Default 10^4.
#' @param vecchia_refine_max An approximate fit refines its chosen fit by the
#'   exact likelihood of all its runs up to this many, and of this many spread
#'   over the design above; 0 for no refinement. Default 3000.
#' @param vecchia_fit_max An approximate fit of more runs than this fits its
#'   path (and, within it, the folds and the exact refinement) to this many
#'   runs spread over the design; its predictions krige from all the runs.
#'   Default 20000.
#' @param smaller_nugget_max_n With `nugget = "auto"`, exact fits of up to
#'   this many runs try nuggets below `fixed_g` (see Nugget in [pgp()]).
#'   Default `Inf`.
#' @param pair_budget_mb Memory, in megabytes, that the likelihood of one data
#'   set may keep for the squared differences of its pairs of runs; beyond it
#'   they are formed anew at every evaluation, which is slower but needs no
#'   memory. 0 keeps none. Default 256.
#' @param field_shared_min A fit of more outputs than this (a matrix `y`)
#'   shares one process variance among them, relative to each output's own
#'   spread, so that it costs about what a fit of one output costs; up to it
#'   each output's variance is estimated on its own, at a cost that grows with
#'   the number of outputs. Default 1, every field: the shared variance
#'   predicted better on the benchmark fields (`bench/fields-results.md`).
#' @param field_basis_tol The share of the outputs' sum of squares that such a
#'   fit may leave out of the basis its likelihood is computed from, between 0
#'   (every direction kept: the likelihood is exact) and 1. Default 1e-8,
#'   where predictions and intervals are those of the full basis
#'   (`bench/fields-results.md`).
#' @return An object of class `"pgp_control"`: a list of the fields above.
#'   The thresholds in runs are whole numbers or `Inf`, `vecchia_m` an
#'   integer.
#' @seealso [pgp()]
#' @examples
#' pgp_control()
#' pgp_control(vecchia_m = 30)$vecchia_m
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]^2
#' fit <- pgp(x, y, nlambda = 4, nfolds = 3, control = pgp_control(pair_budget_mb = 0))
#' @export
pgp_control <- function(parallel_min_n = control_option("parallel_min_n"),
                        fork_min_n = control_option("fork_min_n"),
                        vecchia_min_n = control_option("vecchia_min_n"),
                        vecchia_m = control_option("vecchia_m"),
                        vecchia_dense_max = control_option("vecchia_dense_max"),
                        vecchia_cv_max = control_option("vecchia_cv_max"),
                        vecchia_exact_predict_max = control_option("vecchia_exact_predict_max"),
                        vecchia_refine_max = control_option("vecchia_refine_max"),
                        vecchia_fit_max = control_option("vecchia_fit_max"),
                        smaller_nugget_max_n = control_option("smaller_nugget_max_n"),
                        pair_budget_mb = control_option("pair_budget_mb"),
                        field_shared_min = control_option("field_shared_min"),
                        field_basis_tol = control_option("field_basis_tol")) {
  fields <- names(control_defaults)
  here <- environment()
  values <- mget(fields, envir = here)
  # a field left to its default names the option it came from
  labels <- vapply(fields, function(f) {
    from_option <- eval(call("missing", as.name(f)), here) &&
      !is.null(getOption(paste0("tavrin.", f)))
    if (from_option) paste0("options(tavrin.", f, ")") else f
  }, "")
  new_pgp_control(values, labels, call("pgp_control"))
}

# The package's defaults of the fields of pgp_control(): the one place they
# are written.
control_defaults <- list(parallel_min_n = 150, fork_min_n = 150, vecchia_min_n = 1500,
                         vecchia_m = 20L, vecchia_dense_max = 500, vecchia_cv_max = 2000,
                         vecchia_exact_predict_max = 1e4, vecchia_refine_max = 3000,
                         vecchia_fit_max = 2e4, smaller_nugget_max_n = Inf,
                         pair_budget_mb = 256, field_shared_min = 1, field_basis_tol = 1e-8)

control_option <- function(field) {
  getOption(paste0("tavrin.", field), control_defaults[[field]])
}

# What each field may hold: a threshold in runs or outputs (a whole number or
# Inf, at least `min`), a count (a finite whole number), an amount (any
# non-negative number) or a share (between 0 and 1).
control_rules <- list(
  parallel_min_n = list(kind = "runs", min = 0), fork_min_n = list(kind = "runs", min = 0),
  vecchia_min_n = list(kind = "runs", min = 0), vecchia_m = list(kind = "count", min = 1),
  vecchia_dense_max = list(kind = "runs", min = 0),
  # the subset's folds each need held-out runs and a training set to fit
  vecchia_cv_max = list(kind = "runs", min = 20),
  vecchia_exact_predict_max = list(kind = "runs", min = 0),
  vecchia_refine_max = list(kind = "runs", min = 0),
  vecchia_fit_max = list(kind = "runs", min = 20),
  smaller_nugget_max_n = list(kind = "runs", min = 0),
  pair_budget_mb = list(kind = "amount", min = 0),
  field_shared_min = list(kind = "runs", min = 0),
  field_basis_tol = list(kind = "share", min = 0)
)

# The control from its field values, each checked; a failure names the field
# by its label (the argument, or the option it came from).
new_pgp_control <- function(values, labels, call) {
  for (f in names(control_defaults)) {
    values[[f]] <- check_control_field(values[[f]], control_rules[[f]], labels[[f]], call)
  }
  structure(values[names(control_defaults)], class = "pgp_control")
}

check_control_field <- function(x, rule, arg, call) {
  whole <- rule$kind %in% c("runs", "count")
  ok <- is.numeric(x) && length(x) == 1L && is.null(dim(x)) && !is.na(x) && x >= rule$min &&
    (!whole || is.infinite(x) || x == round(x)) && (rule$kind != "count" || is.finite(x)) &&
    (rule$kind != "share" || x <= 1)
  if (!ok) {
    what <- paste(if (rule$min == 0) "a non-negative" else "a",
                  if (whole) "whole number" else "number")
    if (rule$min > 0) what <- paste(what, "of at least", format(rule$min))
    what <- switch(rule$kind, count = what, share = "a number between 0 and 1",
                   paste(what, "or Inf"))
    abort_input(paste0("`", arg, "` must be ", what, not_value(x)), call)
  }
  if (rule$kind == "count") as.integer(x) else as.numeric(x)
}

# The `control` argument of pgp(): an object from pgp_control(), checked again
# field by field, since a list can be edited after it was made.
check_control <- function(control, call, arg = "control") {
  if (!inherits(control, "pgp_control") || !is.list(control) ||
      !setequal(names(control), names(control_defaults))) {
    abort_input(paste0("`", arg, "` must be made by pgp_control()", not_value(control)), call)
  }
  fields <- names(control_defaults)
  new_pgp_control(unclass(control)[fields], stats::setNames(paste0(arg, "$", fields), fields),
                  call)
}

# Whether a fitted object's stored control is one pgp_control() could make.
is_valid_control <- function(control) {
  !is.null(tryCatch(check_control(control, NULL), tavrin_error_input = function(e) NULL))
}

# The memory budget of the likelihood's pairs, in bytes.
pair_budget_bytes <- function(control) control$pair_budget_mb * 2^20

# Constants, which no control changes: fixed choices of the fit and of the
# methods, each measured once (bench/evidence.md) and named where it is used.

# The range of an estimated nugget (relative to the process variance: from the
# smallest that keeps the correlation matrix's factorisation accurate to pure
# noise) and its start where the starts give none.
nugget_lower <- sqrt(.Machine$double.eps)
nugget_upper <- 1
start_nugget <- 1e-4

# The largest grid pgp() takes, as `nlambda` or as `lambda`: finer grids do
# not choose a better penalty, and each value costs a fit per fold.
max_grid_size <- 200L

# Runs closer than this in every rescaled input (inputs on [0, 1]) are copies of
# one design point: rounding of the same run, not a new one.
replicate_tolerance <- 1e-12

# The largest penalty value a user's grid may hold.
max_lambda <- 1e100

# Screening (fit-object.R), predictions: an input with theta > 0 carries at least negligible_total of the variance of
# the emulator's mean (its total Sobol index, importance()). On test functions
# with inert dummies it reported far fewer inert inputs active than theta > 0
# alone, and no influential input fell below it (bench/evidence.md,
# "Screening").
negligible_total <- 1e-3

# Screening, data: setting its theta alone to 0 at the chosen fit (the nugget and the
# other theta held, the mean and variance re-profiled) costs at least
# support_loss in log-likelihood: the 95% point of the likelihood-ratio
# statistic, halved, for a parameter on the boundary of its range (a 50:50
# mixture of 0 and chi-square on one degree of freedom). Re-fitting the others
# with it at 0 could only lower the loss, so an input below it is one the data
# cannot tell from inert: a noisy fit lends a dummy a little of the noise, a
# poor fit of a rough response a little of what it cannot explain. It marks
# most of the inert inputs the first rule leaves active, and none of the
# influential ones (bench/evidence.md, "Screening").
support_loss <- stats::qchisq(0.90, 1) / 2

# A run is an outlier when its closed-form leave-one-out error exceeds
# outlier_mads robust standard deviations of the response (its MAD) and
# outlier_z of the fit's own leave-one-out standard errors. The first alone
# flags the runs in the deep wells of a spiky response (Hartmann's function),
# which the fit's standard errors expect; the second alone misses an outlier
# once the fit has bent its ranges around it. Together they flagged every
# design with one response shifted by 10 sd of y and none of the clean ones
# (bench/evidence.md, "Diagnostics").
outlier_mads <- 5
outlier_z <- 5

# The share of the response's variance above which the estimated noise
# variance is reported.
noise_share <- 0.5

# The runs whose emulator the indices are computed from: all of them, or for
# larger fits (approximate ones) the first importance_max_runs of a
# space-filling order, with the fitted parameters: the closed form costs
# O(n^3) for the weights and O(n^2 d) for the integrals.
importance_max_runs <- 2000L

# The runs whose exact leave-one-out errors calibrate the predictions of a fit
# that keeps kriging weights (weights_calibration()): the 95% quantile of a
# few hundred residuals is stable enough, and their neighbour predictions
# cost seconds.
weights_calibration_runs <- 500L

# The smallest nugget of the criteria. The integrated variance is a difference
# of terms of order 1 whose rounding error grows with the condition number of
# the correlation matrix, up to 1 / nugget: with the nugget of 1e-8 that
# deterministic fits take, it swamps the gains once a few runs are added, and
# the best-looking points are near-copies of runs. Variances below 1e-6 of the
# process variance are not worth a run anyway.
design_nugget <- 1e-6

# Fits with n x n factorisations from this size on take seconds per
# evaluation with the reference BLAS, where OpenBLAS took a quarter of that.
blas_note_min_n <- 500L

# Design sites up to which the calibration takes the all-data fit to be more
# confident than its folds can show (calibration_weight()): at 100 runs and
# fewer the folds' own standard errors left intervals far too narrow on some
# designs, at 300 runs they fit the errors at new points (bench/evidence.md,
# "Calibrated intervals").
calibration_sites <- 100

# Bounds on what simulate() is asked to hold in memory: at most 1e5 draws, and
# at most 2.5e7 simulated values (200 MB of doubles) in all.
max_nsim <- 1e5
max_draw_values <- 2.5e7

# The optimiser (core-optim-step.R): a looser relative tolerance where a run
# starts next to its solution: a path step past the first grid value (from the
# previous value's solution) and a fold's fit (from the all-data fit, and only scored on its held-out
# points). factr = 1e9 (2.2e-7, about 1e-4 of a log-likelihood of 500) is far
# below the gaps between grid values and what the cross-validation curve
# resolves. On the suite's designs it cut the folds' and the path's
# evaluations and left the chosen penalty, inputs and test error as they
# were; a looser one in the folds cut more but narrowed the calibrated
# intervals (bench/cuts-results.md).
step_factr <- 1e9
fold_stopping <- list(factr = step_factr)

# Exact zeros (snap_zeros(), core-optim-step.R): a theta_k whose largest effect
# on the log-correlation, theta_k times the largest squared difference of input
# k, is below snap_effect is a candidate
# for an exact 0. Such a theta_k changes no correlation by more than 0.1%, far
# below what the data can resolve, so a 0 there is a different description of
# the same fit; the objective test decides whether it is accepted.
snap_effect <- 1e-3
# Without a penalty the zeroed fit may be worse than the optimum by at most
# snap_tol * max(1, |Q|), differences that the optimiser's stopping rule and the
# roughness of nearly singular correlation matrices leave unresolved anyway.
snap_tol <- 1e-8
# With a penalty (a model-selection fit) by snap_loss per zeroed input: the
# tiny theta_k of an inert input is often a genuine optimum, where it stands in
# for extra nugget, worth a few hundredths of a log-likelihood unit; 0.5 is
# what a likelihood-ratio test of theta_k = 0 would not reject (2 * 0.5 on one
# degree of freedom, p = 0.32).
snap_loss <- 0.5

# Cold starts on nested subsets (core-path-following.R): each subset has at least
# cascade_min runs.
cascade_min <- 60

# Folds for the calibration: the first fold draw of the cross-validation,
# merged into at most calibration_folds groups (leave-one-out would cost n fits).
calibration_folds <- 10L

# The nugget choice (fit-model.R): an estimate is taken above nugget_ratio
# times the fixed nugget and the nugget_level quantile of its likelihood-ratio
# test; each rung of the ladder is smaller_nugget_factor times the last.
nugget_ratio <- 10
nugget_level <- 0.95
smaller_nugget_factor <- 1e-2

# The ladder's floor. At 1e-12 the fits of smooth responses predicted better
# still, but the factorisation kept too few digits for the rest of the fit:
# the log-likelihood no longer agreed closely with a direct computation, fits
# of rescaled data differed in theta, and the Sobol indices carried visible
# rounding errors (bench/evidence.md, "The second rung").
smallest_nugget <- 1e-10

# The Matern family's cold start (fit-model.R): beside the warm run, every
# theta at matern_cold_start (a task of the future framework), kept where the warm run fails or where it
# gains clearly (as a deeper rung of the ladder must): where the Gaussian
# family fits poorly its solution can lie in a basin of the Matern likelihood
# far below the best, which the long ranges of that start reach. Near-ties
# keep the warm run, whose end point the ladder was measured from; the path
# polishes both end points (bench/evidence.md, "A cold start for the Matern
# family").
matern_cold_start <- 0.5
