#' Fitted values, residuals and number of runs of a penalised Gaussian-process fit
#'
#' `fitted()` gives the kriging mean at the training inputs, on the original
#' scale of the response: `predict(object, s = s)`. With a nugget it smooths
#' the data a little instead of interpolating them. `residuals()` gives the
#' observed responses minus a prediction of them:
#' * `type = "response"`: minus the fitted values;
#' * `type = "loo"`: minus the leave-one-out prediction, the prediction of each
#'   run from all the others at the fitted correlation parameters, nugget and
#'   process variance, with the mean re-estimated without that run (closed form
#'   of Dubrule, 1983: no refit is needed). These show how well the model
#'   predicts runs it has not seen; `plot(object, type = "loo")` draws them with
#'   their intervals. The correlation parameters themselves were estimated
#'   from all runs, so the residuals are a little optimistic for that.
#'
#' `nobs()` is the number of training runs, those added by [add_runs()]
#' included.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param s,criterion The grid position of the parameters: `"chosen"` (the
#'   fit's own choice), `"lambda_min"` or `"lambda_1se"` (the choice of
#'   `criterion` under that rule) or a penalty value of the grid, as in
#'   [predict.pgp()].
#' @param type `"response"` or `"loo"` (see Details).
#' @param use.fallback For the callers of [stats::nobs()]: a fit always knows
#'   its number of runs, so it makes no difference.
#' @param ... Must be empty.
#' @return `fitted()` and `residuals()`: a numeric vector with one value per
#'   training run. `nobs()`: an integer.
#' @references Dubrule, O. (1983). Cross validation of kriging in a unique
#'   neighborhood. *Mathematical Geology* 15, 687-699.
#' @seealso [simulate.pgp()], [add_runs()], [plot.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]^2
#' fit <- pgp(x, y, nlambda = 4, nfolds = 3)
#' nobs(fit)
#' head(fitted(fit))
#' # Leave-one-out residuals, standardised by their predictive standard deviations
#' r <- residuals(fit, type = "loo")
#' summary(r)
#' @name pgp-fitted
#' @importFrom stats fitted nobs residuals simulate
NULL

#' @rdname pgp-fitted
#' @export
fitted.pgp <- function(object, s = "chosen", criterion = object$criterion, ...) {
  check_pgp_object(object, call("fitted"))
  check_dots_empty(..., call = call("fitted"))
  pred <- stats::predict(object, s = s, criterion = criterion)
  # a field's fitted values keep their output names, as its residuals do
  if (is.matrix(pred)) {
    rownames(pred) <- NULL
    return(pred)
  }
  unname(pred)
}

#' @rdname pgp-fitted
#' @export
residuals.pgp <- function(object, type = c("response", "loo"), s = "chosen",
                          criterion = object$criterion, ...) {
  check_pgp_object(object, call("residuals"))
  user <- call("residuals")
  check_dots_empty(..., call = user)
  type <- check_choice(type, c("response", "loo"), call = user)
  if (type == "loo") refuse_field(object, "residuals(type = \"loo\")", user)
  pred <- if (type == "response") {
    fitted.pgp(object, s = s, criterion = criterion)
  } else {
    loo_predict(object, s, criterion, call = user)$fit
  }
  object$y - pred
}

#' @rdname pgp-fitted
#' @export
nobs.pgp <- function(object, use.fallback = FALSE, ...) {
  check_pgp_object(object, call("nobs"))
  user <- call("nobs")
  check_dots_empty(..., call = user)
  check_flag(use.fallback, call = user)
  NROW(object$y)
}
