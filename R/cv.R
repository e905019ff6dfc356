#' Cross-validate the penalty of a penalised Gaussian-process fit
#'
#' Runs K-fold (or leave-one-out) cross-validation over a grid of penalty
#' values. Each fold's training set is fitted once for the whole grid with
#' [multi()]; each penalty value is then evaluated on the held-out set with
#' [kriging()], [score()] and [dpe()], and the criteria are averaged over the
#' folds. This is a thin interface to the compiled routine: arguments reach it
#' as given, and its list comes back unchanged. Most users want [pgp()], which
#' builds the grid, runs this and refits the chosen model.
#'
#' Observations are assigned to folds at random, from a seed drawn from the
#' operating system's random source on every call: `set.seed()` does not make
#' the assignment reproducible. `score` and `dpe` are found by ordinary look-up
#' from the global environment, so functions of those names defined in the
#' workspace take precedence over the package's own.
#'
#' @param y Numeric vector of responses.
#' @param x Numeric matrix of inputs, one row per response.
#' @param lambda Numeric vector, the penalty grid (at least one value); the
#'   selections in the result are positions in it.
#' @param initialvals Numeric matrix of optimiser starts, one per row, passed
#'   to [multi()]: `d` theta columns, plus a nugget column when `g` is `TRUE`.
#' @param nobs Number of leading observations taking part; `-1` means all.
#' @param nfolds Number of folds; `-1` means one per observation
#'   (leave-one-out). When `nobs` equals `nfolds` only the squared prediction
#'   error is evaluated.
#' @param ncols Number of leading columns of `x` used; `-1` means all.
#' @param d Number of inputs, passed to [multi()].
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
  .Call(`_Tavrin_cv`, y, x, lambda, initialvals, nobs, nfolds, ncols, d, profile, mu,
        g, fixed_g, scad, theta_upper, theta_lower, ignored_flag, ncores)
}

# Starts spread over the scales of theta that matter for inputs in the unit cube.
default_initialvals <- function(d, g = FALSE) {
  starts <- matrix(rep(c(0.5, 5), each = d), nrow = 2, byrow = TRUE)
  if (isTRUE(g)) starts <- cbind(starts, 1e-4)
  starts
}
