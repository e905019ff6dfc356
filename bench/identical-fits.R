# Are the fits of two versions of Tavrin identical? A fixed set of seeded fits covering
# the fitting options, read through the public interface only (so that the object may be
# reorganised between the versions), saved by one version and compared with another:
#   Rscript bench/identical-fits.R save fits-before.rds    (with the old version installed)
#   Rscript bench/identical-fits.R save fits-after.rds     (with the new one)
#   Rscript bench/identical-fits.R compare fits-before.rds fits-after.rds
#   Rscript bench/identical-fits.R moved fits-before.rds fits-after.rds
# `compare` prints, for every case and quantity, whether the two are bit-identical;
# `moved`, by how much the predictions and log-likelihoods of each case moved.
suppressPackageStartupMessages(library(Tavrin))

friedman <- function(x) {
  10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5]
}

design <- function(n, d, seed) {
  set.seed(seed)
  x <- matrix(runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  x
}

cases <- function() {
  data("borehole12", package = "Tavrin", envir = environment())
  xf <- design(40, 7, 11)
  yf <- friedman(xf)
  xn <- design(50, 6, 12)
  yn <- friedman(xn) + rnorm(50)
  xb <- design(250, 10, 13)
  # the test function was renamed from borehole(); either version may be installed
  flow <- get0("borehole_flow", envir = asNamespace("Tavrin"), inherits = FALSE,
               ifnotfound = get0("borehole", envir = asNamespace("Tavrin"), inherits = FALSE))
  yb <- flow(xb[, 1:8])
  xs <- design(15, 3, 14)
  ys <- sin(5 * xs[, 1]) + xs[, 2]^2
  list(
    demo = function() pgp(borehole12[, 1:12], borehole12$y, nfolds = 5, nlambda = 6,
                          initialvals = rep(1, 12)),
    default = function() pgp(xf, yf),
    l1_mse_min = function() pgp(xf, yf, penalty = "l1", criterion = "mse", rule = "min",
                                nlambda = 6),
    noisy_auto = function() pgp(xn, yn, nlambda = 6),
    fixed_matern_grid = function() pgp(xf, yf, nugget = "fixed", kernel = "matern5_2",
                                       lambda = c(0, 0.01, 0.1, 1)),
    estimate_score = function() pgp(xn, yn, nugget = "estimate", criterion = "score",
                                    nlambda = 5),
    loo = function() pgp(xs, ys, nfolds = 15, nlambda = 4),
    repeats = function() pgp(xs, ys, nfolds = 3, nrepeats = 2, nlambda = 4),
    zero_mean_free_s2 = function() pgp(xs, ys, mu = FALSE, profile = FALSE, nlambda = 4,
                                       nfolds = 3),
    formula = function() pgp(y ~ ., data = data.frame(xf, y = yf), nlambda = 5),
    large_n = function() pgp(xb, yb, nlambda = 4, nfolds = 3),
    matern_estimate = function() pgp(xn, yn, kernel = "matern5_2", nugget = "estimate",
                                     nlambda = 5, nfolds = 4),
    # the nearest-neighbour likelihood, with small thresholds so the case stays quick
    vecchia = function() pgp(xb, yb, approx = "vecchia", nlambda = 4, nfolds = 3,
                             control = pgp_control(vecchia_dense_max = 50,
                                                   vecchia_cv_max = 150,
                                                   vecchia_refine_max = 200,
                                                   vecchia_exact_predict_max = 200)),
    field = function() pgp(xf, field_outputs(xf), nlambda = 5, nfolds = 4),
    field_own_variances = function() pgp(xf, field_outputs(xf), nlambda = 4, nfolds = 3,
                                         control = pgp_control(field_shared_min = Inf))
  )
}

# Six outputs of the Friedman function along a parameter t.
field_outputs <- function(x) {
  t <- seq(0, 1, length.out = 6)
  outer(friedman(x), rep(1, 6)) + outer(x[, 3], sin(2 * pi * t))
}

test_points <- function(d) design(200, d, 99)

summarise_fit <- function(fit) {
  d <- length(coef(fit))
  nd <- test_points(d)
  colnames(nd) <- names(coef(fit))
  field <- is.matrix(fit$y)
  per_lambda <- lapply(fit$lambda, function(l) {
    list(coef = coef(fit, s = l), logLik = as.numeric(logLik(fit, s = l)),
         predict = predict(fit, nd, s = l, se.fit = TRUE, interval = "prediction"))
  })
  list(lambda = fit$lambda, cvm = fit$cvm, cvsd = fit$cvsd, index = fit$index,
       lambda_opt = fit$lambda_opt, per_lambda = per_lambda, coef = coef(fit),
       loo = if (!field) residuals(fit, type = "loo"), foldid = fit$foldid,
       calibration = fit$calibration, importance = importance(fit),
       printed = utils::capture.output(print(fit)))
}

save_fits <- function(file) {
  out <- list()
  for (nm in names(cases())) {
    set.seed(2026)
    fit <- cases()[[nm]]()
    out[[nm]] <- summarise_fit(fit)
    add <- if (nm == "default") {
      xa <- design(3, 7, 21)
      add_runs(fit, xa, friedman(xa))
    }
    if (!is.null(add)) out[["default_add_runs"]] <- summarise_fit(add)
    cat(nm, "done\n")
  }
  saveRDS(out, file)
}

compare_fits <- function(a, b) {
  a <- readRDS(a)
  b <- readRDS(b)
  same <- TRUE
  for (nm in union(names(a), names(b))) {
    for (q in union(names(a[[nm]]), names(b[[nm]]))) {
      ok <- identical(a[[nm]][[q]], b[[nm]][[q]])
      same <- same && ok
      cat(sprintf("%-20s %-12s %s\n", nm, q, if (ok) "identical" else "DIFFERENT"))
    }
  }
  cat(if (same) "All fits identical.\n" else "Some fits differ.\n")
  invisible(same)
}

# How far each case moved: the largest change of a test prediction over the
# spread of the predictions, and of the log-likelihood, over the grid values and
# at the chosen one; whether the chosen grid position moved.
moved_fits <- function(a, b) {
  a <- readRDS(a)
  b <- readRDS(b)
  cat(sprintf("%-18s %12s %12s %12s %12s %6s\n", "case", "pred (grid)", "pred (chosen)",
              "loglik (grid)", "loglik (chosen)", "index"))
  for (nm in intersect(names(a), names(b))) {
    x <- a[[nm]]
    y <- b[[nm]]
    pred <- function(f, i) f$per_lambda[[i]]$predict$fit[, "fit"]
    dp <- vapply(seq_along(x$per_lambda), function(i) {
      max(abs(pred(x, i) - pred(y, i))) / stats::sd(pred(x, i))
    }, numeric(1))
    dl <- vapply(seq_along(x$per_lambda), function(i) {
      y$per_lambda[[i]]$logLik - x$per_lambda[[i]]$logLik
    }, numeric(1))
    k <- match(x$lambda_opt, x$lambda)
    kb <- match(y$lambda_opt, y$lambda)
    cat(sprintf("%-18s %12.2g %12.2g %+12.3g %+12.3g %6s\n", nm, max(dp), dp[kb],
                dl[which.max(abs(dl))], y$per_lambda[[kb]]$logLik - x$per_lambda[[kb]]$logLik,
                if (k == kb) "same" else paste(k, "->", kb)))
  }
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2L && args[1] == "save") save_fits(args[2])
if (length(args) >= 3L && args[1] == "moved") moved_fits(args[2], args[3])
if (length(args) >= 3L && args[1] == "compare") {
  quit(status = if (compare_fits(args[2], args[3])) 0L else 1L)
}
