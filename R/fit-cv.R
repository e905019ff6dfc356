# The fold loop of pgp()'s cross-validation, in R.
#
# Every fold is one task of the future framework, which fits the fold's
# training data along the whole penalty grid with one multi() call: from the
# warm starts (one row per penalty value, from the all-data path), as pgp()
# does, or from the starts in initialvals when warm is NULL, which is exactly
# the fit of the compiled cv(); the task then predicts and scores the fold's
# held-out points at every penalty value. Tasks are deterministic and collected
# in a fixed order, so the result is the same under every future::plan() and
# worker count.

# ys, xs: the standardised data; foldid: n x nrepeats integer matrix; margs: the
# argument list of multi() for all the data (its y, x and initialvals are
# replaced per task); warm: NULL or the L-row matrix of per-lambda starts.
# Returns the L x K x 4 array of per-fold values (K = folds x repeats) on the
# standardised scale, the held-out size of every fold, foldid, the
# standardised held-out residuals (n x L x repeats) that calibrate the
# predictive distribution, and the held-out predictions behind them (their
# means and standard errors, arrays of the same layout).
cv_loop <- function(ys, xs, foldid, margs, warm = NULL) {
  nfolds <- max(foldid)
  folds <- expand.grid(fold = seq_len(nfolds), rep = seq_len(ncol(foldid)))
  margs$ncores <- 1L
  # every task puts its own training data (and builds their design) in place
  # of all the data: ys and xs travel once
  margs[c("y", "x", "design")] <- list(NULL)
  # The task function lives in the namespace and gets its data as arguments, so
  # the future framework need not search a closure for globals. A free worker
  # takes the next fold, which balances the load when the path of all the data
  # runs beside the folds.
  per_fold <- run_tasks(seq_len(nrow(folds)), cv_fold_task, NROW(ys), margs$control,
                        folds = folds,
                        foldid = foldid, ys = ys, xs = xs, margs = margs, warm = warm,
                        progress = progressr::progressor(steps = nrow(folds)))
  L <- length(margs$lambda)
  values <- array(NA_real_, c(L, nrow(folds), 4L), list(NULL, NULL, criteria))
  resid <- array(NA_real_, c(NROW(ys), L, ncol(foldid)))
  pred_mean <- resid
  pred_se <- resid
  for (k in seq_len(nrow(folds))) {
    values[, k, ] <- per_fold[[k]]$values
    test <- foldid[, folds$rep[k]] == folds$fold[k]
    resid[test, , folds$rep[k]] <- per_fold[[k]]$resid
    pred_mean[test, , folds$rep[k]] <- per_fold[[k]]$mean
    pred_se[test, , folds$rep[k]] <- per_fold[[k]]$se
  }
  out <- list(values = values, fold_size = as.vector(apply(foldid, 2L, tabulate, nbins = nfolds)),
              foldid = foldid, residuals = resid,
              predictions = list(mean = pred_mean, se = pred_se))
  # a field's folds sum each output's squared standardised residuals too
  if (!is.null(margs$field)) out$output_sums <- Reduce(`+`, lapply(per_fold, `[[`, "output_sums"))
  out
}

# One fold: its path along the grid, then its held-out values (L x 4), and
# its held-out predictions (means, standard errors) and standardised
# residuals (held-out points x L).
cv_fold_task <- function(k, folds, foldid, ys, xs, margs, warm, progress) {
  test <- foldid[, folds$rep[k]] == folds$fold[k]
  a <- margs
  a$y <- run_rows(ys, !test)
  a$x <- xs[!test, , drop = FALSE]
  fit <- tryCatch(fold_path(a, warm), tavrin_error_fit = function(e) {
    abort_fit(paste0("The cross-validation fit of ", fold_label(folds[k, ]), " failed: ",
                     conditionMessage(e)), call("pgp"))
  })
  out <- if (!is.null(margs$field)) evaluate_field_fold(ys, xs, test, fit, folds[k, ], margs) else
    evaluate_fold(ys, xs, test, fit, folds[k, ], margs$lambda, margs$kernel, margs$approx)
  progress()
  out
}

# The fold's path along the grid: from its starts, or from the warm starts.
# Without the exact-zero test: a fold's fit is only scored on its held-out
# points, and a theta_k the test would zero changes no correlation by more
# than 0.1%. The test is a large share of the folds' evaluations; without
# it the fits of all the data zeroed the same inputs, the default fits were
# faster, and the penalty chosen moved only on near-ties of the curve
# (bench/evidence.md, "No exact-zero test in the folds"). From warm starts
# (pgp()'s folds) with the looser stopping rule of fold_stopping (see
# core-optim-step.R); from cold starts as the compiled cv() fits.
fold_path <- function(a, warm) {
  multi_fit(a, penalty = TRUE, warm = warm, exact_zeros = FALSE,
            stopping = if (!is.null(warm)) fold_stopping)
}

# What a user can do when a nugget at or near 0 left a matrix singular.
small_nugget_hint <- function(g) {
  if (!(g < 1e-10)) return("")
  paste0(" With a nugget of ", format(g), " the correlation matrix is singular to rounding ",
         "wherever the correlation is long-ranged or runs lie close together: set a positive ",
         "`fixed_g` (such as the default 1e-6).")
}

fold_label <- function(f) {
  paste0("fold ", f$fold, if (!is.null(f$rep) && f$rep > 1L) paste0(" (repeat ", f$rep, ")"))
}

# Held-out values of one fold for every penalty value: the squared-error sum
# (summed point by point), and the score, Mahalanobis distance and decorrelated
# error of the held-out prediction; the predictions' means and plug-in standard
# errors, and the held-out residuals standardised by these.
evaluate_fold <- function(ys, xs, test, fit, f, lambda, kernel, approx = NULL) {
  y_train <- ys[!test]
  x_train <- xs[!test, , drop = FALSE]
  y_test <- ys[test]
  x_test <- xs[test, , drop = FALSE]
  out <- matrix(NA_real_, length(lambda), 4L)
  resid <- matrix(NA_real_, sum(test), length(lambda))
  pred_mean <- resid
  pred_se <- resid
  for (j in seq_along(lambda)) {
    out[j, ] <- tryCatch({
      pred <- predict_heldout(y_train, x_train, x_test, fit$s2[j], fit$theta[j, ], fit$mu[j],
                              fit$g[j], kernel, approx)
      err <- y_test - pred$mup
      sq <- 0
      for (e in err) sq <- sq + e * e
      resid[, j] <- standardised_residuals(y_test, pred)
      pred_mean[, j] <- pred$mup
      pred_se[, j] <- heldout_se(pred)
      heldout_criteria(err, pred, fit$s2[j], sq)
    }, tavrin_error_fit = function(e) {
      abort_fit(paste0("The cross-validation prediction of ", fold_label(f),
                       " failed at lambda = ", format(lambda[j]), ": ",
                       conditionMessage(e), small_nugget_hint(fit$g[j])), call("pgp"))
    })
  }
  list(values = out, resid = resid, mean = pred_mean, se = pred_se)
}

# The fold loop's result on a subset `cv` of the runs, its held-out residuals
# and predictions widened to all the runs (NA outside the subset) and its
# foldid back to the folds of all of them.
all_runs <- function(folds, cv, foldid) {
  n <- nrow(foldid)
  if (length(cv) == n) return(folds)
  folds$foldid <- foldid
  widen <- function(a) {
    out <- array(NA_real_, c(n, dim(a)[-1L]))
    out[cv, , ] <- a
    out
  }
  folds$residuals <- widen(folds$residuals)
  folds$predictions <- lapply(folds$predictions, widen)
  folds
}

# The held-out prediction of a fold: by krige(), or under the nearest-neighbour
# approximation by krige_vecchia(), whose points are predicted one by one.
predict_heldout <- function(y, x, xx, s2, theta, mu, g, kernel, approx) {
  if (!uses_neighbours(approx, length(y))) {
    return(krige(y, x, xx, s2, theta, mu, g, kernel))
  }
  krige_vecchia(y, x, xx, s2, theta, mu, g, kernel, prediction_neighbours(approx$m))
}

# The squared-error sum sq, score, decorrelated error and Mahalanobis distance
# of held-out errors err. Predictions made one by one have only variances; the
# criteria then treat the points as independent.
heldout_criteria <- function(err, pred, s2, sq) {
  if (is.null(pred$var)) {
    sc <- gaussian_score(err, pred$Sigmap, md = TRUE)
    return(c(sq, sc$score, decorrelated_error(err, pred$R), sc$md))
  }
  md <- sum(err^2 / pred$var)
  c(sq, -sum(log(pred$var)) - md, md * s2, md)
}

# The cross-validation stage of pgp(): the all-data path along the grid and
# its cross-validation, by the engine the request names.
cross_validate <- function(request, data, model, grid) {
  args <- path_args(model, grid, data)
  engine <- switch(request$cv_engine, r = path_and_cv_loop, compiled = path_and_cv_compiled)
  cv <- engine(request, data, args, grid)
  path <- if (is.null(request$field)) cv$path else field_path(cv$path, data$y, data$x, args)
  new_pgp_cv(args, path, cv$curves, cv$curves$index[request$rule, request$criterion],
             cv$foldid, cv$calibration, cv$predictions)
}

#   args           the fitting core's arguments of the path (path_args())
#   path           the all-data fit at every grid value (new_pgp_path(); a
#                  field's with every output's mean and variance, field_path())
#   curves         the curves on the original scale of y, and the positions
#                  each criterion selects under each rule (cv_curves())
#   index          the position chosen, for the request's criterion and rule
#   foldid         the folds (one column per repeat)
#   calibration    the calibration of the predictive distribution
#   predictions    the held-out predictions (standardised scale; NULL from the
#                  compiled engine)
new_pgp_cv <- function(args, path, curves, index, foldid, calibration, predictions) {
  list(args = args, path = path, curves = curves, index = index, foldid = foldid,
       calibration = calibration, predictions = predictions)
}

# The model's arguments along the grid. The folds of a field with a shared
# variance score every output, not only the factor its likelihood sees.
path_args <- function(model, grid, data) {
  args <- model$args
  args$lambda <- grid$lambda
  if (!is.null(args$field) && args$field$shared) args$field$outputs_data <- data$y
  args
}

# The path and its cross-validation by the fold loop. With the
# automatic grid every fold starts at its first value, 0, from the
# maximum-likelihood fit the grid was built from (warm starts), so the path,
# from its cold starts, is one more task of the future framework beside the
# fold tasks. With a user grid the path is found first, and the folds start
# from it.
path_and_cv_loop <- function(request, data, args, grid) {
  ys <- data$response
  xs <- data$x
  cv <- if (is.null(request$cv_runs)) seq_len(NROW(ys)) else request$cv_runs
  folds_of <- function(warm) {
    f <- cv_loop(run_rows(ys, cv), xs[cv, , drop = FALSE], request$foldid[cv, , drop = FALSE],
                 args, warm)
    all_runs(f, cv, request$foldid)
  }
  if (is.null(grid$ml)) {
    path <- fit_path(args, grid$initialvals, solved = grid$solved)
    folds <- folds_of(warm_points(path$theta, path$g, args$g))
  } else {
    path_task <- start_task(NROW(ys), args$control, fit_path, for_task(args), grid$initialvals,
                            solved = grid$solved)
    on.exit(path_task(discard = TRUE), add = TRUE)
    warm <- warm_points(grid$ml$theta, grid$ml$g, args$g)
    folds <- folds_of(warm[rep(1L, length(args$lambda)), , drop = FALSE])
    path <- path_task()
  }
  exact <- is.null(args$approx)
  # one output: a field's held-out errors are pooled over its outputs
  rescale <- if (exact && NCOL(ys) == 1L) {
    loo_rescale(ys, xs, path, folds$predictions$se, args$mu, args$kernel, request$sites)
  }
  least <- if (is.null(rescale)) 1 else calibration_weight(max(request$sites))
  list(path = path, curves = cv_curves(folds$values, folds$fold_size, data$y_scale, request$loo),
       foldid = folds$foldid,
       calibration = field_calibration(calibration_from_cv(folds$residuals, NROW(ys) - request$mu,
                                                           by_coverage = !exact,
                                                           rescale = rescale, floor = least),
                                       folds$output_sums, length(request$foldid)),
       predictions = folds$predictions)
}

# The all-data fit along the penalty grid, and access to one position of it.

# The all-data fit along the whole grid, from the cold starts `initialvals`,
# or from the solutions `solved` at its first value (see solved_grid()). A
# failure says `what` failed, in the user's call `user`.
fit_path <- function(args, initialvals, what = "The fit to all the data",
                     user = call("pgp"), solved = NULL) {
  args$initialvals <- initialvals
  fit <- tryCatch(
    multi_fit(args, penalty = TRUE, solved = solved),
    tavrin_error_fit = function(e) abort_fit(paste0(what, " failed: ", conditionMessage(e)), user)
  )
  new_pgp_path(fit, colnames(args$x), args$lambda)
}

# The path part of a "pgp" object, on the standardised scale of y: the grid
# `lambda`, the fit at every grid value (theta named by input, one row per
# value; s2, mu, g, loglik, objective, convergence) and the number of active
# inputs.
new_pgp_path <- function(fit, inputs, lambda) {
  theta <- fit$theta
  colnames(theta) <- inputs
  structure(list(lambda = lambda, theta = theta, s2 = fit$s2, mu = fit$mu, g = fit$g,
                 loglik = fit$loglik, objective = fit$objective,
                 convergence = fit$convergence, nzero = as.integer(rowSums(theta > 0))),
            class = "pgp_path")
}

# Grid position of `s` for a "pgp" object: "chosen" (the fit's own choice),
# "lambda_min" or "lambda_1se" (the choice of `criterion` under that rule), or a
# penalty value of the grid.
path_index <- function(object, s = "chosen", criterion = object$criterion,
                       call = user_call(sys.call(-1))) {
  criterion <- check_choice(criterion, criteria, call = call)
  if (is.character(s) && length(s) == 1L && !is.na(s)) {
    if (s == "chosen") {
      if (criterion == object$criterion) return(object$index_opt)
      s <- paste0("lambda_", object$rule)
    }
    rule <- switch(s, lambda_min = "min", lambda_1se = "1se", NULL)
    if (!is.null(rule)) {
      i <- object$index[rule, criterion]
      if (is.na(i)) {
        abort_input(paste0("`criterion` \"", criterion, "\" was not computed for this ",
                           "fit."), call)
      }
      return(unname(i))
    }
  }
  if (is.numeric(s) && length(s) == 1L && is.finite(s)) {
    hit <- which(abs(object$lambda - s) <= sqrt(.Machine$double.eps) * max(abs(s), 1e-300))
    if (length(hit)) return(hit[1L])
  }
  abort_input(paste0(
    "`s` must be \"chosen\", \"lambda_min\", \"lambda_1se\" or a penalty value of the ",
    "grid, not ", describe_value(s), ". The grid is in `fit$lambda`; ",
    "`print(fit)` shows it with the active inputs."), call)
}

# The fitted parameters at one grid position, on the standardised scale of the
# fit: theta (named), s2, mu, g, loglik, objective, convergence, plus the
# position and its penalty value.
pgp_at <- function(object, s = "chosen", criterion = object$criterion,
                   call = user_call(sys.call(-1))) {
  i <- path_index(object, s, criterion, call = call)
  p <- object$path
  list(index = i, lambda = object$lambda[i], theta = p$theta[i, ], s2 = path_row(p$s2, i),
       mu = path_row(p$mu, i), g = p$g[i], loglik = p$loglik[i], objective = p$objective[i],
       convergence = p$convergence[i])
}

# The path of a field with every output's mean and variance at every grid
# value (L x k matrices, standardised scale): the GLS means of the outputs,
# and with a shared variance that variance for each. `args`: the path's.
field_path <- function(path, ys, xs, args) {
  k <- ncol(ys)
  L <- length(path$lambda)
  mu <- matrix(0, L, k)
  for (j in seq_len(L)) {
    if (args$mu) {
      f <- field_krige_factor(ys, xs, path$theta[j, ], path$g[j], args$kernel, TRUE)
      mu[j, ] <- f$mu
    }
  }
  s2 <- path$s2
  if (args$field$shared) {
    # a constant output has no variance to share (its floor, as per output)
    flat <- apply(ys, 2L, function(v) all(v == v[1L]))
    s2 <- matrix(rep(path$s2, k), L, k)
    s2[, flat] <- .Machine$double.xmin
  }
  dimnames(mu) <- dimnames(s2) <- list(NULL, args$field$outputs)
  path$mu <- mu
  path$s2 <- s2
  path
}
