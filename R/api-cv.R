#' Cross-validate the penalty of a penalised Gaussian-process fit
#'
#' Runs K-fold (or leave-one-out) cross-validation over a grid of penalty
#' values. Each fold's training set is fitted once for the whole grid with
#' [multi()]; each penalty value is then evaluated on the held-out set with
#' [kriging()], [score()] and [dpe()], and the criteria are averaged over the
#' folds. This is a thin interface to the compiled routine: the arguments are
#' checked, and its list comes back unchanged. Most users want [pgp()], which
#' builds the grid, runs this and refits the chosen model.
#'
#' Observations are assigned to folds at random, from a seed drawn from the
#' operating system's random source on every call: `set.seed()` does not make
#' the assignment reproducible. `score` and `dpe` are found by ordinary look-up
#' from the global environment, so functions of those names defined in the
#' workspace take precedence over the package's own.
#'
#' A result of [multi()], [kriging()], `score` or `dpe` that the routine cannot
#' read (a `score` returning a bare number, say) ends the call with an error of
#' class `tavrin_error_callback` that names the function and keeps the
#' routine's own error as its `parent`; an error raised inside one of them
#' reaches the caller unchanged.
#'
#' @param y Numeric vector of responses, one per row of `x`.
#' @param x Numeric matrix (or data frame with numeric columns) of inputs, one
#'   row per response.
#' @param lambda Numeric vector, the penalty grid (at least one finite,
#'   non-negative value); the selections in the result are positions in it.
#' @param initialvals Numeric matrix of optimiser starts, one per row, passed
#'   to [multi()]: `d` theta columns, plus a nugget column when `g` is `TRUE`.
#' @param nobs Number of leading observations taking part, at least 2; `-1`
#'   means all.
#' @param nfolds Number of folds, between 2 and `length(y)`; `-1` means one
#'   per observation (leave-one-out). When `nobs` equals `nfolds` only the
#'   squared prediction error is evaluated; folds beyond `nobs` stay empty.
#' @param ncols Number of leading columns of `x` used; `-1` means all.
#' @param d Number of inputs, passed to [multi()]: the number of columns used.
#' @param profile,mu,g,fixed_g,scad,theta_upper,theta_lower,ncores Passed to
#'   [multi()]: see there.
#' @param ignored_flag Accepted for compatibility and ignored.
#' @return A list. In the K-fold case: `folds` (the fold of each observation),
#'   the mean criteria per penalty value `score`, `mse`, `dpe` (the `mse` of a
#'   fold is the sum of its squared prediction errors, and `dpe` likewise a
#'   sum), the L x K matrix `md_matrix` of Mahalanobis distances per fold, and
#'   the 1-based grid positions `score_max`, `score_1se`, `mse_min`, `mse_1se`,
#'   `dpe_min`, `dpe_1se`, `md_min`, `md_1se`: the best mean, and the last
#'   position in the grid whose mean lies within one standard error of it. In
#'   the leave-one-out case: `folds`, `mse`, `mse_min` and `mse_1se`.
#' @seealso [pgp()] for the complete fit.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' y <- sin(4 * x[, 1])
#' res <- cv(y, x, lambda = c(0, 0.01, 0.1), nfolds = 4L)
#' res$mse_min
#' @export
cv <- function(y, x, lambda, initialvals = default_initialvals(d, g),
               nobs = -1L, nfolds = -1L, ncols = -1L,
               d = if (ncols < 0) ncol(x) else ncols, profile = TRUE, mu = TRUE,
               g = FALSE, fixed_g = 1e-6, scad = TRUE,
               theta_upper = 100, theta_lower = 0, ignored_flag = FALSE, ncores = 1L) {
  x <- check_cv_inputs(x)
  y <- check_response(y, nrow(x), constant = TRUE)
  nobs <- check_count_or_default(nobs, 2L, length(y))
  nfolds <- check_count_or_default(nfolds, 2L, length(y))
  ncols <- check_count_or_default(ncols, 1L, ncol(x))
  d <- check_whole(d, 1, Inf)
  used <- if (ncols < 0L) ncol(x) else ncols
  if (d != used) {
    abort_input(paste0("`d` must equal the number of columns used (", used, "), not ", d,
                       "."), user_call(sys.call()))
  }
  for (flag in c("profile", "mu", "g", "scad", "ignored_flag")) {
    check_flag(get(flag), arg = flag)
  }
  if (!g) fixed_g <- check_number(fixed_g, 0, Inf)
  theta_lower <- check_number(theta_lower, 0, Inf)
  theta_upper <- check_number(theta_upper, theta_lower, Inf)
  initialvals <- check_initialvals(initialvals, d, g, nugget_optional = TRUE)
  check_grid(lambda)
  ncores <- check_whole(ncores, 1, Inf)
  with_callback_errors(
    .Call(`_Tavrin_cv`, y, x, lambda, initialvals, nobs, nfolds, ncols, d, profile, mu,
          g, fixed_g, scad, theta_upper, theta_lower, ignored_flag, ncores),
    user_call(sys.call())
  )
}

# The inputs as a finite double matrix with at least 2 rows and one column.
check_cv_inputs <- function(x, arg = "x", call = user_call(sys.call(-1))) {
  check_matrix_storage(x, arg, call)
  x <- check_input_matrix(x, arg, call, min_rows = 2L)
  unname(x)
}

# -1 (the default of the compiled routine) or a whole number in [min, max].
check_count_or_default <- function(x, min, max, arg = deparse(substitute(x)),
                                   call = user_call(sys.call(-1))) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x) && x == -1) return(-1L)
  check_whole(x, min, max, arg, call)
}

check_grid <- function(lambda, arg = deparse(substitute(lambda)),
                       call = user_call(sys.call(-1))) {
  if (!is.numeric(lambda) || length(lambda) == 0L || !all(is.finite(lambda)) ||
      any(lambda < 0)) {
    abort_input(paste0("`", arg, "` must be a non-empty vector of finite non-negative ",
                       "numbers", not_value(lambda)), call)
  }
  invisible(lambda)
}
