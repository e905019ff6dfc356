# The compiled engine of pgp()'s cross-validation: the path of all the data,
# then the compiled cv() (one draw of folds from the operating system's random
# source), in the layout of path_and_cv_loop(). It returns no held-out
# predictions, so the calibration refits the folds at the chosen penalty.
path_and_cv_compiled <- function(request, data, args, grid) {
  ys <- data$response
  xs <- data$x
  path <- fit_path(args, grid$initialvals, solved = grid$solved)
  res <- run_compiled_cv(ys, xs, args, request$nfolds)
  foldid <- matrix(res$folds)
  curves <- compiled_curves(res, tabulate(res$folds, request$nfolds), data$y_scale, request$loo)
  j <- curves$index[request$rule, request$criterion]
  calibration <- calibrate_predictive(ys, xs, args, path$theta[j, ], path$g[j],
                                      args$lambda[j], foldid[, 1L])
  list(path = path, curves = curves, foldid = foldid, calibration = calibration,
       predictions = NULL)
}

# The curves from the compiled cv()'s result: its own means and selections
# (made on the standardised scale), with per-fold values and standard errors
# for md only, the one criterion it returns per fold (mse only for
# leave-one-out).
compiled_curves <- function(res, fold_size, y_scale, loo) {
  L <- length(res$mse)
  values <- array(NA_real_, c(L, length(fold_size), 4L), list(NULL, NULL, criteria))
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
  values <- rescale_fold_values(values, fold_size, y_scale)
  cvm <- rescale_criteria(cvm, y_scale, mean(2 * log(y_scale) * fold_size))
  list(cvm = cvm, cvsd = cv_select(values, loo)$cvsd, index = index, values = values)
}

# The routine behind cv(), for the arguments pgp() has checked.
run_compiled_cv <- function(ys, xs, args, nfolds) {
  with_callback_errors(
    .Call(`_Tavrin_cv`, ys, unname(xs), args$lambda, args$initialvals, -1L,
          as.integer(nfolds), -1L, args$d, args$profile, args$mu, args$g, args$fixed_g,
          args$scad, args$theta_upper, args$theta_lower, FALSE, 1L),
    call("pgp")
  )
}
