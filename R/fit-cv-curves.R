# Cross-validation curves on the original scale of y, from per-fold values on
# the standardised scale: sums of squares grow with y_scale^2, the score falls
# by 2 log(y_scale) per held-out point, and md is scale-free.

# The curves of the fold loop: positions selected on the standardised scale
# (where the compiled cv() selects too), means and standard errors of the
# rescaled per-fold values.
cv_curves <- function(values, fold_size, y_scale, loo) {
  index <- cv_select(values, loo)$index
  values <- rescale_fold_values(values, fold_size, y_scale)
  sel <- cv_select(values, loo)
  list(cvm = sel$cvm, cvsd = sel$cvsd, index = index, values = values)
}

# An L x K x 4 array of per-fold values, each fold shifted by its own size.
rescale_fold_values <- function(values, fold_size, y_scale) {
  shift <- 2 * log(y_scale) * fold_size
  for (k in seq_len(dim(values)[2L])) {
    values[, k, ] <- rescale_criteria(values[, k, ], y_scale, shift[k])
  }
  values
}

# An L x 4 matrix of criteria (per-fold values or their means) on the original
# scale; `shift` is 2 log(y_scale) times the held-out points behind a value.
rescale_criteria <- function(v, y_scale, shift) {
  v <- matrix(v, ncol = 4L, dimnames = list(NULL, criteria))
  v[, c("mse", "dpe")] <- v[, c("mse", "dpe")] * y_scale^2
  v[, "score"] <- v[, "score"] - shift
  v
}
