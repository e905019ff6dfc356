# Cross-validation curves on the original scale of y, in the layout of the
# object: cvm and cvsd (L x 4), index (2 x 4), md_matrix.
cv_curves <- function(res, lambda, y_scale, loo) {
  crit <- c("mse", "score", "dpe", "md")
  L <- length(lambda)
  cvm <- matrix(NA_real_, L, 4L, dimnames = list(NULL, crit))
  cvsd <- cvm
  index <- matrix(NA_integer_, 2L, 4L, dimnames = list(c("min", "1se"), crit))
  cvm[, "mse"] <- res$mse * y_scale^2
  index[, "mse"] <- c(res$mse_min, res$mse_1se)
  md_matrix <- NULL
  if (!loo) {
    # Held-out covariances scale with y_scale^2: log det grows by 2 log(y_scale)
    # per held-out point, averaged over folds of possibly unequal size.
    fold_size <- mean(tabulate(res$folds))
    cvm[, "score"] <- res$score - 2 * log(y_scale) * fold_size
    cvm[, "dpe"] <- res$dpe * y_scale^2
    md_matrix <- res$md_matrix
    k <- ncol(md_matrix)
    cvm[, "md"] <- rowMeans(md_matrix)
    cvsd[, "md"] <- apply(md_matrix, 1L, stats::sd) / sqrt(k)
    index[, "score"] <- c(res$score_max, res$score_1se)
    index[, "dpe"] <- c(res$dpe_min, res$dpe_1se)
    index[, "md"] <- c(res$md_min, res$md_1se)
  }
  list(cvm = cvm, cvsd = cvsd, index = index, md_matrix = md_matrix)
}

