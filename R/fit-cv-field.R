# The held-out criteria of an output field: each output's criterion as for
# one output (with its own variance, or the shared one), averaged over the
# outputs, so that the curves read on the scale of one standardised output
# whatever their number; every output counts alike, whatever its units. The
# choice of the penalty is the same for the sum.

# One fold's values at every penalty value (L x 4), each held-out point's
# standardised residual pooled over the outputs (the root mean square over
# them) and, per output, the sum of its squared standardised residuals over
# the fold (L x k), from which the calibration factors come.
evaluate_field_fold <- function(ys, xs, test, fit, f, margs) {
  lambda <- margs$lambda
  x_train <- xs[!test, , drop = FALSE]
  x_test <- xs[test, , drop = FALSE]
  # the outputs themselves, also when the fit sees them through their basis
  outputs <- if (is.null(margs$field$outputs_data)) ys else margs$field$outputs_data
  out <- matrix(NA_real_, length(lambda), 4L)
  resid <- matrix(NA_real_, sum(test), length(lambda))
  sums <- matrix(NA_real_, length(lambda), ncol(outputs))
  for (j in seq_along(lambda)) {
    crit <- tryCatch({
      factor <- field_krige_factor(outputs[!test, , drop = FALSE], x_train, fit$theta[j, ],
                                   fit$g[j], margs$kernel, margs$mu)
      pred <- field_krige_at(factor, x_test)
      field_criteria(outputs[test, , drop = FALSE] - pred$mean, pred$R, fit$s2[j, ],
                     margs$field)
    }, tavrin_error_fit = function(e) {
      abort_fit(paste0("The cross-validation prediction of ", fold_label(f),
                       " failed at lambda = ", format(lambda[j]), ": ",
                       conditionMessage(e)), call("pgp"))
    })
    out[j, ] <- crit$values
    resid[, j] <- crit$resid
    sums[j, ] <- crit$sums
  }
  list(values = out, resid = resid, mean = resid * NA, se = resid * NA, output_sums = sums)
}

# The calibration factors of a field's outputs at grid position `index`.
output_calibration <- function(object, index) {
  scale <- object$calibration$output_scale
  if (is.null(scale)) calibration_scale(object, index) else scale[index, ]
}

# mse, score, dpe and md of the outputs' held-out errors E (m x k) with
# predictive correlation R and variances s2 (one per output, or one shared),
# averaged over the k outputs; the pooled standardised residual of each point,
# and each output's sum of squared standardised residuals.
field_criteria <- function(E, R, s2, field) {
  k <- field$k
  C <- chol_jitter(R)
  D <- backsolve(C, E, transpose = TRUE)
  quad <- colSums(D^2)
  md <- sum(quad / s2) / k
  score <- -(nrow(E) * field_mean_log(s2, k, field$shared) + 2 * sum(log(diag(C)))) - md
  values <- c(sum(E^2) / k, score, sum(quad) / k, md)
  scaled <- E^2 / rep(rep_len(s2, ncol(E)), each = nrow(E)) /
    pmax(diag(R), .Machine$double.xmin)
  list(values = values, resid = sqrt(rowSums(scaled) / k), sums = colSums(scaled))
}
