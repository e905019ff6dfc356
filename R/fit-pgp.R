#' Penalised Gaussian-process emulator with a cross-validated penalty
#'
#' @description
#' Fits a Gaussian-process (kriging) emulator whose correlation parameters
#' `theta` carry a SCAD or L1 penalty, and chooses the penalty by K-fold (or
#' leave-one-out) cross-validation. Inputs whose `theta` is set to 0 are
#' inert: the fitted model does not depend on them. Use the fit through
#' [predict.pgp()], [coef.pgp()], [plot.pgp()] and the other methods.
#'
#' **What should I set?** Usually only `x` and `y`.
#' * *A deterministic simulator:* the defaults. `nugget = "fixed"` is quicker
#'   when time matters more than the last digits.
#' * *A noisy simulator:* the defaults: `nugget = "auto"` estimates the
#'   nugget when a likelihood-ratio test finds noise. `nugget = "estimate"`
#'   skips the test, which can miss weak noise in small designs.
#' * *Many inputs, few runs:* the defaults: the penalty sets the `theta` of
#'   inert inputs to 0, and `rule = "1se"` takes the sparsest model the data
#'   support.
#' * *`criterion`, `rule`:* keep `"dpe"` and `"1se"`: the squared error
#'   over-penalised where no input is inert. `predict(fit, s = "lambda_min")`
#'   uses the best cross-validated value without a refit.
#' * *`nrepeats`:* keep 1; `nrepeats = 3` steadies the calibration of the
#'   intervals at the cost of `nfolds * nrepeats` fold fits.
#' * *`kernel`:* keep `"auto"`, which fits both families and keeps the one of
#'   higher likelihood; `"gaussian"` for the quicker fit.
#' * *`ncores`, [future::plan()]:* by default the fit uses two local workers
#'   when it is large enough to gain from them. Set `ncores = 1` to keep to one
#'   process, or set a plan once, such as
#'   `future::plan(future::multisession, workers = 4)`; the results are the
#'   same under every plan.
#' * *Reproducibility:* [set.seed()] before `pgp()`, or `foldid = fit$foldid`
#'   to reuse a fit's split.
#'
#' How each step of a fit is made (the nugget ladder, the calibration, large
#' designs, parallel tasks) is described in the vignette,
#' `vignette("tavrin", package = "Tavrin")`, section "How a fit is made"; the
#' measurements behind the defaults are in `bench/evidence.md` of the source
#' repository.
#'
#' @details
#' **Steps.** `pgp()` rescales each input to `[0, 1]` by its training range
#' and standardises `y`, builds the penalty grid, fits all the data along the
#' whole grid with [multi()] (the path, kept in the result), cross-validates
#' every grid value and takes the grid position selected for `criterion`
#' under `rule`. `theta` is therefore on the rescaled inputs ([coef.pgp()]
#' converts it to the original units); means, variances, predictions and
#' curves are reported on the scale of `y`. The methods use the chosen
#' position by default and any other through their argument `s`.
#'
#' **The grid.** The penalty `n * sum_k p_lambda(theta_k)` is added to the
#' negative log-likelihood. The automatic grid is 0 followed by `nlambda - 1`
#' values evenly spaced on the log scale from `lambda_min_ratio * lambda_max`
#' to `lambda_max`, the penalty beyond which the model with every `theta = 0`
#' beats the unpenalised fit.
#'
#' **Cross-validation.** The runs are split into `nfolds` folds at random from
#' R's random-number generator, or as `foldid` says, `nrepeats` times. Runs
#' that repeat a design point (inputs equal within 1e-12 of their ranges) are
#' drawn into one fold, so no held-out run is predicted from its own copy.
#' Each fold's training data is fitted along the whole grid and predicts its
#' held-out runs at every value. `min` is the first best mean of the curve;
#' `1se` the largest penalty whose mean lies within one standard error of the
#' best.
#'
#' **Criteria**, averaged over the folds (smaller is better except for
#' `score`):
#' * `"mse"`: the sum (not the mean) of squared prediction errors over a
#'   fold's held-out points;
#' * `"score"`: the Gaussian scoring rule of [score()], larger is better;
#' * `"dpe"`: the decorrelated prediction error of [dpe()], also a sum;
#' * `"md"`: the Mahalanobis distance of the held-out points from their
#'   prediction (well calibrated near the number of held-out points, not at
#'   its smallest).
#'
#' **Nugget.** With `nugget = "auto"`, unpenalised fits on all inputs decide:
#' the fixed nugget is `fixed_g`, or a smaller one when its fit reaches a
#' higher likelihood (smooth noise-free responses gain from it); an
#' estimated nugget replaces it when a likelihood-ratio test finds noise. The
#' choice is stored in `settings$nugget_choice` and printed.
#'
#' **Uncertainty of predictions.** Plug-in kriging standard errors are too
#' small between the design points, so `pgp()` measures a calibration factor
#' on the held-out predictions of its cross-validation; predictions use it
#' with Student-t quantiles (see Calibration in [predict.pgp()]).
#'
#' **Large designs.** Above 1500 runs (`approx = "auto"`) the likelihood is a
#' nearest-neighbour approximation, whose cost grows linearly in the runs;
#' the penalty, the zeros, the cross-validation and the calibration work as
#' for the exact likelihood, and `print()` says which likelihood was used.
#' The chosen fit is then refined by the exact likelihood of up to 3000 runs
#' spread over the design (`vecchia_refine_max` of [pgp_control()]), on which
#' the nugget is chosen too. Above 2 x 10^4 runs (`vecchia_fit_max`) the path
#' and its folds see that many spread runs; predictions always krige from all
#' the runs. Up to 10^4 runs (`vecchia_exact_predict_max`) the predictive
#' means are exact kriging: up to the refinement's runs the predictions are
#' exact, above it the fit keeps the weights of its exact means (one n x n
#' factorisation at fit time) and the variances come from each point's
#' nearest runs. Above 10^4 runs means and variances come from each point's
#' nearest runs, and the calibration of their intervals from such predictions
#' of runs the path did not see, each from its nearest other runs.
#'
#' **Output fields.** With a matrix `y` of k outputs, every output is a
#' Gaussian process with the same `theta` and nugget and its own mean and
#' process variance, so an input whose `theta` is 0 is inert for the whole
#' field; `lambda` means the same per observation and output, the held-out
#' criteria are averaged over the outputs and each output has its own
#' calibration factor. `loglik` is the joint log-likelihood; `mu` and `s2` have one
#' value per output. By default the outputs' variances share one profiled
#' factor, which keeps a fit of many outputs about as cheap as a fit of one;
#' `control = pgp_control(field_shared_min = Inf)` estimates each output's
#' variance on its own instead. The nearest-neighbour approximation,
#' `cv_engine = "compiled"`, `profile = FALSE`, [add_runs()], [simulate.pgp()]
#' and [cv_predictions()] take one output only. How fields are fitted is
#' described in the vignette ("How a fit is made").
#'
#' **Diagnostics.** A fit that is valid but may mislead warns once, with a
#' warning of class `tavrin_warning_diagnostic` and a subclass
#' `tavrin_warning_diagnostic_<kind>`, kept in `fit$diagnostics` and shown by
#' [summary.pgp()] (named by [print.pgp()]): `outlier`, a run's closed-form
#' leave-one-out error above 5 robust standard deviations (MAD) of `y` and 5
#' of its own standard errors;
#' `theta_bound`, a `theta` at its upper bound; `nugget_bound`, an estimated
#' nugget at its upper bound 1; `noise`, an estimated noise variance above
#' half the variance of `y`; `unstable`, an input set to 0 at one penalty and
#' back at a larger neighbour of the chosen one.
#'
#' **Parallel work and progress.** The folds, the cold starts and the
#' all-data path are tasks of the future framework, run where
#' [future::plan()] says, with the same results under every plan. Progress
#' of the fold tasks is reported through the progressr package when its
#' handlers are enabled, e.g. `progressr::handlers(global = TRUE)`.
#'
#' @param x Numeric matrix or data frame of inputs, one row per observation
#'   and one column per input (at least one); or a formula (see `formula`).
#'   Column names are kept for [coef.pgp()] and [print.pgp()] (and are `x1`,
#'   `x2`, ... when missing); [predict.pgp()] matches new inputs by them.
#' @param y Numeric vector of responses, one per row of `x`; not constant. Or
#'   an output field: a numeric matrix (or data frame) with one row per run and
#'   one column per output, such as a time series or a spatial field (see
#'   Output fields); a one-column matrix is one output.
#' @param lambda Optional numeric vector of non-negative penalty values (it is
#'   sorted and duplicates are removed; at most 200 distinct values). `NULL`
#'   builds the grid automatically (see The grid).
#' @param nlambda Number of values of the automatic grid, including 0 (at
#'   least 2, at most 200).
#' @param lambda_min_ratio Smallest positive value of the automatic grid as a
#'   fraction of its largest, in (0, 1).
#' @param penalty `"scad"` (SCAD with a = 3.7, which does not shrink large
#'   `theta`) or `"l1"`.
#' @param nfolds Number of cross-validation folds, between 2 and the number of
#'   observations (which gives leave-one-out). Taken from `foldid` when that
#'   is given. Fewer than 5 observations need it set.
#' @param foldid Optional fold assignment, used as given: a vector of fold
#'   numbers 1, ..., K (every fold used), one per observation, or a matrix of such columns, one
#'   per repeat (the `foldid` of a fit, to reproduce its cross-validation).
#' @param nrepeats Number of independent random splits into folds (at least
#'   1); the curves average over all of them. Must be 1 for leave-one-out,
#'   whose split is unique.
#' @param criterion Cross-validation criterion that chooses the penalty:
#'   `"dpe"` (the default), `"mse"`, `"score"` or `"md"` (see Criteria).
#' @param rule `"1se"` for the largest penalty whose criterion lies within one
#'   standard error of the best, `"min"` for the best.
#' @param mu `TRUE` to estimate a constant mean (by generalised least squares),
#'   `FALSE` for a zero mean.
#' @param nugget `"auto"` (the default) to decide on the data (see Nugget);
#'   `"fixed"` to hold the nugget (noise variance relative to the process
#'   variance) at `fixed_g`; `"estimate"` to estimate it within
#'   `[sqrt(.Machine$double.eps), 1]`.
#' @param fixed_g The nugget when `nugget = "fixed"`, a non-negative number
#'   (relative to the process variance; positive when runs repeat a design
#'   point), and the fixed nugget that
#'   `nugget = "auto"` compares with an estimated one; left at its default,
#'   `"auto"` also tries smaller ones (see Nugget), while a value you set is
#'   used as it is. Smaller values follow deterministic data more closely but
#'   make the likelihood rough to optimise; for noisy data use a larger value
#'   or `nugget = "estimate"`.
#' @param profile `TRUE` to concentrate the process variance out of the
#'   likelihood, `FALSE` to optimise it jointly with `theta`.
#' @param theta_bounds Lower and upper bound for every `theta_k` (on the
#'   rescaled inputs), `0 <= lower < upper`, finite.
#' @param initialvals Optional optimiser starts, a numeric matrix with one
#'   start per row: one column per input (`theta` on the rescaled inputs,
#'   within `theta_bounds`), plus a column of nugget starts in (0, 1] when
#'   `nugget = "estimate"` (optional with `"auto"`, used only when the nugget
#'   is estimated). `NULL` uses a few
#'   constant starts (all `theta` at 0.5, at 2 and at 5), since the
#'   likelihood of many inputs can have a second, far worse mode.
#' @param ncores Number of local worker processes for the fit, used when
#'   the [future::plan()] is sequential and the fit is large enough to gain
#'   from them; ignored under any other plan, which decides by itself. `NULL`
#'   (the default) for two, or fewer where [future::availableCores()] says so
#'   (so nested fits do not multiply processes).
#' @param cv_engine `"r"` (the default) for the fold loop described under
#'   Cross-validation; `"compiled"` for the compiled [cv()], which fits the
#'   Gaussian family only, takes no `foldid` or `nrepeats`, draws its folds
#'   from the operating system (so its fits are not reproducible) and needs
#'   the package attached.
#' @param kernel The correlation family: `"auto"` (the default) for the
#'   family whose unpenalised fit, with the nugget chosen for it, has the
#'   higher likelihood (both are fitted first, which costs time; `print()`
#'   says which was chosen and by how much), or `"gaussian"` or
#'   `"matern5_2"` (see [multi()]), used by every fit, the folds' included.
#'   Approximate fits and the compiled engine use `"gaussian"` by default;
#'   with `cv_engine = "compiled"` it must be `"gaussian"`.
#' @param approx The likelihood: `"auto"` (the default) for the exact one up
#'   to 1500 runs and the nearest-neighbour approximation above; `"none"` or
#'   `"vecchia"` to choose (see Large designs).
#' @param control The fit's tuning, from [pgp_control()]: when its tasks go to
#'   parallel workers, the neighbours of the approximate likelihood and the
#'   memory of the exact one. Its defaults are the options `tavrin.*`, read
#'   once per fit.
#' @param ... For `pgp()`, the arguments of the method: `x` and `y`, or
#'   `formula` and `data`, then the fitting options. For the formula method,
#'   the fitting options. Unknown arguments are an error.
#' @return An object of class `"pgp"`, a list with
#'   * `lambda`: the penalty grid, increasing;
#'   * `cvm`, `cvsd`: matrices with one row per grid value and one column per
#'     criterion (`mse`, `score`, `dpe`, `md`): the cross-validated means and
#'     their standard errors (`NA` where not available);
#'   * `cv_values`: the per-fold values, an array of grid values x folds (all
#'     repeats) x criteria;
#'   * `index`: integer matrix of the grid positions selected for each
#'     criterion, rows `min` (the best value; the largest for `score`, which
#'     `print()` labels `max`) and `1se`; `as.data.frame(fit)` gives the
#'     curves and these positions as a table;
#'   * `lambda_min`, `lambda_1se`: the penalties at those positions, named by
#'     criterion;
#'   * `foldid`, `nfolds`, `nrepeats`: the fold of each observation (one
#'     column per repeat), the number of folds and of repeats;
#'   * `criterion`, `rule`, `index_opt`, `lambda_opt`: the choice made;
#'   * `path`: the fit to all the data at every grid value, on the
#'     standardised scale of `y`: `lambda`, `theta` (one row per grid value),
#'     `s2`, `mu`, `g`, `loglik`, `objective`, `convergence` and `nzero` (the
#'     number of active inputs); `as.data.frame(fit$path)` gives it as a table;
#'   * `theta`: the fitted correlation parameters at `lambda_opt`, named by
#'     input, on the rescaled inputs;
#'   * `mu`, `s2`, `g`: fitted mean, process variance (both on the scale of
#'     `y`) and nugget;
#'   * `loglik`: the unpenalised log-likelihood at the fit, for `y` on its
#'     original scale;
#'   * `convergence`: the `optim()` code of the fit at `lambda_opt` (0 is
#'     success; 52, a line-search failure, usually ends close to the optimum of
#'     a rough likelihood); printed when not 0;
#'   * `lambda_max`: the top of the automatic grid (`NA` for a user grid);
#'   * `calibration`: the calibration of the predictive standard errors (see
#'     Calibration in [predict.pgp()]);
#'   * `cv_predictions`: the held-out predictions of the cross-validation on
#'     the original scale of `y`, a list of `fit` and `se`, arrays of runs x
#'     grid values x repeats; `NULL` with `cv_engine = "compiled"`, which
#'     returns none. [cv_predictions()] reads them at one grid position;
#'   * `diagnostics`: the diagnostics' messages, named by kind (see
#'     Diagnostics; empty when there are none);
#'   * `added_runs`: the number of runs added by [add_runs()] since the
#'     cross-validation;
#'   * `x`, `y`, `scaling`, `settings`, `call`, and `terms` for a fit by
#'     formula: what [predict.pgp()] and the other methods need.
#' @references Fan, J. and Li, R. (2001). Variable selection via nonconcave
#'   penalized likelihood and its oracle properties. *Journal of the American
#'   Statistical Association* 96, 1348-1360.
#' @seealso [predict.pgp()], [coef.pgp()], [plot.pgp()]; [cv()] and [multi()]
#'   for the steps it runs; [borehole12] for an example data set.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- sin(5 * x[, 1]) + x[, 2]^2
#' fit <- pgp(x, y, nlambda = 4, nfolds = 3)
#' fit
#' coef(fit)
#' coef(fit, s = "lambda_min")
#' predict(fit, x[1:3, ], se.fit = TRUE)
#'
#' # The same fit from a data frame by formula
#' set.seed(1)
#' dat <- data.frame(x, y = y)
#' fit2 <- pgp(y ~ a + b + c, data = dat, nlambda = 4, nfolds = 3)
#' all.equal(coef(fit2), coef(fit))
#'
#' # The same split again, without the seed
#' fit3 <- pgp(x, y, nlambda = 4, foldid = fit$foldid)
#' all.equal(coef(fit3), coef(fit))
#' @export
pgp <- function(x, ...) UseMethod("pgp")

#' @rdname pgp
#' @export
pgp.default <- function(x, y, lambda = NULL, nlambda = 12L, lambda_min_ratio = 1e-3,
                        penalty = c("scad", "l1"), nfolds = 5L, foldid = NULL,
                        nrepeats = 1L, criterion = c("dpe", "mse", "score", "md"),
                        rule = c("1se", "min"), mu = TRUE,
                        nugget = c("auto", "fixed", "estimate"), fixed_g = 1e-6,
                        profile = TRUE, theta_bounds = c(0, 100), initialvals = NULL,
                        ncores = NULL, cv_engine = c("r", "compiled"),
                        kernel = c("auto", "gaussian", "matern5_2"),
                        approx = c("auto", "none", "vecchia"), control = pgp_control(),
                        ...) {
  call <- shorten_call(match.call())
  call[[1L]] <- quote(pgp)
  check_dots_empty(..., call = call("pgp"))
  check_exact_names(names(sys.call()), names(formals(pgp.default)), call("pgp"))
  options <- mget(pgp_option_names)
  fit_pgp(x, y, options, given = pgp_option_names %in% names(call), call = call)
}

# The fitting options of pgp(): the arguments of the default method but the data.
pgp_option_names <- setdiff(names(formals(pgp.default)), c("x", "y", "..."))

# The fit from inputs x, responses y and the fitting options (`given`: which of
# them the user set), for both methods, in stages: each takes the objects of
# the stages before it, never changes them, and returns its own.
fit_pgp <- function(x, y, options, given, call, terms = NULL) {
  request <- pgp_request(x, y, options, given)         # fit-request.R
  data <- pgp_data(request)                            # fit-data.R
  n <- NROW(data$y)
  local_fit_workers(request$ncores, n, request$control)
  # fit-model.R; on a subset of the runs for large approximate fits (fit-large.R)
  model <- choose_pgp_model(request, data_on_runs(data, choice_runs(request, n)))
  grid <- penalty_grid(request, model)                 # fit-grid.R
  runs <- fit_runs(request, n)                         # fit-large.R
  cv <- cross_validate_on_runs(request, data, model_on_runs(model, data, runs), grid, runs)
  path <- refine_chosen(request, cv)                   # fit-large.R
  fit <- new_pgp(request, data, model, grid, cv, path, call, terms)  # fit-object.R
  warn_diagnostics(fit)
  fit
}
