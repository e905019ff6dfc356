#' Correlation parameters of a penalised Gaussian-process fit
#'
#' @param object A `"pgp"` object.
#' @inheritParams predict.pgp
#' @param scale `"unit"` for `theta` on the inputs rescaled to `[0, 1]` by
#'   their training ranges, as fitted; `"original"` for the same parameters in
#'   the units of the original inputs (`theta_k / range_k^2`).
#' @param ... Must be empty.
#' @return The named vector of correlation parameters at grid position `s`,
#'   one per input. Inputs whose value is exactly 0 are inactive: the fitted
#'   model does not depend on them.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- sin(5 * x[, 1])
#' fit <- pgp(x, y, lambda = c(0, 0.1), nfolds = 3)
#' coef(fit)
#' names(which(coef(fit) > 0))
#' coef(fit, s = 0)
#' @export
coef.pgp <- function(object, s = "chosen", criterion = object$criterion,
                     scale = c("unit", "original"), ...) {
  check_pgp_object(object, call("coef"))
  user <- call("coef")
  check_dots_empty(..., call = user)
  scale <- check_choice(scale, c("unit", "original"), call = user)
  theta <- pgp_at(object, s, criterion, call = user)$theta
  if (scale == "unit") theta else theta / object$scaling$x_range^2
}

#' Log-likelihood of a penalised Gaussian-process fit
#'
#' The unpenalised Gaussian log-likelihood of the response, on its original
#' scale, at the parameters [pgp()] fitted at grid position `s`. The degrees
#' of freedom count the active correlation parameters (those above 0), the
#' process variance, and the mean and nugget when they are estimated; the
#' penalty's own shrinkage is not accounted for.
#'
#' @inheritParams coef.pgp
#' @return An object of class `"logLik"` with attributes `df` and `nobs`.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' fit <- pgp(x, sin(4 * x[, 1]), lambda = c(0, 0.1), nfolds = 3)
#' logLik(fit)
#' logLik(fit, s = 0)
#' AIC(fit)
#' @export
logLik.pgp <- function(object, s = "chosen", criterion = object$criterion, ...) {
  check_pgp_object(object, call("logLik"))
  user <- call("logLik")
  check_dots_empty(..., call = user)
  at <- pgp_at(object, s, criterion, call = user)
  n <- NROW(object$y)
  k <- n_outputs(object)
  loglik <- if (k == 1L) at$loglik - n * log(object$scaling$y_scale) else
    k * at$loglik - n * sum(log(object$scaling$y_scale))
  structure(loglik,
            df = pgp_df(object, at$theta), nobs = n, class = "logLik")
}

pgp_df <- function(object, theta = object$theta) {
  st <- object$settings
  sum(theta > 0) + n_outputs(object) * (st$mu + 1L) + identical(object$settings$nugget_choice, "estimate")
}
