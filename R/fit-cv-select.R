# Aggregation of per-fold cross-validation values and the two selection rules.
# The same arithmetic as the compiled cv(): plain double sums taken fold by fold
# in fold order, so that given the same per-fold values both give bit-identical
# means and identical positions.

# The cross-validation criteria, in the order of every table and array.
criteria <- c("mse", "score", "dpe", "md")

# Row means of an L x K matrix, summed column by column.
fold_means <- function(values) {
  total <- numeric(nrow(values))
  for (f in seq_len(ncol(values))) total <- total + values[, f]
  total / ncol(values)
}

# Standard error of each row mean: the standard deviation over the K folds
# divided by sqrt(K). The deviation divides by K - 1, except for leave-one-out,
# where every fold is one observation and the divisor is K. With K = 1 this is
# NaN, which makes the one-standard-error rule fall back to the best position.
fold_se <- function(values, means, loo) {
  k <- ncol(values)
  ss <- numeric(nrow(values))
  for (f in seq_len(k)) ss <- ss + (values[, f] - means)^2
  sqrt(ss / if (loo) k else k - 1) / sqrt(k)
}

# The first best mean; NaN never wins, except at position 1, where no later
# comparison can beat it.
best_index <- function(means, larger = FALSE) {
  if (is.na(means[1L])) return(1L)
  which.min(if (larger) -means else means)
}

# The highest position whose mean lies within one standard error of the best
# (the threshold itself included); the best position when none qualifies or the
# threshold is NaN.
one_se_index <- function(means, best, se, larger = FALSE) {
  threshold <- if (larger) means[best] - se else means[best] + se
  ok <- if (larger) means >= threshold else means <= threshold
  ok <- which(ok)
  if (length(ok)) max(ok) else best
}

# Means, standard errors and the min and 1se positions of every criterion from
# an L x K x C array of per-fold values (C criteria named by the third
# dimension; larger is better for "score" only).
cv_select <- function(values, loo) {
  crit <- dimnames(values)[[3L]]
  L <- dim(values)[1L]
  cvm <- matrix(NA_real_, L, length(crit), dimnames = list(NULL, crit))
  cvsd <- cvm
  index <- matrix(NA_integer_, 2L, length(crit), dimnames = list(c("min", "1se"), crit))
  for (cr in crit) {
    v <- matrix(values[, , cr], L)
    larger <- cr == "score"
    cvm[, cr] <- fold_means(v)
    cvsd[, cr] <- fold_se(v, cvm[, cr], loo)
    best <- best_index(cvm[, cr], larger)
    index[, cr] <- c(best, one_se_index(cvm[, cr], best, cvsd[best, cr], larger))
  }
  list(cvm = cvm, cvsd = cvsd, index = index)
}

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
