#' Add runs to a penalised Gaussian-process fit, keeping its penalty
#'
#' Refits the model with new runs appended to the training data, at the
#' penalty grid and grid positions of `object`, without a new cross-validation:
#' the correlation parameters, mean, variance and nugget are re-estimated from
#' all runs along the same grid (the path that [coef.pgp()], [predict.pgp()]
#' and `s` use), and the chosen position stays the one cross-validation chose.
#' This is the cheap update of a sequential design, where a few runs are added
#' at a time; the inputs keep the scaling of the original fit, so `lambda`
#' means the same penalty as before (inputs outside the original ranges are
#' allowed).
#'
#' The cross-validation results (`cvm`, `cvsd`, `cv_values`, `foldid`, the
#' `min` and `1se` positions, the held-out predictions of [cv_predictions()])
#' are kept as they were: they describe the original runs, as does the
#' calibration factor of the predictive distribution (see [predict.pgp()]);
#' `print()` says how many runs the cross-validation saw. To choose the
#' penalty anew from all the runs, refit with [stats::update()]:
#' `update(fit, x = rbind(x, xnew), y = c(y, ynew))` (or
#' `data =` for a formula fit). The `call` of the result is the `add_runs()`
#' call, so `update()` on it repeats the addition.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param newdata The inputs of the new runs, as for [predict.pgp()]
#'   (columns matched by name where the fit has names), finite, and within
#'   about 1e150 training ranges of the others.
#' @param y Their responses, one per row of `newdata`. They may be equal, or a
#'   single run: only the combined response of the fit must vary, and the
#'   original runs already do.
#' @param ... Must be empty.
#' @return A `"pgp"` object fitted to all runs, with `added_runs`, the number
#'   of runs added since cross-validation. With no new runs (`newdata` of zero
#'   rows and `y` of length 0, as a step of a sequential design that selected
#'   nothing gives) `object` itself, unchanged.
#' @seealso [pgp()], [stats::update()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' f <- function(x) sin(5 * x[, 1]) + x[, 2]^2
#' fit <- pgp(x, f(x), nlambda = 4, nfolds = 3)
#' xnew <- matrix(runif(15), ncol = 3)
#' fit2 <- add_runs(fit, xnew, f(xnew))
#' c(nobs(fit), nobs(fit2))
#' c(fit$lambda_opt, fit2$lambda_opt)
#' # A refit that also chooses the penalty anew:
#' fit3 <- update(fit, x = rbind(x, xnew), y = f(rbind(x, xnew)))
#' @export
add_runs <- function(object, newdata, y, ...) {
  check_pgp_object(object, call("add_runs"))
  call <- call("add_runs")
  refuse_field(object, "add_runs()", call)
  check_dots_empty(..., call = call)
  xs_new <- new_runs_inputs(newdata, object, call)
  y_new <- check_response(y, nrow(xs_new), call = call, constant = TRUE,
                          per = "row of `newdata`")
  if (length(y_new) == 0L) return(object)
  x <- rbind(object$x, xs_new)
  y <- c(object$y, y_new)
  sc <- object$scaling
  g_est <- object$settings$nugget_choice == "estimate"
  # Cold starts plus the old chosen fit, not warm starts along the old path:
  # those keep its zeros, and the new runs may show that a dropped input matters.
  old <- pgp_at(object, "chosen")
  starts <- rbind(default_initialvals(ncol(x), g_est), c(old$theta, if (g_est) old$g),
                  deparse.level = 0)
  args <- settings_fit_args(object$settings, standardise_response(y, sc), x, g_est,
                            starts, object$lambda)
  path <- fit_path(args, args$initialvals, "The refit with the added runs", call)
  path <- refine_chosen_exactly(path, object$index_opt, args, object$settings)
  with_added_runs(object, x, y, path, nrow(xs_new),
                  shorten_call(sys.call(), fun = "add_runs"))
}
