# The compiled cv() (one draw of folds from the operating system's random
# source), in the layout of cv_loop(), plus its own means and selections.
cv_compiled <- function(ys, xs, args, nfolds) {
  res <- cv(ys, xs, args$lambda, initialvals = args$initialvals, nfolds = nfolds,
            d = args$d, profile = args$profile, mu = args$mu, g = args$g,
            fixed_g = args$fixed_g, scad = args$scad, theta_upper = args$theta_upper,
            theta_lower = args$theta_lower, ncores = 1L)
  L <- length(args$lambda)
  loo <- nfolds == length(ys)
  values <- array(NA_real_, c(L, nfolds, 4L), list(NULL, NULL, criteria))
  cvm <- matrix(NA_real_, L, 4L, dimnames = list(NULL, criteria))
  index <- matrix(NA_integer_, 2L, 4L, dimnames = list(c("min", "1se"), criteria))
  cvm[, "mse"] <- res$mse
  index[, "mse"] <- c(res$mse_min, res$mse_1se)
  if (!loo) {
    values[, , "md"] <- res$md_matrix
    cvm[, c("score", "dpe", "md")] <- cbind(res$score, res$dpe, fold_means(res$md_matrix))
    index[, c("score", "dpe", "md")] <- c(res$score_max, res$score_1se, res$dpe_min,
                                          res$dpe_1se, res$md_min, res$md_1se)
  }
  list(values = values, fold_size = tabulate(res$folds, nfolds), cvm = cvm,
       index = index, foldid = matrix(res$folds))
}

