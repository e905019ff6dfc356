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
#' * *A deterministic simulator:* the defaults. When time matters more than
#'   the last digits, `nugget = "fixed"` keeps the nugget at 1e-6 (see
#'   Nugget).
#' * *A noisy simulator:* the defaults: `nugget = "auto"` estimates the
#'   nugget when a likelihood-ratio test finds noise. `nugget = "estimate"`
#'   skips the test, which can miss weak noise in small designs.
#' * *Many inputs, few runs:* the defaults: the penalty sets the `theta` of
#'   inert inputs to 0, and `rule = "1se"` takes the sparsest model the data
#'   support.
#' * *`criterion`, `rule`:* keep `"dpe"` and `"1se"`: the squared error
#'   over-penalised where no input is inert. `predict(fit, s = "lambda_min")`
#'   uses the best cross-validated value without a refit.
#' * *`nrepeats`:* keep 1; `nrepeats = 3` averages over three fold draws,
#'   which steadies the calibration of the intervals at the cost of
#'   `nfolds * nrepeats` fold fits.
#' * *`kernel`:* keep `"auto"`: it fits both families and keeps the one of
#'   higher likelihood, which on test functions predicted at least as well
#'   as the Gaussian family in nearly every design and far better where the
#'   Gaussian fit missed the structure. It costs a second unpenalised fit,
#'   and a Matern path takes longer than a Gaussian one: `"gaussian"` for
#'   the quicker fit.
#' * *`ncores`, [future::plan()]:* the default runs the fit on two local
#'   workers (one where only one core is available): background sessions
#'   from 150 runs on, and below that forked ones from 50 runs on where R
#'   can fork (Linux, macOS, outside RStudio). Set `ncores = 1` to keep to one
#'   process, or set a plan once, such as
#'   `future::plan(future::multisession, workers = 4)`; the results are the
#'   same under every plan.
#' * *Reproducibility:* [set.seed()] before `pgp()`, or `foldid = fit$foldid`
#'   to reuse a fit's split.
#'
#' The measurements behind these defaults are in `bench/defaults-evidence.md`
#' of the source repository.
#'
#' @details
#' **Steps.** `pgp()` rescales the data, builds the penalty grid, fits all the
#' data along the whole grid with [multi()] (the path, kept in the result),
#' cross-validates every grid value and takes the grid position selected for
#' `criterion` under `rule`. The methods ([coef.pgp()], [predict.pgp()],
#' [logLik.pgp()], ...) use that position by default and any other through
#' their argument `s`.
#'
#' **Scaling.** Each input is mapped onto `[0, 1]` by its training range (a
#' constant input is only shifted to 0, with a warning), and [predict.pgp()]
#' maps `newdata` alike; so `theta_k = 1` means a correlation of `exp(-1)`
#' between the two ends of input k's training range ([coef.pgp()] converts
#' to the original units). The response is standardised to mean 0 and
#' standard deviation 1 (`mu = TRUE`) or divided by its root mean square
#' (`mu = FALSE`, so that a zero mean stays zero), computed relative to the
#' largest `|y|` so that no magnitude overflows or underflows. With the mean
#' estimated or s2 profiled out, the fitted `theta` and nugget do not depend
#' on this; it only keeps the numerics well scaled. Means, variances,
#' log-likelihoods, predictions and cross-validation curves are all reported
#' on the original scale of `y`.
#'
#' **The grid.** The penalty `n * sum_k p_lambda(theta_k)` is added to the
#' negative log-likelihood, so `lambda` is a change of the per-observation
#' log-likelihood per unit of `theta`. The automatic grid is 0 followed by
#' `nlambda - 1` values evenly spaced on the log scale from
#' `lambda_min_ratio * lambda_max` to `lambda_max`. At `lambda_max` the
#' penalty of the unpenalised maximum-likelihood fit equals the
#' log-likelihood it gains over the null model (all `theta = 0`: a constant
#' plus noise), so that beyond it the null model beats that fit;
#' `lambda_max = 1` when the fit gains nothing. Every grid is used in
#' increasing order.
#'
#' **Cross-validation.** The observations are split into `nfolds` folds at
#' random from R's random-number generator (so `set.seed()` reproduces a fit
#' exactly) or as `foldid` says, `nrepeats` times independently. Each fold's
#' training data is fitted along the whole grid by path following from warm
#' starts (see [multi()]): from the unpenalised all-data fit at the first
#' value, 0, on the automatic grid; from the all-data path at every value on
#' a user grid. The fold decides on its own data which inputs go to 0 (it
#' skips the test that sets negligible `theta` to exactly 0, which would not
#' change its predictions by much), and predicts its held-out points at every grid
#' value. The curves average over
#' all `nfolds * nrepeats` folds; their standard errors are the standard
#' deviation over the folds (dividing by their number less one, or by their
#' number for leave-one-out) over the square root of their number. `min` is
#' the first best mean; `1se` the last position whose mean lies within one
#' standard error of the best (bound included): the largest such penalty,
#' the sparsest model the data support.
#'
#' **Criteria**, averaged over the folds (smaller is better except for
#' `score`):
#' * `"mse"`: the sum (not the mean) of squared prediction errors over a
#'   fold's held-out points;
#' * `"score"`: the Gaussian scoring rule of [score()], larger is better;
#' * `"dpe"`: the decorrelated prediction error of [dpe()], also a sum;
#' * `"md"`: the Mahalanobis distance of the held-out points from their
#'   prediction. Its smallest value is not necessarily the best calibrated:
#'   a well-calibrated prediction has an expected value equal to the number
#'   of held-out points.
#'
#' **Nugget.** With `nugget = "auto"` unpenalised fits on all inputs decide.
#' The fixed nugget is `fixed_g`, or one 100 times smaller when its fit
#' (started from the solution at `fixed_g`) converges to a higher
#' likelihood, and from there 1e-10 when its fit reaches a clearly higher
#' one (by more than 1.92 log-likelihood units, the 95% point of a
#' likelihood-ratio test): on smooth noise-free responses the correlation
#' wants long ranges, and the nugget, not the data, limits the fit. Where a
#' smaller nugget makes the likelihood too rough to optimise, its fit ends
#' short (or fails) and the larger stays. Below 1e-10 the factorisation
#' keeps too few digits for the log-likelihood, the invariances of the fit
#' and its Sobol indices. Where a smaller nugget is kept, its rougher
#' likelihood slows the path and the folds.
#' `options(tavrin.smaller_nugget_max_n = n)` tries it only up to n runs;
#' approximate fits (see Large designs) keep `fixed_g`. A fit with the nugget
#' estimated (started from the fixed fit's solution and from the first fit's
#' starts) then replaces it, for the path and the cross-validation, when its
#' nugget exceeds 10 times the fixed one and the likelihood-ratio statistic
#' exceeds 3.84 (the 95% point of chi-squared on one degree of freedom). On
#' noise-free responses the estimate runs to its lower bound, so
#' deterministic data keep the fixed nugget; on noisy ones it is typically
#' hundreds of times larger and gains tens of log-likelihood units. The
#' choice is stored in `settings$nugget_choice`, the fixed nugget in
#' `settings$fixed_g`; both are printed.
#'
#' **Uncertainty of predictions.** The plug-in standard errors of kriging,
#' which treat `theta`, the nugget and the penalty as known, are too small
#' between the design points when the correlation is estimated long-ranged,
#' as the penalty favours. `pgp()` therefore measures a factor for every grid
#' value on the held-out predictions of its cross-validation, and predictions
#' use Student-t quantiles on n - 1 degrees of freedom with the calibrated
#' standard errors (see Calibration in [predict.pgp()]).
#'
#' **Large designs.** The exact likelihood factorises an n x n matrix at every
#' evaluation, which past a few thousand runs is out of reach. With
#' `approx = "vecchia"` each run's conditional density is taken given only
#' its 20 nearest earlier runs (the option `tavrin.vecchia_m`) in a maxmin
#' order of the runs, both found in the input space scaled by `theta`: first
#' by the rescaled inputs, then again by the unpenalised fit's `theta`, which
#' the path and the folds keep. The penalty, its exact zeros, the grid, the
#' cross-validation and the calibration work as for the exact likelihood; data
#' sets of up to 500 runs within such a fit (the subsets of its cold starts,
#' the option `tavrin.vecchia_dense_max`) are fitted exactly. The chosen fit
#' is refined by the exact likelihood (one optimisation at the chosen penalty
#' from the approximate solution, its zeros held; the other grid values keep
#' the approximate solutions) of all the runs up to 3000, and of 3000 of them
#' spread over the design above (the option `tavrin.vecchia_refine_max`; 0
#' for none): the neighbour likelihood of a smooth response prefers longer
#' ranges than the exact one, and on borehole at 2000 runs the refinement cut
#' the test error by 3.8 times for 1.8 times the fit's time. Predictions from
#' up to 10^4 runs (the option `tavrin.vecchia_exact_predict_max`) are exact
#' kriging: one n x n factorisation per call of [predict.pgp()], 800 MB at
#' 10^4 runs, and far more accurate than predictions from neighbours. From
#' more runs, and in the held-out predictions of the folds, each point is
#' kriged from its 150 nearest runs, one point at a time: there
#' `predict(cov = TRUE)` is not available, and the held-out criteria treat the
#' held-out points as independent. Above 2000 runs (the option
#' `tavrin.vecchia_cv_max`) the cross-validation sees a random subset of 2000
#' runs, drawn after the folds, split by their folds: the penalty is n times a
#' per-run penalty, so a value means the same on the subset, and the folds cost
#' what they cost at 2000 runs; `cv_predictions()` is `NA` for the other runs.
#' The calibration factor of an approximate fit makes its 95% intervals cover
#' 95% of the held-out residuals, instead of taking their root mean square:
#' neighbour predictions have heavy-tailed errors. The approximation costs
#' accuracy against an exact fit of the same runs where that can be afforded;
#' its gain is that fits of 10^4 runs take minutes. [importance()]
#' of a fit of more than 2000 runs is computed from the emulator of 2000
#' space-filling runs with the fitted parameters.
#'
#' **Parallel work and progress.** Every fold, every cold start of the
#' unpenalised fits and, with the automatic grid, the all-data path (which
#' the folds do not wait for) is one task of the future framework, run where
#' [future::plan()] says (local workers, a cluster, a batch scheduler), with
#' the same results under every plan and number of workers. Fits to fewer
#' than 150 observations (the option `tavrin.parallel_min_n`) run their tasks
#' in the calling process under any plan but a forked one (`multicore`):
#' shipping a task to a worker costs more than such a fit. Forked workers
#' copy nothing and start in milliseconds, so under them the threshold is 50
#' observations (the option `tavrin.fork_min_n`). With `ncores > 1` and the
#' default sequential plan, `pgp()` uses `ncores` local workers for the whole
#' fit and restores the plan at the end: background sessions from 150 runs
#' on, and forked workers from 50 runs on below that where
#' [future::supportsMulticore()] says R can fork (a forked worker of a large
#' fit can end up with a copy of the session, since its garbage collector
#' writes to the memory it shares); the default is two. Progress of the fold
#' tasks is reported through the progressr package: silent unless handlers
#' are enabled, for example with `progressr::handlers(global = TRUE)`.
#'
#' **The compiled engine.** `cv_engine = "compiled"` runs the previous
#' engine, the compiled [cv()]. It draws its folds from the operating
#' system's random source (so its fits are not reproducible), returns
#' per-fold values of `"md"` only (the other criteria have no standard
#' errors), computes only `"mse"` for leave-one-out (then the default
#' `criterion`), takes no `foldid` or `nrepeats`, fits the Gaussian family
#' whatever `kernel` says, and finds [score()] and [dpe()] in the global
#' environment, so it needs the package attached.
#'
#' @param x Numeric matrix or data frame of inputs, one row per observation
#'   and one column per input (at least one); or a formula (see `formula`).
#'   Column names are kept for [coef.pgp()] and [print.pgp()] (and are `x1`,
#'   `x2`, ... when missing); [predict.pgp()] matches new inputs by them.
#' @param y Numeric vector of responses, one per row of `x`; not constant.
#' @param lambda Optional numeric vector of non-negative penalty values (it is
#'   sorted and duplicates are removed). `NULL` builds the grid automatically
#'   (see The grid).
#' @param nlambda Number of values of the automatic grid, including 0 (at
#'   least 2).
#' @param lambda_min_ratio Smallest positive value of the automatic grid as a
#'   fraction of its largest, in (0, 1).
#' @param penalty `"scad"` (SCAD with a = 3.7, which does not shrink large
#'   `theta`) or `"l1"`.
#' @param nfolds Number of cross-validation folds, between 2 and the number of
#'   observations (which gives leave-one-out). Taken from `foldid` when that
#'   is given.
#' @param foldid Optional fold assignment: a vector of fold numbers 1, ..., K
#'   (every fold used), one per observation, or a matrix of such columns, one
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
#'   (relative to the process variance), and the fixed nugget that
#'   `nugget = "auto"` compares with an estimated one; left at its default,
#'   `"auto"` also tries smaller ones, down to 1e-10 (see Nugget), while a value
#'   you set is used as it is. The default 1e-6 keeps the
#'   likelihood smooth enough for the optimiser to converge; smaller values
#'   follow deterministic data more closely but make the likelihood rough, so
#'   that the optimiser may stop on a line-search failure (code 52). For noisy
#'   data use a larger value or `nugget = "estimate"`.
#' @param profile `TRUE` to concentrate the process variance out of the
#'   likelihood, `FALSE` to optimise it jointly with `theta`.
#' @param theta_bounds Lower and upper bound for every `theta_k` (on the
#'   rescaled inputs), `0 <= lower < upper`, finite.
#' @param initialvals Optional optimiser starts, a numeric matrix with one
#'   start per row: one column per input (`theta` on the rescaled inputs), plus
#'   a column of nugget starts when `nugget = "estimate"` (optional with
#'   `"auto"`, used only when the nugget is estimated). `NULL` uses three
#'   starts for the first fit (the unpenalised fit of the automatic grid, or
#'   the path of a user grid), all `theta` at 0.5, at 2 and at 5, since the
#'   likelihood of many inputs can have a second, far worse mode whose basin
#'   catches about half the starts; the path of the automatic grid starts
#'   from the distinct solutions that fit reached (each polished at 0), or,
#'   when the nugget choice took the smaller fixed nugget, from all at 0.5,
#'   all at 5 and the unpenalised solution.
#' @param ncores Number of local worker processes for the fit, used when
#'   the [future::plan()] is sequential and the fit has 150 runs or more, or
#'   50 where R can fork (see Parallel work and progress); ignored under any
#'   other plan, which decides by itself. `NULL` (the default) for two, or
#'   fewer where [future::availableCores()] says so (it is 1 inside the
#'   worker of another plan, so nested fits do not multiply processes).
#' @param cv_engine `"r"` (the default) for the fold loop described under
#'   Cross-validation; `"compiled"` for the compiled [cv()] (see The compiled
#'   engine).
#' @param kernel The correlation family: `"auto"` (the default) for the
#'   family whose unpenalised fit, with the nugget chosen for it, has the
#'   higher likelihood (both are fitted first, which costs time; `print()`
#'   says which was chosen and by how much), or `"gaussian"` or
#'   `"matern5_2"` (see [multi()]), used by every fit, the folds' included.
#'   By default approximate fits (see `approx`) and the compiled engine,
#'   whose folds are fitted with the Gaussian family, use `"gaussian"`; with
#'   `cv_engine = "compiled"` it must be `"gaussian"`.
#' @param approx The likelihood: `"auto"` (the default) for the exact one up
#'   to 1500 runs (the option `tavrin.vecchia_min_n`) and the nearest-neighbour
#'   approximation above; `"none"` or `"vecchia"` to choose (see Large designs).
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
                        approx = c("auto", "none", "vecchia"), ...) {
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
# them the user set), for both methods: the options are checked, the data
# rescaled, the nugget chosen, the grid built, the path fitted and
# cross-validated by the chosen engine, and the object built.
fit_pgp <- function(x, y, options, given, call, terms = NULL) {
  names(given) <- pgp_option_names
  s <- do.call(check_pgp_args, c(list(x = x, y = y), options,
                                 list(given = given, call = call("pgp"))), quote = TRUE)
  scaling <- scaling_of(s$x, s$y, s$mu)
  xs <- scale_inputs(s$x, scaling)
  ys <- (s$y - scaling$y_center) / scaling$y_scale
  old_plan <- start_workers(s$ncores, length(ys))
  if (!is.null(old_plan)) on.exit(future::plan(old_plan), add = TRUE)
  if (s$approx == "vecchia") {
    s$neighbours <- vecchia_neighbours()
    s$dense_max <- vecchia_dense_max()
    s$exact_predict_max <- vecchia_exact_predict_max()
    s$refine_max <- vecchia_refine_max()
  }
  model <- choose_pgp_model(s, ys, xs)
  s$kernel <- model$kernel
  s$fixed_g <- model$args$fixed_g
  grid <- penalty_grid(model$args, s, model$ml)
  args <- model$args
  args$lambda <- grid$lambda
  # The neighbours of the approximation, found so far in the rescaled input
  # space, are found again in the space the unpenalised fit scales.
  if (!is.null(args$approx) && !is.null(grid$ml)) {
    s$order_theta <- unname(grid$ml$theta[1L, ])
    args$approx <- approx_args(s)
  }
  engine <- switch(s$cv_engine, r = path_and_cv_loop, compiled = path_and_cv_compiled)
  fits <- engine(ys, xs, args, grid, s, scaling$y_scale)
  fits$path <- refine_chosen_exactly(fits$path, fits$curves$index[s$rule, s$criterion],
                                     args, s)
  new_pgp(s, fits, grid, scaling, xs, model, call, terms)
}
