#' Predictions from a penalised Gaussian-process fit
#'
#' Kriging predictions (see [kriging()]) from the model that [pgp()] fitted at
#' its chosen penalty, on the original scale of the response. The parameters
#' are treated as known (plug-in prediction): the uncertainty of the estimated
#' `theta`, mean, variance and nugget is not included in the standard errors.
#'
#' @param object A `"pgp"` object.
#' @param newdata Numeric matrix or data frame of inputs on their original
#'   scale. When both it and the training inputs have column names, columns
#'   are matched by name (extra columns are ignored); otherwise it must have
#'   one column per input, in the training order. Missing: the training inputs.
#' @param se.fit `TRUE` to return standard errors.
#' @param cov `TRUE` to return the full predictive covariance matrix of the
#'   rows of `newdata`.
#' @param noise `FALSE` (the default) for the uncertainty of the response
#'   surface itself; `TRUE` for that of a new observation, which adds the
#'   nugget variance `s2 * g` (negligible with the default fixed nugget,
#'   substantial when the nugget is estimated from noisy data).
#' @param ... Not used.
#' @return With `se.fit = FALSE` and `cov = FALSE`, the numeric vector of
#'   predicted means. Otherwise a list with `fit` (the means) and `se.fit`
#'   and/or `cov` as requested.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' y <- sin(4 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.05), nfolds = 3)
#' xnew <- matrix(runif(6), ncol = 2)
#' predict(fit, xnew, se.fit = TRUE)
#' @export
predict.pgp <- function(object, newdata, se.fit = FALSE, cov = FALSE, noise = FALSE,
                        ...) {
  here <- user_call(sys.call())
  check_flag(se.fit, call = here)
  check_flag(cov, call = here)
  check_flag(noise, call = here)
  xs <- if (missing(newdata) || is.null(newdata)) {
    object$x
  } else {
    scale_inputs(match_newdata(newdata, object, here), object$scaling)
  }
  m <- nrow(xs)
  sc <- object$scaling
  std <- object$settings$standardised
  ys <- (object$y - sc$y_center) / sc$y_scale
  krige <- function(rows) {
    kriging(ys, object$x, xs[rows, , drop = FALSE], std$s2, unname(object$theta),
            std$mu, object$g)
  }
  noise_var <- std$s2 * object$g
  if (cov) {
    pred <- krige(seq_len(m))
    sigma <- pred$Sigmap
    if (!noise) diag(sigma) <- pmax(diag(sigma) - noise_var, 0)
    mean_s <- pred$mup
    var_s <- diag(sigma)
  } else {
    # Blocks of rows bound the memory of the m x m covariance that kriging()
    # forms; only its diagonal is needed here.
    blocks <- split(seq_len(m), (seq_len(m) - 1L) %/% 1000L)
    preds <- lapply(blocks, function(rows) {
      p <- krige(rows)
      list(mean = p$mup, var = diag(p$Sigmap))
    })
    mean_s <- unlist(lapply(preds, `[[`, "mean"), use.names = FALSE)
    var_s <- unlist(lapply(preds, `[[`, "var"), use.names = FALSE)
    if (!noise) var_s <- var_s - noise_var
  }
  fit <- sc$y_center + sc$y_scale * mean_s
  names(fit) <- if (!missing(newdata) && !is.null(newdata)) rownames(newdata)
  if (!se.fit && !cov) return(fit)
  out <- list(fit = fit)
  if (se.fit) {
    out$se.fit <- sc$y_scale * sqrt(pmax(var_s, 0))
    names(out$se.fit) <- names(fit)
  }
  if (cov) out$cov <- sc$y_scale^2 * sigma
  out
}

# newdata as a numeric matrix with the training inputs' columns, in their order.
match_newdata <- function(newdata, object, call) {
  if (is.numeric(newdata) && is.null(dim(newdata)) &&
      length(newdata) == length(object$theta)) {
    newdata <- matrix(newdata, nrow = 1L, dimnames = list(NULL, names(object$theta)))
  }
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (!is.matrix(newdata)) {
    abort_input("`newdata` must be a numeric matrix or data frame.", call)
  }
  inputs <- names(object$theta)
  given <- colnames(newdata)
  if (!is.null(given) && !isTRUE(object$settings$default_names)) {
    missing_cols <- setdiff(inputs, given)
    if (length(missing_cols) > 0L) {
      abort_input(paste0("`newdata` lacks the input column(s) ",
                         paste(missing_cols, collapse = ", "), "."), call)
    }
    newdata <- newdata[, inputs, drop = FALSE]
  } else if (ncol(newdata) != length(inputs)) {
    abort_input(paste0("`newdata` must have ", length(inputs), " columns, one per input, not ",
                       ncol(newdata), "."), call)
  }
  check_input_matrix(newdata, "newdata", call)
}

