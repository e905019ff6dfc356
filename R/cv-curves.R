# Curves on the original scale of y, from per-fold values on the standardised
# scale: sums of squares grow with y_scale^2, the score falls by
# 2 log(y_scale) per held-out point, and md is scale-free. Positions are
# selected on the standardised scale, where the compiled cv() selects too.
cv_curves <- function(cvres, y_scale, loo) {
  index <- if (is.null(cvres$index)) cv_select(cvres$values, loo)$index else cvres$index
  shift <- 2 * log(y_scale) * cvres$fold_size
  values <- cvres$values
  L <- dim(values)[1L]
  rescale <- function(v, shift) {
    v <- matrix(v, L, 4L, dimnames = list(NULL, criteria))
    v[, c("mse", "dpe")] <- v[, c("mse", "dpe")] * y_scale^2
    v[, "score"] <- v[, "score"] - shift
    v
  }
  for (k in seq_len(dim(values)[2L])) values[, k, ] <- rescale(values[, k, ], shift[k])
  sel <- cv_select(values, loo)
  cvm <- if (is.null(cvres$cvm)) sel$cvm else rescale(cvres$cvm, mean(shift))
  list(cvm = cvm, cvsd = sel$cvsd, index = index, values = values)
}
