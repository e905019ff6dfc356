# The predictive distribution of a pgp() fit.
#
# At a new input x the response is predicted by the kriging mean m(x) with
# a Student-t distribution on df = n - 1 degrees of freedom and scale
#   sd(x) = c * se(x),  se(x)^2 = s2 (1 - r' R^-1 r)  (+ s2 g for a new observation),
# so the interval is m(x) +- qt((1 + level) / 2, n - 1) * sd(x). The plug-in
# se(x) treats theta, the nugget and the penalty as known; fitted by maximum
# likelihood (and shrunk by the penalty) the correlation is typically too
# long-ranged and se(x) too small between the design points, where the closed-
# form leave-one-out residuals do not see it. The factor c is therefore
# measured on held-out predictions, for every penalty value of the grid: the
# cross-validation folds predict their held-out points at every value anyway,
# and c_j^2 is the mean of their squared errors over se_i * loo_i (see
# loo_rescale()) over all folds and repeats and over the values from the
# first (0) up to j, se_i the fold's standard error and loo_i the all-data
# fit's leave-one-out one, both including the nugget since held-out responses
# carry the noise; beyond calibration_sites design sites loo_i's share fades
# (calibration_weight()). The values up to j, not j alone: a penalty is chosen
# because its held-out errors came out small, so at the chosen value alone
# they understate the errors of new predictions (bench/evidence.md,
# "Calibrated intervals"). c > 1 widens, c < 1 narrows the plug-in intervals.
# The compiled cross-validation returns no predictions, so with it the folds
# are refitted once more at the chosen penalty (calibrate_predictive()). Up
# to calibration_sites design sites the factor is kept at 1 or above: it
# widens the plug-in intervals, never narrows them. A root mean square below 1
# rests on a few dozen held-out residuals in small designs, and where it
# narrowed the intervals they covered far less than their level; in larger
# designs such a factor fit the errors at new points, and the floor fades
# with calibration_weight()
# (bench/evidence.md, "Calibrated intervals").

# The calibration from the fold loop's standardised held-out residuals (an
# n x L x repeats array): one factor per penalty value, pooling the values up
# to it. With `rescale` (an array of the same layout), the residuals are
# multiplied by it before they are pooled; the fit keeps them as they were.
# `floor`: the least factor of calibration_from_residuals().
calibration_from_cv <- function(resid, df, by_coverage = FALSE, rescale = NULL,
                                floor = 1) {
  of <- if (by_coverage) coverage_scale else function(r, df) {
    calibration_from_residuals(r, df, floor)$scale
  }
  pooled <- if (is.null(rescale)) resid else resid * rescale
  scale <- vapply(seq_len(dim(resid)[2L]), function(j) of(pooled[, seq_len(j), ], df),
                  numeric(1))
  list(scale = scale, df = df, residuals = resid)
}

# The held-out residuals standardised by a weighted geometric mean of the
# fold's standard error and the all-data fit's closed-form leave-one-out one
# at the same run and grid value, se^(1 - w/2) loo^(w/2) with w =
# calibration_weight(): the factor rescaling the fold-standardised residuals
# to it (n x L x repeats, like them). A fold's standard error belongs to a fit
# of fewer runs, whose ranges can be shorter than those only the full design
# supports; the all-data fit's own leave-one-out error would be smaller than
# the fold's. In small designs, held-out errors against the first alone left
# intervals far too narrow on some designs, against the second alone far too
# wide on most; halfway, on the log scale, served both. In designs of a few
# hundred sites the folds' own standard errors fit new points' errors, and
# the smaller leave-one-out ones only widened the intervals
# (bench/evidence.md, "Calibrated intervals").
# Replicated runs are left out with their site, as the folds hold them out.
loo_rescale <- function(ys, xs, path, fold_se, mu, kernel, sites = seq_along(ys)) {
  w <- calibration_weight(max(sites))
  loo_se <- vapply(seq_along(path$lambda), function(j) {
    v <- tryCatch(loo_site_var(ys, xs, path$theta[j, ], path$g[j], path$s2[j], sites, mu,
                               kernel), tavrin_error = function(e) NA_real_)
    sqrt(rep_len(v, length(ys)))
  }, numeric(length(ys)))
  ratio <- fold_se / as.vector(loo_se)
  # sqrt() at full weight: x^0.5 can differ from it in the last bit
  out <- if (w == 1) sqrt(ratio) else ratio^(w / 2)
  out[!is.finite(out)] <- 1
  out
}

# The weight of the small-design safeguards (the leave-one-out share of
# loo_rescale() and the floor of the factor) in a design of m sites: 1 up to
# calibration_sites, fading as (calibration_sites / m)^2 beyond it.
calibration_weight <- function(m) min(1, (calibration_sites / m)^2)

# The factor that makes nominal 95% intervals cover 95% of the held-out
# residuals, for approximate fits. Their neighbour predictions have
# heavy-tailed standardised residuals: many runs predicted far better than
# their standard errors say and a few far worse, so their root mean square
# narrowed the intervals well below the nominal coverage.
coverage_scale <- function(resid, df) {
  r <- abs(resid[is.finite(resid)])
  if (!length(r)) return(1)
  scale <- stats::quantile(r, 0.95, names = FALSE) / stats::qt(0.975, df)
  if (is.finite(scale) && scale > 0) scale else 1
}

# Folds for the calibration: the first fold draw of the cross-validation,
# merged into at most calibration_folds groups (leave-one-out would cost n fits).
calibration_folds <- 10L

# ys, xs: the standardised data; margs: multi()'s argument list (g and fixed_g
# as chosen); theta, g: the all-data fit on the standardised scale; lambda: the
# chosen penalty; foldid: an integer vector of fold labels. Returns list(scale,
# df, residuals); scale = 1 when no fold could be refitted.
calibrate_predictive <- function(ys, xs, margs, theta, g, lambda, foldid) {
  n <- length(ys)
  foldid <- (as.integer(foldid) - 1L) %% calibration_folds + 1L
  df <- if (isTRUE(margs$mu)) n - 1L else n
  resid <- rep(NA_real_, n)
  start <- if (margs$g) c(theta, g) else theta
  for (k in unique(foldid)) {
    test <- foldid == k
    if (all(test)) next
    resid[test] <- tryCatch(
      heldout_residuals(ys, xs, test, margs, start, lambda),
      tavrin_error_fit = function(e) NA_real_
    )
  }
  calibration_from_residuals(resid, df)
}

# The calibration from standardised held-out residuals (NA where a point was
# not predicted): scale = their root mean square, at least `floor`.
# A cross-validation loop that predicts every point can pass its own residuals
# here instead of the refits above.
calibration_from_residuals <- function(resid, df, floor = 1) {
  ok <- is.finite(resid)
  scale <- if (any(ok)) sqrt(mean(resid[ok]^2)) else 1
  if (!is.finite(scale)) scale <- 1
  if (scale < floor) scale <- floor
  list(scale = scale, df = df, residuals = resid)
}

# Standardised residuals of held-out responses y from a kriging() prediction.
standardised_residuals <- function(y, pred) (y - pred$mup) / heldout_se(pred)

# The plug-in standard errors of a kriging() prediction of held-out responses,
# noise included, kept above 0.
heldout_se <- function(pred) {
  v <- if (is.null(pred$var)) diag(pred$Sigmap) else pred$var
  sqrt(pmax(v, .Machine$double.xmin))
}

# Standardised residuals (y - m) / se of the held-out points `test` from a fit
# of the other points at penalty lambda, started at `start`.
heldout_residuals <- function(ys, xs, test, margs, start, lambda) {
  a <- margs
  a$y <- ys[!test]
  a$x <- xs[!test, , drop = FALSE]
  a$initialvals <- matrix(start, nrow = 1L)
  a$lambda <- lambda
  a$ncores <- 1L
  fit <- multi_fit(a, penalty = lambda > 0)
  pred <- predict_heldout(a$y, a$x, xs[test, , drop = FALSE], fit$s2[1L], fit$theta[1L, ],
                          fit$mu[1L], fit$g[1L], a$kernel, a$approx)
  standardised_residuals(ys[test], pred)
}

# Multiplier of the predictive standard error for a central interval of the
# given level: the Student-t quantile on the fit's degrees of freedom. The
# calibration factor is in the standard error itself (see calibration_scale()).
predictive_quantile <- function(object, level) {
  cal <- object$calibration
  if (is.null(cal)) return(stats::qnorm((1 + level) / 2))
  stats::qt((1 + level) / 2, cal$df)
}

# The calibration factor c of the predictive standard errors at grid position
# `index` (1 for a fit without one). A single factor, measured at the chosen
# penalty by the refits, serves every position.
calibration_scale <- function(object, index = object$index_opt) {
  cal <- object$calibration
  if (is.null(cal)) return(1)
  if (length(cal$scale) == 1L) cal$scale else cal$scale[[index]]
}

# The calibration of a field: the factor of every grid value pooled over the
# outputs (calibration_from_cv()), and one factor per output and grid value
# (`output_scale`, L x k), from the sums of each output's squared standardised
# held-out residuals over the `count` held-out predictions of each, pooled over
# the grid values up to each as for one output. Predictions use the latter:
# on the benchmark fields they covered the outputs more evenly than one factor
# for all (bench/fields-results.md).
field_calibration <- function(cal, sums, count) {
  if (is.null(sums)) return(cal)
  L <- nrow(sums)
  scale <- sqrt(apply(sums, 2L, cumsum) / (count * seq_len(L)))
  dim(scale) <- dim(sums)
  # as for one output, the factors widen the plug-in intervals but never narrow them
  scale[!is.finite(scale) | scale < 1] <- 1
  cal$output_scale <- scale
  cal
}
