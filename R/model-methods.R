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
#' `nobs()` is the number of training runs.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param s,criterion The grid position of the parameters: `"chosen"` (the
#'   fit's own choice), `"lambda_min"` or `"lambda_1se"` (the choice of
#'   `criterion` under that rule) or a penalty value of the grid, as in
#'   [predict.pgp()].
#' @param type `"response"` or `"loo"` (see Details).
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
  check_dots_empty(..., call = call("fitted"))
  unname(stats::predict(object, s = s, criterion = criterion))
}

#' @rdname pgp-fitted
#' @export
residuals.pgp <- function(object, type = c("response", "loo"), s = "chosen",
                          criterion = object$criterion, ...) {
  user <- call("residuals")
  check_dots_empty(..., call = user)
  type <- check_choice(type, c("response", "loo"), call = user)
  pred <- if (type == "response") {
    fitted.pgp(object, s = s, criterion = criterion)
  } else {
    loo_predict(object, s, criterion, call = user)$fit
  }
  object$y - pred
}

#' @rdname pgp-fitted
#' @export
nobs.pgp <- function(object, ...) {
  check_dots_empty(..., call = call("nobs"))
  length(object$y)
}

#' Simulate responses from a penalised Gaussian-process fit
#'
#' Draws from the joint predictive (conditional) distribution of the response
#' at the rows of `newdata`, given the training runs, at the fitted parameters:
#' the multivariate Student-t distribution whose centre and scale matrix are
#' the mean and covariance of `predict(object, newdata, s = s, criterion =
#' criterion, cov = TRUE)` (plus the nugget variance on the diagonal with
#' `noise = TRUE`), on the degrees of freedom of its intervals (see
#' [predict.pgp()]; Gaussian for a fit without calibration). Each draw is a
#' sample path of the emulator, so it shows the correlation between nearby
#' points that independent intervals do not. The randomness follows
#' [stats::simulate()]: `seed` makes the draws reproducible without changing
#' the random-number stream of the session.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param nsim Number of draws, a whole number of at least 1.
#' @param seed `NULL` to continue the session's random-number stream, or a
#'   number for [set.seed()]; the session's stream is restored afterwards.
#' @param newdata Inputs to simulate at, as for [predict.pgp()]; missing: the
#'   training inputs.
#' @param s,criterion The grid position of the parameters, as for
#'   [predict.pgp()].
#' @param noise `FALSE` to draw the response surface; `TRUE` to draw new
#'   observations, adding independent noise with the nugget variance.
#' @param ... Must be empty.
#' @return A data frame with one row per point and columns `sim_1`, ...,
#'   `sim_<nsim>`, with attribute `"seed"`: the random-number state used, as in
#'   [stats::simulate()].
#' @seealso [predict.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' y <- sin(5 * x[, 1])
#' fit <- pgp(x, y, nlambda = 4, nfolds = 3)
#' grid <- cbind(seq(0, 1, length.out = 50), 0.5)
#' paths <- simulate(fit, nsim = 5, seed = 42, newdata = grid)
#' matplot(grid[, 1], paths, type = "l", lty = 1, xlab = "x1", ylab = "draws")
#' identical(paths, simulate(fit, nsim = 5, seed = 42, newdata = grid))
#' @export
simulate.pgp <- function(object, nsim = 1, seed = NULL, newdata, s = "chosen",
                         criterion = object$criterion, noise = FALSE, ...) {
  user <- call("simulate")
  check_dots_empty(..., call = user)
  nsim <- check_whole(nsim, min = 1, call = user)
  check_flag(noise, call = user)
  if (missing(newdata)) newdata <- NULL
  pred <- stats::predict(object, newdata, s = s, criterion = criterion, cov = TRUE)
  if (noise) {
    at <- pgp_at(object, s, criterion, call = user)
    diag(pred$cov) <- diag(pred$cov) +
      object$scaling$y_scale^2 * at$s2 * calibration_scale(object, at$index)^2 * at$g
  }
  df <- if (is.null(object$calibration)) Inf else object$calibration$df
  draws <- predictive_draws(pred$fit, pred$cov, df, nsim, seed)
  out <- as.data.frame(unclass(draws))
  names(out) <- paste0("sim_", seq_len(nsim))
  if (!is.null(names(pred$fit))) row.names(out) <- make.unique(names(pred$fit))
  attr(out, "seed") <- attr(draws, "seed")
  out
}

# nsim draws of the multivariate t distribution (Gaussian for df = Inf) with
# centre `mean` and scale matrix `sigma`, as the columns of a matrix, with the
# seed convention of stats::simulate(): a given seed is used for these draws
# only (the session's stream is restored) and returned with the kind of
# generator; without one, the current state is returned.
predictive_draws <- function(mean, sigma, df, nsim, seed) {
  # Symmetric square root by eigen-decomposition: a predictive covariance is
  # often singular to rounding (points at or near training runs), where a
  # Cholesky factor would fail.
  e <- eigen(sigma, symmetric = TRUE)
  root <- e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  m <- length(mean)
  z <- root %*% matrix(stats::rnorm(m * nsim), m, nsim)
  # One scale per draw: a Gaussian path divided by sqrt(chi-squared / df).
  if (is.finite(df)) z <- sweep(z, 2L, sqrt(stats::rchisq(nsim, df) / df), `/`)
  structure(mean + z, seed = state)
}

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
#' `min` and `1se` positions) are kept as they were: they describe the
#' original runs, as does the calibration factor of the predictive
#' distribution (see [predict.pgp()]). To choose the penalty anew from all the
#' runs, refit with
#' [stats::update()]: `update(fit, x = rbind(x, xnew), y = c(y, ynew))` (or
#' `data =` for a formula fit). The `call` of the result is the `add_runs()`
#' call, so `update()` on it repeats the addition.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param newdata The inputs of the new runs, as for [predict.pgp()]
#'   (columns matched by name where the fit has names).
#' @param y Their responses, one per row of `newdata`.
#' @param ... Must be empty.
#' @return A `"pgp"` object fitted to all runs, with `added_runs`, the number
#'   of runs added since cross-validation.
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
  call <- call("add_runs")
  check_dots_empty(..., call = call)
  xs_new <- scale_inputs(match_newdata(newdata, object, call), object$scaling)
  y <- check_response(y, nrow(xs_new), call = call, per = "row of `newdata`")
  object$x <- rbind(object$x, xs_new)
  object$y <- c(object$y, y)
  sc <- object$scaling
  st <- object$settings
  g_est <- nugget_used(object) == "estimate"
  d <- ncol(object$x)
  # Cold starts plus the old chosen fit, not warm starts along the old path:
  # those keep its zeros, and the new runs may show that a dropped input matters.
  old <- pgp_at(object, "chosen")
  starts <- rbind(default_initialvals(d, g_est), c(old$theta, if (g_est) old$g),
                  deparse.level = 0)
  args <- list(y = (object$y - sc$y_center) / sc$y_scale, x = object$x, d = d,
               mu = st$mu, g = g_est, fixed_g = st$fixed_g, profile = st$profile,
               scad = st$penalty == "scad", initialvals = starts, lambda = object$lambda,
               theta_upper = st$theta_bounds[2], theta_lower = st$theta_bounds[1],
               ncores = 1L)
  kernel <- if (is.null(st$kernel)) "gaussian" else st$kernel
  path <- tryCatch(multi(args, penalty = TRUE, kernel = kernel), error = function(e) {
    abort_fit(paste0("The refit with the added runs failed: ", conditionMessage(e)), call)
  })
  colnames(path$theta) <- colnames(object$path$theta)
  path$nzero <- rowSums(path$theta > 0)
  object$path <- path[names(object$path)]
  object <- set_chosen(object)
  object$added_runs <- sum(object$added_runs, nrow(xs_new))
  object$call <- shorten_call(sys.call(), fun = "add_runs")
  object
}

# The chosen fit's fields, on the original scale of y, from the path.
set_chosen <- function(object) {
  par <- pgp_at(object, "chosen")
  sc <- object$scaling
  object$theta <- par$theta
  object$mu <- sc$y_center + sc$y_scale * par$mu
  object$s2 <- sc$y_scale^2 * par$s2
  object$g <- par$g
  object$loglik <- par$loglik - length(object$y) * log(sc$y_scale)
  object$convergence <- par$convergence
  object$settings$standardised <- list(mu = par$mu, s2 = par$s2)
  object
}
