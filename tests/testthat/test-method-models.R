# A small fit shared by the tests of this file: x3 is inert.
method_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      withr::with_seed(11, {
        dat <- model_data(22, 3, seed = NULL, f = "square", names = c("a", "b", "c"))
        x <- dat$x
        y <- dat$y
        fit <<- pgp(x, y, nlambda = 4, nfolds = 3)
      })
    }
    fit
  }
})

# Leave-one-out prediction by refitting without run i: theta, g and s2 held,
# the mean re-estimated by GLS on the other runs; the variance adds the
# variance of that estimate to the plug-in kriging variance.
brute_loo <- function(y, x, theta, g, s2, mu, i) {
  yi <- y[-i]
  xi <- x[-i, , drop = FALSE]
  Q <- solve(kernel_exp(xi, xi, theta, g))
  m <- if (mu) sum(Q %*% yi) / sum(Q) else 0
  p <- kriging(yi, xi, x[i, , drop = FALSE], s2, theta, m, g)
  r <- kernel_exp(x[i, , drop = FALSE], xi, theta, 0)
  extra <- if (mu) s2 * (1 - sum(Q %*% t(r)))^2 / sum(Q) else 0
  c(mean = p$mup, var = p$Sigmap[1, 1] + extra)
}

test_that("closed-form leave-one-out equals refitting without each run", {
  set.seed(2)
  x <- matrix(runif(24), ncol = 2)
  y <- cos(3 * x[, 1]) + x[, 2] + 2
  cases <- expand.grid(mu = c(TRUE, FALSE), g = c(1e-6, 0.1))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    loo <- loo_standardised(y, x, c(4, 0.5), cs$g, 0.7, mu = cs$mu)
    brute <- vapply(seq_along(y), function(i) brute_loo(y, x, c(4, 0.5), cs$g, 0.7,
                                                          cs$mu, i), numeric(2))
    expect_equal(loo$mean, brute["mean", ], tolerance = 1e-7, info = k)
    expect_equal(loo$var, brute["var", ], tolerance = 1e-7, info = k)
  }
})

test_that("leave-one-out residuals of a fit are on the scale of y, at any position", {
  fit <- method_fit()
  sc <- fit$scaling
  ys <- (fit$y - sc$y_center) / sc$y_scale
  for (s in c("chosen", "lambda_min")) {
    par <- pgp_at(fit, s)
    brute <- vapply(1:4, function(i) brute_loo(ys, fit$x, par$theta, par$g, par$s2,
                                              TRUE, i), numeric(2))
    expected <- fit$y[1:4] - (sc$y_center + sc$y_scale * brute["mean", ])
    # both lose digits to the small nugget: agreement to 1e-7 of y's spread
    expect_lt(max(abs(residuals(fit, type = "loo", s = s)[1:4] - expected)), 1e-7 * sd(fit$y))
  }
  loo <- loo_predict(fit)
  expect_true(all(loo$var > 0))
})

test_that("fitted values, response residuals and nobs", {
  fit <- method_fit()
  expect_equal(fitted(fit), unname(predict(fit)))
  expect_equal(residuals(fit), fit$y - fitted(fit))
  expect_equal(residuals(fit, s = "lambda_min"), fit$y - fitted(fit, s = "lambda_min"))
  expect_identical(nobs(fit), 22L)
})

test_that("simulate() draws the predictive distribution, reproducibly", {
  fit <- method_fit()
  new <- data.frame(c = c(0.5, 0.5, 0.5), b = c(0.2, 0.5, 0.52), a = c(0.3, 0.3, 0.3))
  set.seed(1)
  before <- runif(1)
  set.seed(1)
  sims <- simulate(fit, nsim = 4000, seed = 7, newdata = new)
  expect_identical(runif(1), before)
  expect_named(sims, paste0("sim_", 1:4000))
  expect_identical(attr(sims, "seed")[1], 7)
  expect_identical(simulate(fit, nsim = 4000, seed = 7, newdata = new), sims)
  pred <- predict(fit, new, cov = TRUE)
  se <- sqrt(diag(pred$cov))
  expect_lt(max(abs(rowMeans(sims) - pred$fit) / se), 0.1)
  # Student-t draws: the covariance is the scale matrix times df / (df - 2).
  df <- fit$calibration$df
  inflation <- if (is.null(df)) 1 else df / (df - 2)
  expect_equal(unname(cov(t(sims))), unname(pred$cov) * inflation, tolerance = 0.1)
  set.seed(3)
  a <- simulate(fit, nsim = 2)
  set.seed(3)
  expect_identical(simulate(fit, nsim = 2), a)
  expect_identical(dim(a), c(22L, 2L))
})

test_that("simulate(noise = TRUE) adds the nugget's variance once", {
  fit <- method_fit()
  expect_true(deterministic(fit))
  expect_identical(simulate(fit, nsim = 2, seed = 1, noise = TRUE),
                   simulate(fit, nsim = 2, seed = 1))
  # a nugget the user fixed is noise, left out of the surface and added here
  noisy <- fit
  noisy$settings$nugget <- "fixed"
  expect_false(identical(simulate(noisy, nsim = 2, seed = 1, noise = TRUE),
                         simulate(noisy, nsim = 2, seed = 1)))
})

test_that("the methods refuse arguments they do not use", {
  fit <- method_fit()
  expect_error(fitted(fit, type = "loo"), class = "tavrin_error_input")
  expect_error(nobs(fit, 1), class = "tavrin_error_input")
  expect_error(residuals(fit, tpye = "loo"), class = "tavrin_error_input")
  expect_error(residuals(fit, type = "pearson"), class = "tavrin_error_input")
  expect_error(simulate(fit, nsim = 0), class = "tavrin_error_input")
  expect_error(simulate(fit, 1, seed = 2, nosie = TRUE), class = "tavrin_error_input")
})

test_that("update() refits from the stored call", {
  fit <- method_fit()
  x <- fit$x
  y <- fit$y
  fit <- withr::with_seed(1, pgp(x, y, nlambda = 4))
  refit <- withr::with_seed(1, update(fit, nfolds = 3))
  expect_identical(refit$nfolds, 3L)
  expect_identical(max(refit$foldid), 3L)
  expect_identical(refit$call, quote(pgp(x = x, y = y, nlambda = 4, nfolds = 3)))
  expect_identical(update(fit, nfolds = 3, evaluate = FALSE), refit$call)
  # A fit by formula: update() edits the formula.
  d <- data.frame(x, y = y)
  by_formula <- withr::with_seed(1, pgp(y ~ ., data = d, nlambda = 3, nfolds = 3))
  expect_named(coef(update(by_formula, . ~ . - c)), c("a", "b"))
})

test_that("update() of a fit made through do.call() asks for the data again", {
  fit <- method_fit()
  x <- fit$x
  y <- fit$y
  by_value <- withr::with_seed(1, do.call(pgp, list(x, y, lambda = c(0, 0.1), nfolds = 3)))
  expect_error(update(by_value, nfolds = 4),
               "`x = <22 x 3 matrix>`, `y = <double vector of length 22>` passed by value",
               class = "tavrin_error_input")
  expect_identical(update(by_value, x = x, y = y, nfolds = 4)$nfolds, 4L)
})

test_that("an edited or forged fit is refused by class, never read into impossible results", {
  fit <- method_fit()
  edits <- list(
    function(f) { f$scaling$y_scale <- -1; f },
    function(f) { f$calibration$scale[] <- -2; f },
    function(f) { f$path$s2[] <- -1; f },
    function(f) { f$path$theta[1, 1] <- -1; f },
    function(f) { f$path$g[1] <- NaN; f },
    function(f) { f$lambda <- rev(f$lambda); f },
    function(f) { f$index_opt <- 99L; f },
    function(f) { f$total_importance[1] <- 2; f },
    function(f) { f$x <- forged_matrix(runif(5), c(22, 3)); f },
    function(f) { f$settings$kernel <- "cubic"; f },
    function(f) { f$y <- f$y[-1]; f },
    function(f) unclass(f)[1:5],
    function(f) structure(list(1), class = "pgp"),
    function(f) forged_list_longer_than_names(f)
  )
  for (i in seq_along(edits)) {
    bad <- edits[[i]](fit)
    if (!inherits(bad, "pgp")) class(bad) <- "pgp"
    for (method in list(function(o) predict(o, o$x, interval = "confidence"),
                        function(o) importance(o), function(o) print(o),
                        function(o) simulate(o, 1, seed = 1))) {
      expect_error(method(bad), "is not a valid fit from pgp\\(\\)",
                   class = "tavrin_error_invalid_fit", info = i)
    }
  }
})

test_that("a stored call describes literal data instead of holding them", {
  fit <- method_fit()
  x <- fit$x
  y <- fit$y
  # do.call() puts the values themselves into the call.
  by_value <- withr::with_seed(1, do.call(pgp, list(x = x, y = y, nlambda = 3, nfolds = 3)))
  expect_identical(by_value$call, quote(pgp(x = `<22 x 3 matrix>`,
                                            y = `<double vector of length 22>`,
                                            nlambda = 3, nfolds = 3)))
  printed <- capture.output(summary(by_value))
  expect_lt(length(printed), 40L)
  expect_identical(printed[2:3], deparse(by_value$call))
  added <- do.call(add_runs, list(fit, x[1:5, ] + 0.01, y[1:5]))
  expect_identical(added$call, quote(add_runs(`<pgp object>`, `<5 x 3 matrix>`,
                                              `<double vector of length 5>`)))

  f <- local({
    big <- numeric(1e5)
    y ~ .
  })
  literal <- list(a = 1L, flag = TRUE, s = c("mse", "dpe"), nothing = NULL,
                  sym = quote(x), lang = quote(x[, 1:2]), lambda = c(0, 0.1, 1),
                  d = data.frame(a = 1:3, b = 3:1), v = runif(20), l = list(1, 2),
                  fun = mean, f = f)
  short <- shorten_call(as.call(c(quote(g), literal)), fun = "h")
  expect_identical(deparse(short), deparse(quote(g(a = 1L, flag = TRUE, s = c("mse", "dpe"), nothing = NULL,
                                  sym = x, lang = x[, 1:2], lambda = c(0, 0.1, 1),
                                  d = `<3 x 2 data frame>`,
                                  v = `<double vector of length 20>`,
                                  l = `<list of length 2>`, fun = `<function>`,
                                  f = y ~ .))))
  expect_null(attributes(short$f))
  expect_identical(shorten_call(as.call(list(mean, 1)), fun = "h"), quote(h(1)))
})

test_that("add_runs() refits at the fit's grid position without new cross-validation", {
  fit <- method_fit()
  f <- function(x) sin(5 * x[, 1]) + x[, 2]^2
  xnew <- withr::with_seed(5, matrix(runif(12), ncol = 3,
                                     dimnames = list(NULL, c("a", "b", "c"))))
  fit2 <- add_runs(fit, xnew[, 3:1], f(xnew))
  expect_identical(nobs(fit2), nobs(fit) + 4L)
  expect_identical(fit2$added_runs, 4L)
  kept <- c("lambda", "cvm", "cvsd", "index", "index_opt", "lambda_opt", "foldid", "scaling")
  expect_identical(fit2[kept], fit[kept])
  expect_equal(fit2$theta, pgp_at(fit2)$theta)
  # The new runs are training data now: the fit passes through them.
  expect_equal(unname(predict(fit2, xnew)), f(xnew), tolerance = 1e-3)
  expect_gt(max(abs(predict(fit, xnew) - f(xnew))), 1e-3)
  expect_equal(update(fit2), fit2)
  expect_error(add_runs(fit, xnew, f(xnew)[-1]), class = "tavrin_error_input")
  # The held-out predictions stay those of the runs the cross-validation saw.
  expect_identical(cv_predictions(fit2), cv_predictions(fit))
  # A fit of the R engine without them is an edited one, not a compiled-engine fit.
  expect_error(cv_predictions(replace(fit, "cv_predictions", list(NULL))),
               "cv_predictions", class = "tavrin_error_invalid_fit")
})

test_that("add_runs() takes a single run, equal responses, or none", {
  fit <- method_fit()
  xnew <- withr::with_seed(6, matrix(runif(6), ncol = 3,
                                     dimnames = list(NULL, c("a", "b", "c"))))
  one <- add_runs(fit, xnew[1, ], 0.4)
  expect_identical(c(nobs(one), one$added_runs), c(23L, 1L))
  expect_equal(unname(predict(one, xnew[1, ])), 0.4, tolerance = 1e-3)
  equal <- add_runs(one, xnew, c(0.7, 0.7))
  expect_identical(c(nobs(equal), equal$added_runs), c(25L, 3L))
  expect_identical(add_runs(fit, xnew[0, ], numeric()), fit)
  expect_identical(add_runs(fit, as.data.frame(xnew)[0, ], numeric()), fit)
  expect_error(add_runs(fit, xnew[0, ], 1), "`y` must have 0 values",
               class = "tavrin_error_input")
})

test_that("print() says how many runs the cross-validation saw after add_runs()", {
  set.seed(4)
  x <- matrix(runif(16), ncol = 2)
  fit <- pgp(x, sin(4 * x[, 1]) + x[, 2], lambda = c(0, 0.1), nfolds = 8)
  more <- add_runs(add_runs(fit, c(0.5, 0.5), 1), matrix(0.2, 2, 2), c(0, 0))
  # Leave-one-out is read from the folds, which do not cover the added runs.
  expect_output(print(more), paste0("11 observations.*leave-one-out cross-validation \\(dpe",
                                    ".*saw the first 8 runs; 3 were added since"))
  expect_output(print(add_runs(fit, c(0.5, 0.5), 1)), "8 runs; 1 was added since")
  expect_false(any(grepl("added since", capture.output(print(fit)))))
})

test_that("print() points large exact fits under the reference BLAS to an optimised one", {
  kinds <- c("/usr/lib/x86_64-linux-gnu/blas/libblas.so.3.11.0" = "reference",
             "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3" = "OpenBLAS",
             "/Library/Frameworks/R.framework/Resources/lib/libRblas.0.dylib" = "reference",
             "/Library/Frameworks/R.framework/Resources/lib/libRblas.vecLib.dylib" = "Accelerate",
             "/opt/intel/oneapi/mkl/lib/libmkl_rt.so.2" = "Intel MKL",
             "/usr/lib/libsomething.so" = NA)
  for (path in names(kinds)) expect_identical(blas_kind(path), kinds[[path]], info = path)
  exact <- list(approx = "none")
  neighbours <- list(approx = "vecchia", control = pgp_control(vecchia_exact_predict_max = 3000))
  expect_match(blas_line(exact, 1000, "reference"), "OpenBLAS")
  expect_match(blas_line(neighbours, 2000, "reference"), "OpenBLAS")
  expect_null(blas_line(neighbours, 5000, "reference"))
  expect_null(blas_line(exact, 100, "reference"))
  expect_null(blas_line(exact, 1000, "OpenBLAS"))
  expect_null(blas_line(exact, 1000, NA_character_))
})

test_that("zero rows of newdata give empty results of the usual shape", {
  fit <- method_fit()
  for (none in list(fit$x[0, ], as.data.frame(fit$x)[0, ])) {
    expect_length(predict(fit, none), 0L)
    expect_identical(dim(predict(fit, none, interval = "prediction")), c(0L, 3L))
    p <- predict(fit, none, se.fit = TRUE, cov = TRUE)
    expect_named(p, c("fit", "se.fit", "cov"))
    expect_identical(c(lengths(p[1:2]), dim(p$cov)), c(fit = 0L, se.fit = 0L, 0L, 0L))
    set.seed(1)
    sims <- simulate(fit, nsim = 3, newdata = none)
    expect_identical(dim(sims), c(0L, 3L))
    expect_named(sims, paste0("sim_", 1:3))
    # nothing drawn, so the session's stream has not moved
    expect_identical(attr(sims, "seed"), .Random.seed)
  }
})

test_that("sigma() is the noise standard deviation; deviance() is not defined", {
  fit <- method_fit()
  expect_equal(sigma(fit), sqrt(fit$s2 * fit$g))
  at <- pgp_at(fit, fit$lambda[4])
  expect_equal(sigma(fit, s = fit$lambda[4]), fit$scaling$y_scale * sqrt(at$s2 * at$g))
  expect_identical(nobs(fit, use.fallback = TRUE), 22L)
  expect_error(deviance(fit), "logLik", class = "tavrin_error_unavailable")
  expect_error(df.residual(fit), "logLik", class = "tavrin_error_unavailable")
  expect_error(sigma(fit, 0.5), class = "tavrin_error_input")
})

test_that("as.data.frame() gives the curves and the path, one row per grid value", {
  fit <- method_fit()
  d <- as.data.frame(fit)
  expect_named(d, c("lambda", "mse", "mse_se", "score", "score_se", "dpe", "dpe_se", "md",
                    "md_se", "nzero", "is_chosen", "is_min", "is_1se"))
  expect_identical(d$lambda, fit$lambda)
  expect_identical(as.matrix(d[c("mse", "score", "dpe", "md")]), fit$cvm)
  expect_identical(unname(as.matrix(d[c("mse_se", "score_se", "dpe_se", "md_se")])),
                   unname(fit$cvsd))
  expect_identical(d$nzero, fit$path$nzero)
  for (cr in c("score", "mse")) {
    flags <- as.data.frame(fit, criterion = cr)
    expect_identical(which(flags$is_min), fit$index[["min", cr]], info = cr)
    expect_identical(which(flags$is_1se), fit$index[["1se", cr]], info = cr)
    expect_identical(which(flags$is_chosen), fit$index_opt, info = cr)
  }
  path <- as.data.frame(fit$path)
  expect_named(path, c("lambda", "theta_a", "theta_b", "theta_c", "s2", "mu", "g",
                       "loglik", "objective", "convergence", "nzero"))
  expect_identical(path$lambda, fit$lambda)
  expect_identical(unname(as.matrix(path[2:4])), unname(fit$path$theta))
  expect_identical(path$loglik, fit$path$loglik)
  expect_identical(row.names(as.data.frame(fit, row.names = letters[1:4])), letters[1:4])
  expect_error(as.data.frame(fit, row.names = "a"), "`row.names`",
               class = "tavrin_error_input")
  # data.frame() keeps the names; as.data.frame() makes them syntactic unless optional
  odd <- fit
  colnames(odd$path$theta) <- c("R b1", "b", "c")
  expect_identical(names(data.frame(odd$path))[2], "theta_R.b1")
  expect_identical(names(as.data.frame(odd$path, optional = TRUE))[2], "theta_R b1")
})

test_that("messages name the argument the user passed", {
  fit <- method_fit()
  expect_snapshot(residuals(fit, tpye = "loo"), error = TRUE)
  expect_snapshot(simulate(fit, nsim = 2.5), error = TRUE)
  expect_snapshot(add_runs(fit, matrix(0.5, 2, 3), 1:3), error = TRUE)
  expect_snapshot(error = TRUE, cnd_class = TRUE, {
    predict(fit, fit$x[1:2, ], level = 0.9)
    deviance(fit)
  })
})
