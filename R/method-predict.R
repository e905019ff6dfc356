#' Predictions from a penalised Gaussian-process fit
#'
#' @description
#' Kriging predictions (see [kriging()]) from the model that [pgp()] fitted at
#' a position of its penalty grid, on the original scale of the response, with
#' standard errors, intervals or the joint covariance on request. The standard
#' errors carry a calibration factor measured on the fit's held-out
#' predictions, and intervals use Student-t quantiles.
#'
#' **What should I set?**
#' * `se.fit = TRUE` for standard errors. `interval = "confidence"` for
#'   intervals of the noise-free response surface (the simulator's output),
#'   `"prediction"` for a new noisy observation. When `nugget = "auto"` kept
#'   the fixed nugget (a deterministic response), the nugget's variance is
#'   part of both (see Intervals), so they are the same.
#' * `s`: keep `"chosen"`, the fit's own penalty; `"lambda_min"` or a value
#'   of `fit$lambda` predicts from another position of the stored path,
#'   without a refit.
#' * `cov = TRUE` for the joint covariance (for the variance of an average
#'   over points, say); [simulate.pgp()] draws sample paths from it.
#' * Nothing for the calibration of the standard errors: [pgp()] measured
#'   it (see Calibration). The measurements behind it are in
#'   `bench/evidence.md` of the source repository.
#'
#' @details
#' **Intervals.** `interval = "confidence"` gives intervals for the
#' noise-free response surface, `fit -/+ q * se.fit`; `"prediction"` for a new
#' observation, which adds the noise variance `s2 * g` of the nugget:
#' `fit -/+ q * sqrt(se.fit^2 + c^2 s2 * g)`. `q` is the `(1 + level) / 2`
#' quantile of Student's t distribution on n - 1 degrees of freedom, and
#' `se.fit` includes the calibration factor c of the grid position `s` (see
#' Calibration). When `nugget = "auto"` found no noise and kept the fixed
#' nugget, the response is deterministic and the nugget only regularises the
#' fit: the kriging mean then misses the response by errors of the nugget's
#' size, so `se.fit` keeps `s2 * g` and both intervals are
#' `fit -/+ q * se.fit`. This matters once the design is dense enough that the
#' plug-in variance falls to the nugget's order, where intervals without it
#' cover far fewer new points than their level says.
#'
#' **Calibration.** The predictive distribution at a new input x is a
#' Student-t distribution on n - 1 degrees of freedom (n with `mu = FALSE`)
#' centred at the kriging mean m(x), with scale
#' \deqn{\mathrm{se}(x) = c \, s \sqrt{1 - r(x)' R^{-1} r(x) \; (+\, g)},}{se(x) = c s sqrt(1 - r(x)' R^-1 r(x) (+ g)),}
#' where \eqn{s^2}{s^2} is the fitted process variance, r(x) the correlations
#' with the design points and R their correlation matrix with the nugget g;
#' g is added for a new noisy observation (`interval = "prediction"`, or
#' `noise = TRUE` in [simulate.pgp()]). `se.fit` and `cov` include the
#' factor c.
#'
#' The plug-in standard error (c = 1) treats `theta`, the nugget and the
#' penalty as known. Fitted by maximum likelihood and shrunk by the penalty,
#' the correlation tends to be too long-ranged and these errors too small
#' between the design points, where closed-form leave-one-out residuals
#' cannot see it. So c is measured on held-out predictions: the
#' cross-validation of [pgp()] predicts each fold's held-out points from a
#' fit of the other folds at every grid value, and \eqn{c^2}{c^2} at a grid
#' value is the mean of the squared held-out errors
#' \eqn{(y_i - m_{-k}(x_i))^2 / (\mathrm{se}_{-k}(x_i) \, \mathrm{se}_{-i}(x_i))}{(y_i - m_-k(x_i))^2 / (se_-k(x_i) se_-i(x_i))}
#' over all folds and repeats and over the grid values from the first (0 on
#' the automatic grid) up to it. Here \eqn{\mathrm{se}_{-k}}{se_-k} is the
#' standard error of the fold's own fit and \eqn{\mathrm{se}_{-i}}{se_-i} the
#' closed-form leave-one-out standard error of the all-data fit at that grid
#' value: the fold's fit has fewer runs and can miss ranges that only the full
#' design supports, so its standard errors alone understate the all-data
#' fit's overconfidence, while the all-data leave-one-out errors, from one run
#' fewer, are smaller than a fold's. Beyond 100 design sites (distinct design
#' points) m, the denominator is
#' \eqn{\mathrm{se}_{-k}^{1 - w/2} \, \mathrm{se}_{-i}^{w/2}}{se_-k^(1 - w/2) se_-i^(w/2)}
#' with \eqn{w = (100 / m)^2}{w = (100 / m)^2}: in designs of a few hundred
#' sites the folds' own standard errors matched the errors at new points, and
#' the leave-one-out ones only widened the intervals. Both include the nugget,
#' since held-out responses carry the noise. Approximate fits, whose held-out predictions
#' come from neighbours, use the fold's standard errors alone. The values up to it, not the
#' value alone: a penalty is chosen because its held-out errors came out
#' small, so they alone understate the errors of new predictions. c is kept
#' at 1 or above (beyond 100 sites, at w or above): a factor below 1 rests on a
#' few dozen residuals in small designs and would narrow intervals that are
#' already too narrow between the design points, while in larger designs
#' whose plug-in intervals are too wide it narrows them. Folds keep the replicates of a design point together (see
#' `foldid` in [pgp()]), so held-out points are new to their fold's fit.
#' `object$calibration` holds `scale` (one factor per grid value), `df` and
#' the residuals (an array of observations x grid values x repeats);
#' `print()` shows the factor at the chosen penalty. With
#' `cv_engine = "compiled"`, which returns no predictions, the
#' cross-validation's folds (merged into at most 10 groups) are refitted at
#' the chosen penalty from the all-data fit, and their single factor serves
#' every grid position.
#'
#' @param object A `"pgp"` object.
#' @param newdata Numeric matrix or data frame of inputs on their original
#'   scale (for a fit by formula, a data frame holding the input columns). When
#'   it has column names, columns are matched to the fit's inputs by name
#'   (extra columns are ignored); the inputs of a fit to an unnamed matrix are
#'   called `x1`, `x2`, .... Without column names it must have one column per
#'   input, in the fit's order. A plain vector is one point. Missing: the
#'   training inputs. With zero rows the result is empty, in the shape it has
#'   for m rows (see Value). Logical values count as 0 and 1. An input whose
#'   `theta` is 0 at `s` does not enter the predictions and may be `NA`; an
#'   `NA` in an active input makes that row's results `NA` (as `predict.lm()`
#'   does). Rows more than one training range beyond either end of an active
#'   input's training range get a warning of class
#'   `"tavrin_warning_extrapolation"`: predictions there revert towards the
#'   fitted mean and process variance, which they reach where the correlation
#'   with every run has vanished (also for values whose rescaling overflows).
#' @param s Where on the penalty grid to predict: `"chosen"` (the fit's own
#'   choice; for another `criterion`, that criterion's choice under the fit's
#'   rule), `"lambda_min"` or `"lambda_1se"` (the choice of `criterion` under
#'   that rule), or a penalty value of the grid (`object$lambda`).
#' @param criterion The cross-validation criterion behind `"lambda_min"` and
#'   `"lambda_1se"`: `"mse"`, `"score"`, `"dpe"` or `"md"`; by default the one
#'   that chose the fit's penalty.
#' @param se.fit `TRUE` to return the standard errors of the predicted
#'   (noise-free) response.
#' @param interval `"none"`, `"confidence"` or `"prediction"` (see Intervals).
#' @param level Coverage of the intervals, a number in (0, 1); given without
#'   an `interval`, an error.
#' @param cov `TRUE` to return the full covariance matrix of the predicted
#'   (noise-free) response at the rows of `newdata`; a value of an active
#'   input beyond about 1e150 training ranges is then an error, since the
#'   correlation of two such points cannot be computed.
#' @param ... Must be empty: an unknown argument is an error.
#' @return With `se.fit = FALSE`, `cov = FALSE` and no interval, the numeric
#'   vector of predicted means. With an interval and nothing else, a matrix
#'   with columns `fit`, `lwr` and `upr`. Otherwise a list with `fit` (the
#'   means, or that matrix) and `se.fit` and/or `cov` as requested. For a
#'   `newdata` of zero rows these have length 0 (`cov` is 0 x 0).
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' y <- sin(4 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.05), nfolds = 3)
#' xnew <- matrix(runif(6), ncol = 2, dimnames = list(NULL, c("x1", "x2")))
#' predict(fit, xnew, se.fit = TRUE)
#' predict(fit, xnew, interval = "prediction", level = 0.9)
#' predict(fit, xnew, s = "lambda_min")
#' @export
predict.pgp <- function(object, newdata, s = "chosen", criterion = object$criterion,
                        se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                        level = 0.95, cov = FALSE, ...) {
  check_pgp_object(object, call("predict"))
  user <- call("predict")
  check_dots_empty(..., call = user)
  check_flag(se.fit, call = user)
  check_flag(cov, call = user)
  interval <- check_choice(interval, c("none", "confidence", "prediction"), call = user)
  if (interval != "none") {
    check_level(level, call = user)
  } else if (!missing(level)) {
    abort_input(paste0("`level` applies only with `interval = \"confidence\"` or ",
                       "`\"prediction\"`."), user)
  }
  at <- pgp_at(object, s, criterion, call = user)
  has_new <- !missing(newdata) && !is.null(newdata)
  xs <- if (has_new) newdata_inputs(newdata, object, at, cov, user) else object$x
  if (!is.null(object$settings$field)) {
    return(predict_field(object, at, xs, if (has_new) rownames(newdata), se.fit, interval,
                         level, cov, user))
  }
  known <- stats::complete.cases(xs)
  pred <- with_missing_rows(predict_standardised(object, at, xs[known, , drop = FALSE], cov,
                                                 user, var = se.fit || cov || interval != "none"),
                            known)
  sc <- object$scaling
  fit <- sc$y_center + sc$y_scale * pred$mean
  names(fit) <- if (has_new) rownames(newdata)
  se <- if (!is.null(pred$var)) stats::setNames(sc$y_scale * sqrt(pred$var), names(fit))
  if (interval != "none") {
    noise <- if (interval == "prediction") nugget_noise(object, at) else 0
    half <- predictive_quantile(object, level) * sc$y_scale * sqrt(pred$var + noise)
    fit <- cbind(fit = fit, lwr = fit - half, upr = fit + half)
  }
  if (!se.fit && !cov) return(fit)
  out <- list(fit = fit)
  if (se.fit) out$se.fit <- se
  if (cov) out$cov <- sc$y_scale^2 * pred$cov
  out
}

# Mean and variance (and with cov = TRUE the covariance) of the noise-free
# response at the standardised inputs xs, on the standardised scale of y; with
# `var = FALSE` the mean only, where the exact model computes no variance.
predict_standardised <- function(object, at, xs, cov = FALSE, call = NULL, var = TRUE) {
  sc <- object$scaling
  ys <- standardise_response(object$y, sc)
  s2 <- at$s2 * calibration_scale(object, at$index)^2
  noise <- nugget_noise(object, at)
  m <- nrow(xs)
  if (m == 0L) return(list(mean = numeric(), var = numeric(), cov = matrix(0, 0L, 0L)))
  if (predicts_by_neighbours(object$settings, length(ys))) {
    if (cov) {
      abort_input(paste0("`cov = TRUE` needs the exact model; this fit's predictions come ",
                         "from the nearest-neighbour approximation, one point at a time."),
                  call)
    }
    p <- krige_vecchia(ys, object$x, xs, s2, unname(at$theta), at$mu, at$g,
                       object$settings$kernel,
                       prediction_neighbours(object$settings$control$vecchia_m))
    return(list(mean = p$mup, var = pmax(p$var - noise, 0)))
  }
  weights <- object$kriging_weights
  if (!cov && identical(weights$index, at$index)) {
    return(weighted_prediction(object, weights, at, xs, s2, noise, var))
  }
  factor <- kriging_factor(ys, object$x, unname(at$theta), at$mu, at$g,
                           object$settings$kernel, call)
  if (cov) {
    p <- krige_at(factor, xs, s2)
    sigma <- p$Sigmap
    diag(sigma) <- pmax(diag(sigma) - noise, 0)
    return(list(mean = p$mup, var = diag(sigma), cov = sigma))
  }
  p <- krige_marginal(factor, xs, s2, var)
  list(mean = p$mup, var = if (var) pmax(p$var - noise, 0))
}

# Whether the fit found the response deterministic: nugget = "auto" kept the
# fixed nugget, which then regularises the fit rather than models noise.
deterministic <- function(object) {
  identical(object$settings$nugget, "auto") && identical(object$settings$nugget_choice, "fixed")
}

# The variance of the noise the nugget models at grid position `at`, with the
# calibration, on the standardised scale of y times `scale`: what a new
# observation adds to the response surface. None for a deterministic fit: its
# surface keeps the nugget's variance, since the kriging mean misses the
# response by errors of the nugget's size.
nugget_noise <- function(object, at, scale = 1) {
  if (deterministic(object)) return(0)
  scale * at$s2 * calibration_scale(object, at$index)^2 * at$g
}

# Predictions of an approximate fit of more runs than its exact refinement
# sees, up to its exact-prediction limit: the means by exact kriging, from the
# weights R^-1 (y - mu) of the chosen fit that the fit keeps
# (kept_kriging_weights()), the variances from each point's nearest runs, as
# past the limit. The variances were the n x n triangular solves that cost
# most of such a prediction (bench/evidence.md, "Kriging weights kept by the
# fit").
weighted_prediction <- function(object, weights, at, xs, s2, noise, var) {
  f <- list(x = object$x, theta = unname(at$theta), kernel = object$settings$kernel,
            mu = at$mu, n = nrow(object$x), alpha = weights$alpha)
  mean <- krige_marginal(f, xs, s2, var = FALSE)$mup
  if (!var) return(list(mean = mean))
  sc <- object$scaling
  p <- krige_vecchia((object$y - sc$y_center) / sc$y_scale, object$x, xs, s2, unname(at$theta),
                     at$mu, at$g, object$settings$kernel,
                     prediction_neighbours(object$settings$control$vecchia_m))
  list(mean = mean, var = pmax(p$var - noise, 0))
}

# The folds calibrate neighbour predictions, whose means miss by more than
# exact kriging's: the factor of weighted_prediction() comes from the closed-form
# leave-one-out errors of exact kriging, alpha_i / (R^-1)_ii, at
# weights_calibration_runs runs outside the refinement's (`held`), standardised
# by the standard errors that the neighbours give there (krige_vecchia_loo()),
# as predict() combines them (bench/evidence.md, "Kriging weights kept by the
# fit"). The factor f has those runs last, so that their rows of L^-1, and so
# (R^-1)_ii, come from its trailing block alone.
