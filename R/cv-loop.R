# The fold loop of pgp()'s cross-validation, in R.
#
# Every (fold, start) pair is one task of the future framework: it fits the
# fold's training data along the whole penalty grid from that one start (a
# single-start multi() call, which is the start's own path). The fold's fit at
# each penalty value is then the path with the smallest penalised objective
# there (the first start on ties), and the held-out points are predicted and
# scored in the calling process. With warm starts (one row per penalty value,
# from the all-data path) each fold is one path, so one task. Tasks are
# deterministic and merged in a fixed order, so the result is the same under
# every future::plan() and worker count.

criteria <- c("mse", "score", "dpe", "md")

# ys, xs: the standardised data; foldid: n x nrepeats integer matrix; margs: the
# argument list of multi() for all the data (its y, x and initialvals are
# replaced per task); warm: NULL or the L-row matrix of per-lambda starts.
# Returns the L x K x 4 array of per-fold values (K = folds x repeats) on the
# standardised scale, the held-out size of every fold, and foldid.
cv_loop <- function(ys, xs, foldid, margs, warm = NULL) {
  nfolds <- max(foldid)
  folds <- expand.grid(fold = seq_len(nfolds), rep = seq_len(ncol(foldid)))
  starts <- margs$initialvals
  sets <- if (is.null(warm)) as.list(seq_len(nrow(starts))) else list(seq_len(nrow(starts)))
  tasks <- expand.grid(start = seq_along(sets), fold = seq_len(nrow(folds)))
  progress <- progressr::progressor(steps = nrow(tasks))
  margs$ncores <- 1L
  run <- function(t) {
    f <- folds[tasks$fold[t], ]
    train <- foldid[, f$rep] != f$fold
    a <- margs
    a$y <- ys[train]
    a$x <- xs[train, , drop = FALSE]
    a$initialvals <- starts[sets[[tasks$start[t]]], , drop = FALSE]
    out <- tryCatch(fold_path(a, warm), error = identity)
    progress()
    out
  }
  # One future per task, so that free workers take the next task as they finish.
  fits <- future.apply::future_lapply(seq_len(nrow(tasks)), run, future.seed = TRUE,
                                      future.scheduling = Inf)
  L <- length(margs$lambda)
  values <- array(NA_real_, c(L, nrow(folds), 4L), list(NULL, NULL, criteria))
  for (k in seq_len(nrow(folds))) {
    f <- folds[k, ]
    fit <- best_of_starts(fits[tasks$fold == k], f, margs$lambda)
    test <- foldid[, f$rep] == f$fold
    values[, k, ] <- evaluate_fold(ys, xs, test, fit, f, margs$lambda, margs$kernel)
  }
  list(values = values, fold_size = as.vector(apply(foldid, 2L, tabulate, nbins = nfolds)),
       foldid = foldid)
}

# Starts for the folds' fits at every penalty value, from the all-data path, in
# the layout of the optimiser: theta, then the log-nugget when it is estimated.
warm_starts <- function(path, g_est) {
  unname(cbind(path$theta, if (g_est) log(path$g)))
}

# The fold's path along the grid: from its starts, or from the warm starts.
fold_path <- function(a, warm) {
  if (is.null(warm)) multi(a, penalty = TRUE) else multi(a, penalty = TRUE, warm = warm)
}

# Per penalty value, the parameters of the start whose path reaches the smallest
# objective there. A failed start is skipped; a fold whose every start failed
# stops the fit.
best_of_starts <- function(fits, f, lambda) {
  ok <- Filter(function(x) !inherits(x, "error"), fits)
  if (!length(ok)) {
    abort_fit(paste0("The cross-validation fit of ", fold_label(f), " failed: ",
                     conditionMessage(fits[[1L]])), call("pgp"))
  }
  obj <- vapply(ok, function(x) x$objective, numeric(length(lambda)))
  obj <- matrix(obj, length(lambda))
  pick <- apply(obj, 1L, function(o) if (all(is.na(o))) 1L else which.min(o))
  row_of <- function(j) ok[[pick[j]]]
  list(
    theta = t(vapply(seq_along(lambda), function(j) row_of(j)$theta[j, ],
                     numeric(ncol(ok[[1L]]$theta)))),
    s2 = vapply(seq_along(lambda), function(j) row_of(j)$s2[j], numeric(1)),
    mu = vapply(seq_along(lambda), function(j) row_of(j)$mu[j], numeric(1)),
    g = vapply(seq_along(lambda), function(j) row_of(j)$g[j], numeric(1))
  )
}

fold_label <- function(f) {
  paste0("fold ", f$fold, if (!is.null(f$rep) && f$rep > 1L) paste0(" (repeat ", f$rep, ")"))
}

# Held-out values of one fold for every penalty value: the squared-error sum
# (summed point by point), and the score, Mahalanobis distance and decorrelated
# error of the held-out prediction. Tavrin's own kriging(), score() and dpe()
# are called, whatever the workspace holds.
evaluate_fold <- function(ys, xs, test, fit, f, lambda, kernel = NULL) {
  if (is.null(kernel)) kernel <- "gaussian"
  y_train <- ys[!test]
  x_train <- xs[!test, , drop = FALSE]
  y_test <- ys[test]
  x_test <- xs[test, , drop = FALSE]
  out <- matrix(NA_real_, length(lambda), 4L)
  for (j in seq_along(lambda)) {
    out[j, ] <- tryCatch({
      pred <- kriging(y = y_train, x = x_train, xx = x_test, sigma2 = fit$s2[j],
                      theta = fit$theta[j, ], mu = fit$mu[j], g = fit$g[j],
                      kernel = kernel)
      sq <- 0
      for (e in y_test - pred$mup) sq <- sq + e * e
      sc <- score(y = y_test, mu = pred$mup, sigma = pred$Sigmap, md = TRUE)
      c(sq, sc$score, dpe(y = y_test, mu = pred$mup, R = pred$R), sc$md)
    }, error = function(e) {
      abort_fit(paste0("The cross-validation prediction of ", fold_label(f),
                       " failed at lambda = ", format(lambda[j]), ": ",
                       conditionMessage(e)), call("pgp"))
    })
  }
  out
}
