# Overhead of the compiled cross-validation driver, measured against a plain-R loop that
# makes the same calls on the same data, with trivial R functions so that the driver's
# own cost shows. Then the growth with nfolds x L, and one run with the real model.
# Run: Rscript bench/cv.R
suppressPackageStartupMessages(library(Tavrin))

time_median <- function(expr, reps = 5) {
  call <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(reps), function(r) system.time(eval(call, env))[["elapsed"]], 0))
}

swap_callbacks <- function(multi, kriging, score, dpe) {
  ns <- asNamespace("Tavrin")
  for (name in c("multi", "kriging")) {
    unlockBinding(name, ns)
    assign(name, get(name), envir = ns)
    lockBinding(name, ns)
  }
  assign("score", score, envir = globalenv())
  assign("dpe", dpe, envir = globalenv())
}

trivial <- function(L, p) {
  fit <- list(theta = matrix(0.5, L, p), s2 = rep(1, L), mu = rep(0, L), g = rep(0, L))
  list(
    multi = function(args, penalty) fit,
    kriging = function(y, x, xx, sigma2, theta, mu, g) {
      m <- nrow(xx)
      list(mup = rep(mu, m), Sigmap = diag(1, m), R = diag(1, m))
    },
    score = function(y, mu, sigma, md) list(score = 0, md = 0),
    dpe = function(y, mu, R) 0
  )
}

# The same work in R: split, one multi per fold, kriging/score/dpe per penalty value.
plain_cv <- function(y, x, lambda, initialvals, nfolds, fns) {
  n <- length(y)
  folds <- sample(rep_len(seq_len(nfolds), n))
  L <- length(lambda)
  mse <- score <- dpe <- md <- matrix(0, L, nfolds)
  for (k in seq_len(nfolds)) {
    test <- which(folds == k)
    args <- list(y = y[-test], x = x[-test, , drop = FALSE], d = ncol(x), mu = TRUE,
                 g = FALSE, fixed_g = 1e-8, profile = TRUE, scad = TRUE,
                 initialvals = initialvals + 0, lambda = lambda, theta_upper = 100,
                 theta_lower = 0, ncores = 1L)
    fit <- fns$multi(args, penalty = TRUE)
    for (i in seq_len(L)) {
      pred <- fns$kriging(y = args$y, x = args$x, xx = x[test, , drop = FALSE],
                          sigma2 = fit$s2[i], theta = fit$theta[i, ], mu = fit$mu[i],
                          g = fit$g[i])
      mse[i, k] <- sum((y[test] - pred$mup)^2)
      s <- fns$score(y = y[test], mu = pred$mup, sigma = pred$Sigmap, md = TRUE)
      score[i, k] <- s$score
      md[i, k] <- s$md
      dpe[i, k] <- fns$dpe(y = y[test], mu = pred$mup, R = pred$R)
    }
  }
  means <- lapply(list(score, mse, dpe, md), rowMeans)
  list(folds = folds, means = means,
       best = c(which.max(means[[1]]), vapply(means[-1], which.min, 1L)))
}

set.seed(1)
n <- 200
p <- 4
x <- matrix(runif(n * p), n)
y <- sin(6 * x[, 1]) + x[, 2]
starts <- matrix(c(0.5, 5), 2, p)

cat("Driver overhead with trivial R functions (median of 5 runs)\n")
for (setting in list(c(5, 12), c(10, 30), c(20, 50))) {
  K <- setting[1]
  L <- setting[2]
  lambda <- seq_len(L) / L
  fns <- trivial(L, p)
  do.call(swap_callbacks, fns)
  t_cv <- time_median(cv(y, x, lambda, starts, nfolds = K))
  t_r <- time_median(plain_cv(y, x, lambda, starts, K, fns))
  cat(sprintf("  nfolds = %2d, L = %2d: cv %.4f s, plain R %.4f s, ratio %.2f; per fold x L: %.1f us\n",
              K, L, t_cv, t_r, t_cv / t_r, 1e6 * t_cv / (K * L)))
}

real <- exists("multi", envir = asNamespace("Tavrin")) &&
  !inherits(try(get("multi", envir = asNamespace("Tavrin")), silent = TRUE), "try-error")
if (real) {
  rm(score, dpe, envir = globalenv())
  suppressWarnings(try(detach("package:Tavrin", unload = TRUE), silent = TRUE))
  suppressPackageStartupMessages(library(Tavrin))
  set.seed(2)
  n <- 60
  x <- matrix(runif(n * 4), n)
  y <- sin(6 * x[, 1]) + x[, 2]
  lambda <- c(0, 0.001, 0.01, 0.1)
  t_real <- system.time(res <- cv(y, x, lambda, nfolds = 5L))[["elapsed"]]
  cat(sprintf("With the package's own model (n = %d, d = 4, L = 4, 5 folds): %.2f s; mse_min = %d\n",
              n, t_real, res$mse_min))
}
