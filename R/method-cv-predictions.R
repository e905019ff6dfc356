#' Held-out predictions of a fit's cross-validation
#'
#' The cross-validation of [pgp()] predicts every fold's held-out runs from a
#' fit of the other folds, at every grid value; the fit keeps these
#' predictions. `cv_predictions()` returns them at one grid position, for a
#' look at where the emulator predicts badly or at how its held-out errors
#' compare with their standard errors.
#'
#' `se` is the plug-in standard error of the held-out observation, the
#' nugget's noise included and the calibration factor not: the mean of
#' `((y - fit) / se)^2` over the grid values up to `s` is the square of the
#' calibration factor at `s` (see Calibration in [predict.pgp()]). Runs added
#' by [add_runs()] have no held-out prediction: the cross-validation did not
#' see them.
#'
#' @param object A `"pgp"` object from [pgp()] with `cv_engine = "r"`, the
#'   default. The compiled engine returns no held-out predictions: for its
#'   fits `cv_predictions()` is an error of class `tavrin_error_unavailable`.
#' @inheritParams predict.pgp
#' @return A data frame with one row per run and repeat of the
#'   cross-validation (`nrepeats`), ordered by repeat then run: `run` (the
#'   row of the training data), `rep` (the repeat), `fold` (the fold that
#'   held the run out), `y` (its response), `fit` and `se` (the held-out
#'   prediction's mean and standard error), all on the original scale of `y`.
#' @seealso [pgp()], [as.data.frame.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' fit <- pgp(x, sin(5 * x[, 1]) + x[, 2], nlambda = 4, nfolds = 3)
#' held_out <- cv_predictions(fit)
#' head(held_out)
#' # The runs predicted worst, relative to their standard errors
#' held_out[order(-abs(held_out$y - held_out$fit) / held_out$se)[1:3], ]
#' @export
cv_predictions <- function(object, s = "chosen", criterion = object$criterion) {
  user <- call("cv_predictions")
  if (!inherits(object, "pgp")) {
    abort_input(paste0("`object` must be a fit from pgp(), not ", describe_value(object),
                       "."), user)
  }
  check_pgp_object(object, user)
  refuse_field(object, "cv_predictions()", user)
  pred <- object$cv_predictions
  if (is.null(pred)) {
    tavrin_abort(paste0("The fit holds no held-out predictions: its cross-validation ran with ",
                        "`cv_engine = \"compiled\"`, which returns none. Refit with ",
                        "`cv_engine = \"r\"` (the default) to keep them."),
                 "tavrin_error_unavailable", user)
  }
  i <- path_index(object, s, criterion, call = user)
  foldid <- object$foldid
  n <- nrow(foldid)
  nrep <- ncol(foldid)
  data.frame(run = rep(seq_len(n), nrep), rep = rep(seq_len(nrep), each = n),
             fold = as.vector(foldid), y = rep(object$y[seq_len(n)], nrep),
             fit = as.vector(pred$fit[, i, ]), se = as.vector(pred$se[, i, ]))
}
