#' Penalised Gaussian-process emulator with a cross-validated penalty
#'
#' Fits the Gaussian-process model of [multi()] with a SCAD or L1 penalty on the
#' correlation parameters, choosing the penalty by K-fold (or leave-one-out)
#' cross-validation. Inputs whose correlation parameter is set to 0 are inert:
#' the response does not depend on them in the fitted model.
#'
#' **Steps.** `pgp()` rescales the data (see Scaling), builds the penalty grid
#' (see The grid), fits all the data along the whole grid with [multi()] (the
#' path, kept in the result), cross-validates every grid value (see
#' Cross-validation) and takes the grid position selected for `criterion`
#' under `rule`. The methods ([coef.pgp()], [predict.pgp()],
#' [logLik.pgp()]) use that position by default and any other through their
#' argument `s`.
#'
#' **Scaling.** Each input is mapped onto `[0, 1]` by its training range (a
#' constant input is only shifted to 0, with a warning), and the same map is
#' applied to `newdata` in [predict.pgp()]. The correlation parameters `theta`
#' therefore refer to the rescaled inputs: `theta_k = 1` means a correlation of
#' `exp(-1)` between points at the two ends of input k's training range
#' ([coef.pgp()] can convert them to the original units). The response is
#' standardised, to mean 0 and standard deviation 1 when `mu = TRUE`, and
#' divided by its root mean square when `mu = FALSE` (so that a zero mean stays
#' a zero mean); both are computed relative to the largest `|y|`, so responses
#' of any magnitude are standardised without overflow or underflow. With the
#' mean estimated or s2 profiled out, the fitted `theta` and nugget do not
#' depend on this standardisation; it only keeps the numerics well scaled. Means, variances, log-likelihoods, predictions and the
#' cross-validation curves are all reported on the original scale of `y`.
#'
#' **The grid.** The penalty is `n * sum_k p_lambda(theta_k)`, added to the
#' negative log-likelihood, so `lambda` is a change of the per-observation
#' log-likelihood per unit of `theta`. Without a user grid, `pgp()` first fits
#' the unpenalised model by maximum likelihood and compares it with the model
#' without any active input (all `theta = 0`: a constant plus noise). The top
#' of the grid, `lambda_max`, is the penalty at which the penalty of the
#' maximum-likelihood `theta` equals the log-likelihood it gains over that null
#' model; beyond it the null model beats the unpenalised fit. The grid is 0
#' followed by `nlambda - 1` values spaced evenly on the log scale from
#' `lambda_min_ratio * lambda_max` to `lambda_max`. If the maximum-likelihood
#' fit gains nothing over the null model, `lambda_max = 1`. The grid is always
#' used in increasing order.
#'
#' **Cross-validation.** The observations are split into `nfolds` folds at
#' random, from R's random-number generator (so `set.seed()` reproduces a fit
#' exactly), or as given by `foldid`; with `nrepeats > 1` the split is drawn
#' that many times independently. Each fold's training data is fitted along
#' the whole grid by path following from warm starts (see [multi()]): with the
#' automatic grid from the unpenalised maximum-likelihood fit to all the data,
#' at the grid's first value 0; with a user grid from the path's fit to all
#' the data at every grid value. The fold decides on its own data which inputs
#' stay at 0, and its held-out points are predicted at every grid value.
#' The curves average over all `nfolds * nrepeats` folds, and their standard
#' errors are the standard deviation over those folds divided by the square
#' root of their number (the deviation divides by the number of folds less one,
#' or by the number of folds for leave-one-out). The best position (`min`) is
#' the first best mean; the one-standard-error position (`1se`) is the last
#' grid position whose mean lies within one standard error of the best (the
#' bound included), which with the increasing grid is the largest such
#' penalty: the sparsest model the data support.
#'
#' **Parallel work and progress.** Every fold, every cold start of the
#' unpenalised fits and, with the automatic grid, the path of all the data
#' (beside the folds, which do not wait for it) is one task of the future
#' framework, so [future::plan()] decides where the tasks run (local workers,
#' a cluster, a batch scheduler); the results are the same under every plan
#' and number of workers. Fits to fewer than 150 observations (the option
#' `tavrin.parallel_min_n`) run their tasks in the calling process whatever the
#' plan: shipping a task to a worker costs more than such a fit. With
#' `ncores > 1` and the
#' default sequential plan, `pgp()` starts `ncores` local workers once for the
#' whole fit and stops them at the end. Progress of the fold tasks is reported
#' through the progressr package: silent unless handlers are enabled, for
#' example with `progressr::handlers(global = TRUE)`.
#'
#' The previous engine, the compiled [cv()], is available with
#' `cv_engine = "compiled"`: it draws its folds from the operating system's
#' random source (so its fits are not reproducible), returns per-fold values of
#' `"md"` only (so the other criteria have no standard errors), computes only
#' `"mse"` for leave-one-out, takes no `foldid` or `nrepeats`, and finds
#' [score()] and [dpe()] from the global environment, so it needs the package
#' attached.
#'
#' **Noisy data, and how small a nugget.** With `nugget = "auto"` unpenalised
#' fits on all inputs decide. First the fixed nugget: `fixed_g`, or one 100
#' times smaller when its fit (started from the solution at `fixed_g`)
#' converges to a higher likelihood. On smooth noise-free responses the
#' Gaussian correlation wants long ranges, and the nugget, not the data, limits
#' how far the fit follows them; where the smaller nugget makes the likelihood
#' too rough to optimise, its fit ends short and `fixed_g` stays. Its rougher
#' likelihood slows the path and the folds: by about a second at 80 runs, but
#' 2.4 times at 320 (borehole: 73 s against 31 s, for an RMSE 23% smaller), so
#' it is tried for designs of up to 200 runs; beyond, `nugget = "fixed"` with
#' `fixed_g = 1e-8` asks for it. Then a fit with the nugget estimated (started
#' from the fixed one's solution and from the default starts) is used instead
#' (for the path and the cross-validation) when its nugget exceeds 10 times
#' the fixed one and the likelihood-ratio statistic of the two fits exceeds
#' 3.84 (the 95% point of chi-squared on one degree of freedom). On noise-free
#' responses the estimated nugget runs to its lower bound, so deterministic
#' data keep the fixed nugget; on noisy responses it is typically hundreds of
#' times larger and gains tens of log-likelihood units. The choice is stored
#' in `settings$nugget_choice` and the fixed nugget kept in
#' `settings$fixed_g`; both are printed.
#'
#' **Uncertainty of predictions.** The plug-in standard errors of kriging,
#' with `theta`, the nugget and the penalty treated as known, are too small
#' between the design points when the correlation is estimated to be
#' long-ranged, which the penalty favours. `pgp()` therefore measures a factor
#' for every grid value on the held-out predictions of its cross-validation
#' (see Calibration in [predict.pgp()]), and the predictions use Student-t
#' quantiles on n - 1 degrees of freedom with the calibrated standard errors.
#'
#' **Defaults, and why.** Chosen on the benchmark suite of `bench/` (maximin
#' Latin hypercube designs, 5 points per input with inert dummy inputs added,
#' Friedman's function also at the published n = 40 and 80; 5 replications,
#' medians, RMSE relative to the sd of the test responses; see
#' `bench/suite-results-d.md`):
#' * `criterion = "dpe"`, `rule = "1se"`: where no input is inert the squared
#'   error with the one-standard-error rule over-penalised: on Friedman's
#'   function RMSE 0.068 against 0.098 at n = 40, 0.0130 against 0.0144 at
#'   n = 80, and 0.285 against 0.311 with noise, dpe matching the unpenalised
#'   fit; on borehole and Linkletter's functions both were equal. Only on
#'   Ishigami at n = 35, which no method learns (RMSE about 1), was dpe worse
#'   (1.10 against 1.03). The 1se rule is as accurate as the minimum and
#'   sparser. Rechecked once `nugget = "auto"` could take the smaller nugget
#'   (`bench/suite-results-criteria.md`): mse/1se and score/1se were more
#'   accurate on borehole (0.0083 and 0.0084 against 0.0102) and Welch's
#'   function (0.0403 against 0.0434, before the third start of the first
#'   fit brought the default to 0.0401), but less on Friedman's (1.15 to 2
#'   times the RMSE at n = 40 and 80, 1.09 times with noise) and score/1se
#'   on Linkletter's linear function (2.6 times), so dpe/1se stays.
#' * `nugget = "auto"`: on Friedman's function with noise sd 1 the estimated
#'   nugget gave RMSE 0.285 against 0.344 for DiceKriging's `km` with
#'   `nugget.estim = TRUE` (and 0.363 with the nugget fixed). On the noise-free
#'   functions the nugget stayed fixed, and its smaller candidate, 1e-8, was
#'   kept on borehole, Linkletter's and Friedman's functions: RMSE 0.0102
#'   against 0.0134 (borehole), 0.038 against 0.068 (Friedman, n = 40, where
#'   RobustGaSP's Gaussian fit reached 0.037), 1.3e-4 against 3.2e-4 and
#'   4.4e-5 against 3.1e-4 (Linkletter's linear and sine functions). On
#'   Friedman's function at n = 80 the median RMSE was 1.13 times larger
#'   (0.0147 against 0.0130), though the median ratio per replication was
#'   0.95 and one of five was worse (1.14 times); fits there move with the
#'   optimiser's end point on the rough likelihood of the smaller nugget. Tiny
#'   `theta` of inert inputs then stand in for a little extra nugget, so
#'   borehole's dummies were zeroed in 18 of 20 cases instead of 20 (see
#'   Noisy data, and how small a nugget;
#'   `bench/suite-results-current.md`).
#' * `kernel = "gaussian"`: the Matern 5/2 family cost 1.2 to 2.8 times the
#'   RMSE on borehole and Linkletter's functions, was even on Friedman's at
#'   n = 80 and gained 7 to 11 percent only on Ishigami and Friedman's at
#'   n = 40.
#' * Intervals calibrated as described in [predict.pgp()] (measured in
#'   `bench/suite-results-current.md`): coverage of nominal 95% intervals 0.97
#'   (borehole), 0.95 (Linkletter's sine function), 1.00 (Linkletter's linear
#'   function), 0.99 and 0.91 (Friedman, n = 40 and 80), 0.94 (Welch) and
#'   0.83 (Ishigami); mean interval scores 1.2 (noisy Friedman) to 3700 times
#'   smaller than those of `km`'s defaults, except on Ishigami (1.6 times
#'   larger).
#' * `nrepeats = 1`: three fold draws gave the same median RMSE on every
#'   function and brought coverage closer to 0.95 on Welch's function (0.85 to
#'   0.90) and Friedman's at n = 80 (0.92 to 0.945), at 2 to 2.5 times the
#'   time of the fit (`bench/suite-results-nrepeats.md`); worth it where
#'   intervals matter more than time.
#'
#' **Criteria.** Averaged over the folds (smaller is better except for
#' `score`):
#' * `"mse"`: the sum of squared prediction errors over a fold's held-out
#'   points (a sum, not a mean);
#' * `"score"`: the Gaussian scoring rule of [score()], larger is better;
#' * `"dpe"`: the decorrelated prediction error of [dpe()], also a sum;
#' * `"md"`: the Mahalanobis distance of the held-out points from their
#'   prediction. Note that the smallest value is not necessarily the best
#'   calibrated: a well-calibrated prediction has an expected value equal to
#'   the number of held-out points.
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
#'   1); the curves average over all of them (see Cross-validation). Must be 1
#'   for leave-one-out, whose split is unique.
#' @param criterion Cross-validation criterion that chooses the penalty:
#'   `"dpe"` (the default), `"mse"`, `"score"` or `"md"` (see Criteria and
#'   Defaults).
#' @param rule `"1se"` for the largest penalty whose criterion lies within one
#'   standard error of the best, `"min"` for the best.
#' @param mu `TRUE` to estimate a constant mean (by generalised least squares),
#'   `FALSE` for a zero mean.
#' @param nugget `"auto"` (the default) to decide on the data (see Noisy
#'   data, and how small a nugget); `"fixed"` to hold the nugget (noise
#'   variance relative to the process variance) at `fixed_g`; `"estimate"` to
#'   estimate it within `[sqrt(.Machine$double.eps), 1]`.
#' @param fixed_g The nugget when `nugget = "fixed"`, a non-negative number
#'   (relative to the process variance), and the larger of the two fixed
#'   nuggets that `nugget = "auto"` compares. The default 1e-6 keeps the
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
#'   the path of a user grid), all `theta` at 0.5, at 2 and at 5: the
#'   likelihood of many inputs can have a second, far worse mode whose basin
#'   catches about half the starts. The path of the automatic grid starts
#'   from all at 0.5, all at 5 and the unpenalised solution.
#' @param ncores Number of local worker processes for the fit, started once
#'   when the [future::plan()] is sequential (see Parallel work and
#'   progress); ignored under any other plan, which decides by itself.
#' @param cv_engine `"r"` (the default) for the fold loop described under
#'   Cross-validation; `"compiled"` for the compiled [cv()].
#' @param kernel The correlation family, `"gaussian"` (the default) or
#'   `"matern5_2"` (see [multi()]), used by every fit, the folds' included
#'   (the compiled [cv()] fits the Gaussian family whatever is chosen).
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
#'     criterion, rows `min` (the best value; the largest for `score`) and
#'     `1se`;
#'   * `lambda_min`, `lambda_1se`: the penalties at those positions, named by
#'     criterion;
#'   * `foldid`, `nfolds`, `nrepeats`: the fold of each observation (one
#'     column per repeat), the number of folds and of repeats;
#'   * `criterion`, `rule`, `index_opt`, `lambda_opt`: the choice made;
#'   * `path`: the fit to all the data at every grid value, on the
#'     standardised scale of `y`: `theta` (one row per grid value), `s2`, `mu`,
#'     `g`, `loglik`, `objective`, `convergence` and `nzero` (the number of
#'     active inputs);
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
                        ncores = 1L, cv_engine = c("r", "compiled"),
                        kernel = c("gaussian", "matern5_2"), ...) {
  call <- shorten_call(match.call())
  call[[1L]] <- quote(pgp)
  here <- call("pgp")
  check_dots_empty(..., call = here)
  s <- check_pgp_args(x, y, lambda, nlambda, lambda_min_ratio, penalty, nfolds,
                      foldid, nrepeats, criterion, rule, mu, nugget, fixed_g, profile,
                      theta_bounds, initialvals, ncores, cv_engine,
                      given = c(nfolds = !missing(nfolds), nrepeats = !missing(nrepeats),
                                criterion = !missing(criterion)),
                      call = here)
  kernel <- check_choice(kernel, kernel_choices, call = here)
  scaling <- scaling_of(s$x, s$y, s$mu)
  xs <- scale_inputs(s$x, scaling)
  ys <- (s$y - scaling$y_center) / scaling$y_scale
  old_plan <- start_workers(s$ncores, length(ys))
  if (!is.null(old_plan)) on.exit(future::plan(old_plan), add = TRUE)

  args <- list(y = ys, x = xs, d = ncol(xs), mu = s$mu, g = s$g_est, fixed_g = s$fixed_g,
               profile = s$profile, scad = s$penalty == "scad",
               initialvals = s$initialvals, lambda = 0,
               theta_upper = s$theta_bounds[2], theta_lower = s$theta_bounds[1],
               ncores = 1L)
  nugget <- choose_pgp_nugget(args, s, kernel)
  args <- nugget$args
  s$fixed_g <- args$fixed_g
  grid <- if (is.null(s$user_lambda)) {
    ml <- nugget$ml
    if (is.null(ml)) ml <- unpenalised_fit(args, s$user_initialvals)
    automatic_grid(args, s$nlambda, s$lambda_min_ratio, ml)
  } else {
    list(lambda = s$user_lambda, lambda_max = NA_real_,
         initialvals = first_fit_initialvals(args, s$user_initialvals))
  }
  args$lambda <- grid$lambda
  fits <- fit_path_and_folds(ys, xs, args, grid, s)
  path <- fits$path
  cvres <- fits$cv
  curves <- cv_curves(cvres, scaling$y_scale, s$loo)
  fit <- new_pgp(s, curves, path, grid, scaling, xs, cvres$foldid, call)
  fit$calibration <- if (s$cv_engine == "r") {
    calibration_from_cv(cvres$residuals, length(ys) - s$mu)
  } else {
    j <- fit$index_opt
    calibrate_predictive(ys, xs, args, path$theta[j, ], path$g[j], grid$lambda[j],
                         fit$foldid[, 1L], kernel)
  }
  fit$settings$kernel <- kernel
  fit$settings$nugget_choice <- nugget$choice
  fit
}

# The all-data path and the cross-validation. With the automatic grid every
# fold starts at its first value, 0, from the maximum-likelihood fit the grid
# was built from (warm starts), so the path, from its cold starts, is one more
# task of the future framework beside the fold tasks. With a user grid the
# path is found first, and the folds start from it.
fit_path_and_folds <- function(ys, xs, args, grid, s) {
  if (s$cv_engine == "compiled") {
    path <- fit_path(args, grid$initialvals)
    return(list(path = path, cv = cv_compiled(ys, xs, args, s$nfolds)))
  }
  if (is.null(grid$ml)) {
    path <- fit_path(args, grid$initialvals)
    return(list(path = path,
                cv = cv_loop(ys, xs, s$foldid, args, warm = warm_starts(path, args$g))))
  }
  path <- start_task(length(ys), fit_path, args, grid$initialvals)
  warm <- warm_starts(grid$ml, args$g)[rep(1L, length(args$lambda)), , drop = FALSE]
  cv <- cv_loop(ys, xs, s$foldid, args, warm = warm)
  list(path = path(), cv = cv)
}

# nugget = "auto" (see R/nugget.R): multi()'s argument list for the chosen
# nugget, with the kernel, and the unpenalised fit made on the way (NULL when
# the nugget was given).
choose_pgp_nugget <- function(args, s, kernel) {
  args$kernel <- kernel
  if (s$nugget != "auto") return(list(args = args, choice = s$nugget, ml = NULL))
  chosen <- resolve_nugget(args, s$user_initialvals, kernel)
  chosen$args$kernel <- kernel
  chosen
}

# Every argument of pgp(), checked before any work, with the folds drawn (from
# R's generator, first, so that set.seed() fixes them). Returns the settings.
check_pgp_args <- function(x, y, lambda, nlambda, lambda_min_ratio, penalty, nfolds,
                           foldid, nrepeats, criterion, rule, mu, nugget, fixed_g,
                           profile, theta_bounds, initialvals, ncores, cv_engine,
                           given, call) {
  s <- list(
    penalty = check_choice(penalty, c("scad", "l1"), call = call),
    criterion = check_choice(criterion, c("dpe", "mse", "score", "md"), call = call),
    rule = check_choice(rule, c("1se", "min"), call = call),
    nugget = check_choice(nugget, c("auto", "fixed", "estimate"), call = call),
    cv_engine = check_choice(cv_engine, c("r", "compiled"), call = call),
    default_names = is.null(colnames(x)),
    x = check_input_matrix(x, call = call, min_rows = 3L)
  )
  n <- nrow(s$x)
  s$y <- check_response(y, n, call = call)
  s$mu <- check_flag(mu, call = call)
  s$profile <- check_flag(profile, call = call)
  s$fixed_g <- check_number(fixed_g, 0, Inf, call = call)
  s$theta_bounds <- check_theta_bounds(theta_bounds, call)
  s$ncores <- check_whole(ncores, 1, Inf, call = call)
  s$g_est <- s$nugget == "estimate"
  # with "auto" the starts may come with or without a nugget column
  with_g <- s$g_est || (s$nugget == "auto" && NCOL(initialvals) == ncol(s$x) + 1L)
  s$user_initialvals <- if (!is.null(initialvals)) {
    check_initialvals(initialvals, ncol(s$x), with_g, call = call)
  }
  s$initialvals <- if (is.null(initialvals)) default_initialvals(ncol(s$x), s$g_est) else
    s$user_initialvals[, seq_len(ncol(s$x) + s$g_est), drop = FALSE]
  s$user_lambda <- if (!is.null(lambda)) check_lambda(lambda, call)
  s$nlambda <- check_whole(nlambda, 2, Inf, call = call)
  s$lambda_min_ratio <- check_number(lambda_min_ratio, 0, 1, "both", call = call)
  # the compiled engine has only mse under leave-one-out: the default follows
  if (!given[["criterion"]] && s$cv_engine == "compiled" &&
      isTRUE(is.numeric(nfolds) && length(nfolds) == 1L && nfolds == n)) {
    s$criterion <- "mse"
  }
  c(s, check_folds(nfolds, foldid, nrepeats, n, s$cv_engine, s$criterion, given, call))
}

# nfolds, nrepeats and the fold assignment (drawn here unless given), and
# whether the run is leave-one-out.
check_folds <- function(nfolds, foldid, nrepeats, n, engine, criterion, given, call) {
  nrepeats <- check_whole(nrepeats, 1, Inf, call = call)
  if (!is.null(foldid)) {
    if (engine == "compiled") {
      abort_input("`foldid` cannot be used with `cv_engine = \"compiled\"`.", call)
    }
    foldid <- check_foldid(foldid, n, call = call)
    if (given[["nfolds"]] && !identical(as.integer(nfolds), max(foldid))) {
      abort_input(paste0("`nfolds` must equal the number of folds in `foldid` (",
                         max(foldid), "), not ", describe_value(nfolds), "."), call)
    }
    if (given[["nrepeats"]] && nrepeats != ncol(foldid)) {
      abort_input(paste0("`nrepeats` must equal the number of columns of `foldid` (",
                         ncol(foldid), "), not ", nrepeats, "."), call)
    }
    nfolds <- max(foldid)
  } else {
    nfolds <- check_whole(nfolds, 2, n, call = call)
  }
  largest <- if (is.null(foldid)) ceiling(n / nfolds) else max(apply(foldid, 2L, tabulate))
  if (n - largest < 2L) {
    abort_input(paste0("`nfolds` leaves fewer than 2 training points in a fold, with ", n,
                       " observations; use fewer folds."), call)
  }
  loo <- nfolds == n
  if (loo && nrepeats > 1L) {
    abort_input(paste0("`nrepeats` must be 1 with leave-one-out cross-validation, whose ",
                       "split is unique, not ", nrepeats, "."), call)
  }
  if (engine == "compiled") check_compiled(loo, nrepeats, criterion, call)
  if (is.null(foldid) && engine == "r") foldid <- draw_folds(n, nfolds, nrepeats)
  list(nfolds = nfolds, nrepeats = nrepeats, foldid = foldid, loo = loo)
}

# What the compiled cv() cannot do.
check_compiled <- function(loo, nrepeats, criterion, call) {
  if (nrepeats > 1L) {
    abort_input("`nrepeats` must be 1 with `cv_engine = \"compiled\"`.", call)
  }
  if (loo && criterion != "mse") {
    abort_input(paste0("`criterion` must be \"mse\" for leave-one-out cross-validation ",
                       "with `cv_engine = \"compiled\"`, not \"", criterion, "\"."), call)
  }
  for (f in c("score", "dpe")) {
    if (!exists(f, envir = globalenv(), mode = "function")) {
      abort_input(paste0("`cv_engine = \"compiled\"` looks up `", f, "()` from the ",
                         "global environment: attach the package with library(Tavrin)."),
                  call)
    }
  }
}

check_theta_bounds <- function(theta_bounds, call) {
  if (!is.numeric(theta_bounds) || length(theta_bounds) != 2L ||
      !all(is.finite(theta_bounds)) || theta_bounds[1] < 0 ||
      theta_bounds[1] >= theta_bounds[2]) {
    abort_input(paste0("`theta_bounds` must be two finite numbers with 0 <= lower < upper",
                       not_value(theta_bounds)), call)
  }
  as.numeric(theta_bounds)
}

check_lambda <- function(lambda, call) {
  if (!is.numeric(lambda) || length(lambda) == 0L || !all(is.finite(lambda)) ||
      any(lambda < 0)) {
    abort_input(paste0("`lambda` must be a non-empty vector of finite non-negative numbers",
                       not_value(lambda)), call)
  }
  sort(unique(as.numeric(lambda)))
}
