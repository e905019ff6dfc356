#' Penalised Gaussian-process emulator with a cross-validated penalty
#'
#' Fits the Gaussian-process model of [multi()] with a SCAD or L1 penalty on the
#' correlation parameters, choosing the penalty by K-fold (or leave-one-out)
#' cross-validation with [cv()]. Inputs whose correlation parameter is set to 0
#' are inert: the response does not depend on them in the fitted model.
#'
#' **Steps.** `pgp()` rescales the data (see Scaling), builds the penalty grid
#' (see The grid), runs [cv()] over it, takes the grid position that [cv()]
#' selects for `criterion` under `rule`, and refits the model on all the data
#' at that penalty with [multi()].
#'
#' **Scaling.** Each input is mapped onto `[0, 1]` by its training range (a
#' constant input is only shifted to 0, with a warning), and the same map is
#' applied to `newdata` in [predict.pgp()]. The correlation parameters `theta`
#' therefore refer to the rescaled inputs: `theta_k = 1` means a correlation of
#' `exp(-1)` between points at the two ends of input k's training range
#' ([coef.pgp()] can convert them to the original units). The response is
#' standardised, to mean 0 and standard deviation 1 when `mu = TRUE`, and
#' divided by its root mean square when `mu = FALSE` (so that a zero mean stays
#' a zero mean). With the mean estimated or s2 profiled out, the fitted `theta`
#' and nugget do not depend on this standardisation; it only keeps the numerics
#' well scaled. Means, variances, log-likelihoods, predictions and the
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
#' used in increasing order, so that the one-standard-error rule of [cv()],
#' which takes the last grid position within one standard error of the best,
#' picks the largest such penalty: the sparsest model the data support.
#'
#' **Criteria.** As computed by [cv()], averaged over the folds (smaller is
#' better except for `score`):
#' * `"mse"`: the sum of squared prediction errors over a fold's held-out
#'   points (a sum, not a mean);
#' * `"score"`: the Gaussian scoring rule of [score()], larger is better;
#' * `"dpe"`: the decorrelated prediction error of [dpe()], also a sum;
#' * `"md"`: the Mahalanobis distance of the held-out points from their
#'   prediction. Note that the smallest value is not necessarily the best
#'   calibrated: a well-calibrated prediction has an expected value equal to
#'   the number of held-out points.
#'
#' With leave-one-out cross-validation (`nfolds` equal to the number of
#' observations) only `"mse"` is available. [cv()] returns the values of each
#' fold for `"md"` only, so standard errors are reported for `"md"`; for the
#' other criteria they are `NA`. The selected positions still use the standard
#' error of each criterion, which [cv()] computes internally at the best grid
#' position (the standard deviation over the folds divided by the square root
#' of the number of folds).
#'
#' **Randomness.** [cv()] draws the assignment of observations to folds from
#' the operating system's random source on every call, so `set.seed()` does
#' not make it reproducible and repeated fits may choose different penalties;
#' the folds used are returned in `folds`. Everything else is deterministic.
#'
#' [cv()] looks up [score()] and [dpe()] from the global environment, so the
#' package must be attached (`library(Tavrin)`); functions of those names
#' defined in the workspace take precedence.
#'
#' @param x Numeric matrix or data frame of inputs, one row per observation
#'   and one column per input (at least one). Column names are kept for
#'   [coef.pgp()] and [print.pgp()] (and are `x1`, `x2`, ... when missing).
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
#'   observations (which gives leave-one-out).
#' @param criterion Cross-validation criterion that chooses the penalty:
#'   `"mse"`, `"score"`, `"dpe"` or `"md"` (see Criteria).
#' @param rule `"1se"` for the largest penalty whose criterion lies within one
#'   standard error of the best, `"min"` for the best.
#' @param mu `TRUE` to estimate a constant mean (by generalised least squares),
#'   `FALSE` for a zero mean.
#' @param nugget `"fixed"` to hold the nugget (noise variance relative to the
#'   process variance) at `fixed_g`; `"estimate"` to estimate it within
#'   `[sqrt(.Machine$double.eps), 1]`.
#' @param fixed_g The nugget when `nugget = "fixed"`, a non-negative number
#'   (relative to the process variance). The default 1e-6 keeps the likelihood
#'   smooth enough for the optimiser to converge; smaller values, down to
#'   `sqrt(.Machine$double.eps)`, follow deterministic data more closely but
#'   make the likelihood rough, so that the optimiser often stops on a
#'   line-search failure (code 52). For noisy data use a larger value or
#'   `nugget = "estimate"`.
#' @param profile `TRUE` to concentrate the process variance out of the
#'   likelihood, `FALSE` to optimise it jointly with `theta`.
#' @param theta_bounds Lower and upper bound for every `theta_k` (on the
#'   rescaled inputs), `0 <= lower < upper`, finite.
#' @param initialvals Optional optimiser starts, a numeric matrix with one
#'   start per row: one column per input (`theta` on the rescaled inputs), plus
#'   a column of nugget starts when `nugget = "estimate"`. `NULL` uses two
#'   starts, all `theta` at 0.5 and all at 5.
#' @param ncores Number of local worker processes for each [multi()] call (see
#'   there; for repeated fits set a [future::plan()] instead).
#' @return An object of class `"pgp"`, a list with
#'   * `lambda`: the penalty grid, increasing;
#'   * `cvm`, `cvsd`: matrices with one row per grid value and one column per
#'     criterion (`mse`, `score`, `dpe`, `md`): the cross-validated means and
#'     their standard errors (`NA` where not available, see Criteria);
#'   * `index`: integer matrix of the grid positions selected for each
#'     criterion, rows `min` (the best value; the largest for `score`) and
#'     `1se`;
#'   * `lambda_min`, `lambda_1se`: the penalties at those positions, named by
#'     criterion;
#'   * `md_matrix`: the Mahalanobis distance for each grid value and fold;
#'   * `folds`, `nfolds`: the fold of each observation and the number of folds;
#'   * `criterion`, `rule`, `index_opt`, `lambda_opt`: the choice made;
#'   * `theta`: the fitted correlation parameters at `lambda_opt`, named by
#'     input, on the rescaled inputs;
#'   * `mu`, `s2`, `g`: fitted mean, process variance (both on the scale of
#'     `y`) and nugget;
#'   * `loglik`: the unpenalised log-likelihood at the fit, for `y` on its
#'     original scale;
#'   * `convergence`: the `optim()` code of the refit (0 is success; 52, a
#'     line-search failure, usually ends close to the optimum of a rough
#'     likelihood); printed when not 0;
#'   * `lambda_max`: the top of the automatic grid (`NA` for a user grid);
#'   * `x`, `y`, `scaling`, `settings`, `call`: what [predict.pgp()] and the
#'     other methods need.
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
#' predict(fit, x[1:3, ], se.fit = TRUE)
#' @export
pgp <- function(x, y, lambda = NULL, nlambda = 12L, lambda_min_ratio = 1e-3,
                penalty = c("scad", "l1"), nfolds = 5L,
                criterion = c("mse", "score", "dpe", "md"), rule = c("1se", "min"),
                mu = TRUE, nugget = c("fixed", "estimate"), fixed_g = 1e-6,
                profile = TRUE, theta_bounds = c(0, 100), initialvals = NULL,
                ncores = 1L) {
  call <- match.call()
  here <- user_call(sys.call())
  penalty <- check_choice(penalty, c("scad", "l1"), call = here)
  criterion <- check_choice(criterion, c("mse", "score", "dpe", "md"), call = here)
  rule <- check_choice(rule, c("1se", "min"), call = here)
  nugget <- check_choice(nugget, c("fixed", "estimate"), call = here)
  default_names <- is.null(colnames(x))
  x <- check_input_matrix(x, call = here, min_rows = 3L)
  n <- nrow(x)
  d <- ncol(x)
  y <- check_response(y, n, call = here)
  check_flag(mu, call = here)
  check_flag(profile, call = here)
  nfolds <- check_whole(nfolds, 2, n, call = here)
  if (n - ceiling(n / nfolds) < 2L) {
    abort_input(paste0("`nfolds` leaves fewer than 2 training points in a fold, with ", n,
                       " observations; use fewer folds."), here)
  }
  loo <- nfolds == n
  if (loo && criterion != "mse") {
    abort_input(paste0("`criterion` must be \"mse\" with leave-one-out cross-validation ",
                       "(`nfolds` equal to the number of observations), not \"",
                       criterion, "\"."), here)
  }
  fixed_g <- check_number(fixed_g, 0, Inf, call = here)
  theta_bounds <- check_theta_bounds(theta_bounds, here)
  ncores <- check_whole(ncores, 1, Inf, call = here)
  g_est <- nugget == "estimate"
  initialvals <- if (is.null(initialvals)) default_initialvals(d, g_est) else
    check_initialvals(initialvals, d, g_est, call = here)
  if (!is.null(lambda)) lambda <- check_lambda(lambda, here)
  nlambda <- check_whole(nlambda, 2, Inf, call = here)
  lambda_min_ratio <- check_number(lambda_min_ratio, 0, 1, "both", call = here)
  for (f in c("score", "dpe")) {
    if (!exists(f, envir = globalenv(), mode = "function")) {
      abort_input(paste0("Cross-validation looks up `", f, "()` from the global ",
                         "environment: attach the package with library(Tavrin)."), here)
    }
  }

  scaling <- scaling_of(x, y, mu)
  xs <- scale_inputs(x, scaling)
  ys <- (y - scaling$y_center) / scaling$y_scale
  args <- list(y = ys, x = xs, d = d, mu = mu, g = g_est, fixed_g = fixed_g,
               profile = profile, scad = penalty == "scad", initialvals = initialvals,
               lambda = 0, theta_upper = theta_bounds[2], theta_lower = theta_bounds[1],
               ncores = ncores)

  lambda_max <- NA_real_
  if (is.null(lambda)) {
    grid <- automatic_grid(args, nlambda, lambda_min_ratio)
    lambda <- grid$lambda
    lambda_max <- grid$lambda_max
    args$initialvals <- grid$initialvals
  }

  res <- cv(ys, xs, lambda, initialvals = initialvals, nfolds = nfolds, d = d,
            profile = profile, mu = mu, g = g_est, fixed_g = fixed_g,
            scad = penalty == "scad", theta_upper = theta_bounds[2],
            theta_lower = theta_bounds[1], ncores = ncores)
  curves <- cv_curves(res, lambda, scaling$y_scale, loo)
  index_opt <- curves$index[rule, criterion]

  args$lambda <- lambda[index_opt]
  fit <- multi(args, penalty = TRUE)
  theta <- fit$theta[1, ]
  names(theta) <- colnames(x)

  structure(list(
    lambda = lambda, cvm = curves$cvm, cvsd = curves$cvsd, index = curves$index,
    lambda_min = stats::setNames(lambda[curves$index["min", ]], colnames(curves$index)),
    lambda_1se = stats::setNames(lambda[curves$index["1se", ]], colnames(curves$index)),
    md_matrix = curves$md_matrix, folds = res$folds, nfolds = nfolds,
    criterion = criterion, rule = rule, index_opt = index_opt,
    lambda_opt = lambda[index_opt], theta = theta,
    mu = scaling$y_center + scaling$y_scale * fit$mu[1],
    s2 = scaling$y_scale^2 * fit$s2[1], g = fit$g[1],
    loglik = fit$loglik[1] - n * log(scaling$y_scale),
    convergence = fit$convergence[1], lambda_max = lambda_max,
    x = xs, y = y, scaling = scaling,
    settings = list(penalty = penalty, mu = mu, nugget = nugget, fixed_g = fixed_g,
                    profile = profile, theta_bounds = theta_bounds,
                    default_names = default_names,
                    standardised = list(mu = fit$mu[1], s2 = fit$s2[1])),
    call = call
  ), class = "pgp")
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
