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
#' @param nsim Number of draws, a whole number between 1 and 1e5; `nsim` times
#'   the number of points may be at most 2.5e7 (200 MB of draws).
#' @param seed `NULL` to continue the session's random-number stream, or a
#'   number for [set.seed()]; the session's stream is restored afterwards.
#' @param newdata Inputs to simulate at, as for [predict.pgp()]; missing: the
#'   training inputs. A row with `NA` in an active input is `NA` in every
#'   draw; values so far outside the training range that their squared
#'   differences overflow (beyond about 1e150 training ranges) are an error.
#' @param s,criterion The grid position of the parameters, as for
#'   [predict.pgp()].
#' @param noise `FALSE` to draw the response surface; `TRUE` to draw new
#'   observations, adding independent noise with the nugget variance. For a
#'   fit whose `nugget = "auto"` found no noise the two are the same: its
#'   surface keeps the nugget's variance (see [predict.pgp()]).
#' @param ... Must be empty.
#' @return A data frame with one row per point (none for a `newdata` of zero
#'   rows) and columns `sim_1`, ..., `sim_<nsim>`, with attribute `"seed"`:
#'   the random-number state used, as in [stats::simulate()].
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
  check_pgp_object(object, call("simulate"))
  user <- call("simulate")
  check_dots_empty(..., call = user)
  refuse_field(object, "simulate()", user)
  nsim <- check_whole(nsim, min = 1, max = max_nsim, call = user)
  check_flag(noise, call = user)
  if (missing(newdata)) newdata <- NULL
  pred <- stats::predict(object, newdata, s = s, criterion = criterion, cov = TRUE)
  check_draws_size(nsim, length(pred$fit), user)
  if (noise) {
    at <- pgp_at(object, s, criterion, call = user)
    diag(pred$cov) <- diag(pred$cov) + nugget_noise(object, at, object$scaling$y_scale^2)
  }
  df <- if (is.null(object$calibration)) Inf else object$calibration$df
  # rows with an NA in an active input are NA in every draw
  known <- !is.na(pred$fit)
  if (!all(is.finite(pred$cov[known, known]))) {
    abort_input(paste0("The covariance of the draws overflows the largest double (the ",
                       "response's scale is ", format(object$scaling$y_scale, digits = 3),
                       "): divide `y` by a power of 10 and refit."), user)
  }
  draws <- predictive_draws(pred$fit[known], pred$cov[known, known, drop = FALSE], df, nsim,
                            seed)
  values <- matrix(NA_real_, length(known), nsim)
  values[known, ] <- draws
  out <- as.data.frame(values)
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
  # No points, no draws: the session's stream is left where it was.
  if (m == 0L) return(structure(matrix(numeric(), 0L, nsim), seed = state))
  # Symmetric square root by eigen-decomposition: a predictive covariance is
  # often singular to rounding (points at or near training runs), where a
  # Cholesky factor would fail.
  e <- eigen(sigma, symmetric = TRUE)
  root <- e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  z <- root %*% matrix(stats::rnorm(m * nsim), m, nsim)
  # One scale per draw: a Gaussian path divided by sqrt(chi-squared / df).
  if (is.finite(df)) z <- sweep(z, 2L, sqrt(stats::rchisq(nsim, df) / df), `/`)
  structure(mean + z, seed = state)
}

check_draws_size <- function(nsim, m, call) {
  if (nsim * m > max_draw_values) {
    abort_input(paste0("`nsim` draws at ", m, " points would hold ", format(nsim * m),
                       " values, more than ", format(max_draw_values), "; use at most ",
                       floor(max_draw_values / m), " draws, or fewer points, per call."),
                call)
  }
}
