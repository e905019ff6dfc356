#' Noise standard deviation of a penalised Gaussian-process fit
#'
#' The model of [pgp()] is a Gaussian process with variance `s2` plus
#' independent noise with variance `s2 * g`, `g` being the nugget.
#' `sigma()` is the standard deviation of that noise, `sqrt(s2 * g)` on the
#' scale of `y`, at grid position `s`: how far a repeated run at the same
#' input would scatter. It is not, as for [stats::lm()], the spread of the
#' residuals: the fit (nearly) interpolates its runs, so these are close to
#' 0 whatever the noise. With the small fixed nugget of a deterministic
#' simulator it is a numerical device, close to 0, not a measure of fit; with
#' an estimated nugget it estimates the noise of a noisy simulator. The
#' prediction intervals of [predict.pgp()] (`interval = "prediction"`)
#' multiply it by the calibration factor of the fit.
#'
#' A fit has no deviance or residual degrees of freedom in the sense of
#' [stats::lm()]: nothing plays the part of a saturated model, and the
#' penalty shrinks the correlation parameters instead of counting them.
#' `deviance()` and `df.residual()` are therefore errors of class
#' `tavrin_error_unavailable`; [logLik.pgp()] gives the log-likelihood and its
#' degrees of freedom.
#'
#' @inheritParams coef.pgp
#' @return `sigma()`: a single non-negative number.
#' @seealso [pgp()], [logLik.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 2)
#' y <- sin(5 * x[, 1]) + rnorm(30, sd = 0.1)
#' fit <- pgp(x, y, nlambda = 4, nfolds = 3, nugget = "estimate")
#' sigma(fit)
#' @name sigma.pgp
#' @importFrom stats sigma deviance df.residual
NULL

#' @rdname sigma.pgp
#' @export
sigma.pgp <- function(object, s = "chosen", criterion = object$criterion, ...) {
  check_pgp_object(object, call("sigma"))
  user <- call("sigma")
  check_dots_empty(..., call = user)
  at <- pgp_at(object, s, criterion, call = user)
  object$scaling$y_scale * sqrt(at$s2 * at$g)
}

#' @rdname sigma.pgp
#' @export
deviance.pgp <- function(object, ...) abort_not_defined("deviance")

#' @rdname sigma.pgp
#' @export
df.residual.pgp <- function(object, ...) abort_not_defined("df.residual")

abort_not_defined <- function(fun) {
  tavrin_abort(paste0("`", fun, "()` is not defined for a penalised Gaussian-process ",
                      "fit; use `logLik(fit)`."), "tavrin_error_unavailable",
               as.call(list(as.name(fun))))
}
