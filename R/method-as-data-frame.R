#' The cross-validation curves and the path of a fit as data frames
#'
#' `as.data.frame()` of a fit gives its cross-validation table, one row per
#' grid value: the penalty, the cross-validated mean and standard error of
#' every criterion, the number of active inputs of the all-data fit, and
#' flags for the fit's chosen position and for the `min` and `1se` positions
#' of `criterion` (`min` is the best value, the largest for `score`). Of the
#' path, `as.data.frame(fit$path)`, it gives the all-data fit at every grid
#' value.
#'
#' @param x A `"pgp"` object from [pgp()], or its `path`.
#' @param row.names `NULL` or the row names of the result.
#' @param optional `FALSE` to make the column names syntactic (the `theta`
#'   columns of inputs named like `R b1`), as [as.data.frame()] does for a
#'   list; `TRUE` keeps them, as [data.frame()] asks.
#' @param stringsAsFactors Passed to [data.frame()], which passes it on; no
#'   column holds strings.
#' @param criterion The criterion whose `min` and `1se` positions are
#'   flagged; by default the one that chose the fit's penalty.
#' @param ... Must be empty.
#' @return For a fit, a data frame with columns `lambda`; `mse`, `mse_se`,
#'   `score`, `score_se`, `dpe`, `dpe_se`, `md`, `md_se` (the `cvm` and `cvsd`
#'   of each criterion, on the original scale of `y`, `NA` where not
#'   computed); `nzero`; and the logical `is_chosen`, `is_min` and `is_1se`.
#'
#'   For a path, a data frame with columns `lambda`, `theta_<input>` (one per
#'   input, on the inputs rescaled to `[0, 1]`), `s2`, `mu`, `g`, `loglik`,
#'   `objective` (the penalised negative log-likelihood), `convergence` (the
#'   optimiser's code) and `nzero`. These are on the standardised scale of
#'   `y` the path is fitted on (see Scaling in [pgp()]); [coef.pgp()],
#'   [logLik.pgp()] and [sigma.pgp()] give them on the original scale at any
#'   grid position.
#' @seealso [pgp()], [plot.pgp()], [cv_predictions()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' fit <- pgp(x, sin(5 * x[, 1]) + x[, 2], nlambda = 4, nfolds = 3)
#' as.data.frame(fit)
#' as.data.frame(fit$path)
#' @name pgp-data-frames
NULL

#' @rdname pgp-data-frames
#' @export
as.data.frame.pgp <- function(x, row.names = NULL, optional = FALSE,
                              stringsAsFactors = FALSE, criterion = x$criterion, ...) {
  check_pgp_object(x, call("as.data.frame"))
  user <- call("as.data.frame")
  check_dots_empty(..., call = user)
  criterion <- check_choice(criterion, criteria, call = user)
  curves <- lapply(criteria, function(cr) {
    stats::setNames(list(x$cvm[, cr], x$cvsd[, cr]), paste0(cr, c("", "_se")))
  })
  position <- seq_along(x$lambda)
  at <- x$index[, criterion]
  columns <- c(list(lambda = x$lambda), unlist(curves, recursive = FALSE),
               list(nzero = x$path$nzero, is_chosen = position == x$index_opt,
                    is_min = position == at[["min"]], is_1se = position == at[["1se"]]))
  columns_as_data_frame(columns, row.names, optional, stringsAsFactors, user)
}

#' @rdname pgp-data-frames
#' @export
as.data.frame.pgp_path <- function(x, row.names = NULL, optional = FALSE,
                                   stringsAsFactors = FALSE, ...) {
  user <- call("as.data.frame")
  check_dots_empty(..., call = user)
  theta <- x$theta
  colnames(theta) <- paste0("theta_", colnames(theta))
  columns <- c(list(lambda = x$lambda), as.data.frame(theta, optional = TRUE),
               x[c("s2", "mu", "g", "loglik", "objective", "convergence", "nzero")])
  columns_as_data_frame(columns, row.names, optional, stringsAsFactors, user)
}

# A named list of equal-length columns as a data frame, in the conventions of
# as.data.frame() for a list.
columns_as_data_frame <- function(columns, row.names, optional, stringsAsFactors, call) {
  check_flag(optional, call = call)
  check_flag(stringsAsFactors, call = call)
  out <- data.frame(columns, check.names = !optional, stringsAsFactors = stringsAsFactors)
  if (is.null(row.names)) return(out)
  if (length(row.names) != nrow(out) || anyNA(row.names) || anyDuplicated(row.names)) {
    abort_input(paste0("`row.names` must be NULL or ", nrow(out),
                       " distinct names, one per grid value."), call)
  }
  row.names(out) <- row.names
  out
}
