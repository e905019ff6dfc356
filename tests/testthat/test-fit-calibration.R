test_that("the calibration factor is the root mean square of standardised held-out residuals, at least 1", {
  dat <- model_data(n = 16)
  args <- core_args(dat, lambda = 0)
  theta <- c(4, 1, 0)
  foldid <- rep(1:4, 4)
  cal <- calibrate_predictive(dat$y, dat$x, args, theta, 1e-6, 0.01, foldid)
  expect_identical(cal$df, 15L)
  expect_equal(cal$scale, max(1, sqrt(mean(cal$residuals^2))))
  expect_identical(calibration_from_residuals(c(0.5, -0.5, NA), 9L)$scale, 1)
  # fold 2 by hand: refit the other points from the all-data theta, predict fold 2
  test <- foldid == 2
  a <- utils::modifyList(args, list(y = dat$y[!test], x = dat$x[!test, ],
                                    initialvals = matrix(theta, 1), lambda = 0.01))
  f <- multi(a)
  p <- kriging(a$y, a$x, dat$x[test, ], f$s2, f$theta[1, ], f$mu, f$g)
  expect_equal(cal$residuals[test], (dat$y[test] - p$mup) / sqrt(diag(p$Sigmap)))
  # more folds than calibration_folds are merged, never refitted n times
  calls <- 0
  local_mocked_bindings(multi_fit = function(a, penalty = TRUE, ...) {
    calls <<- calls + 1
    abort_fit("no fit")
  })
  failed <- calibrate_predictive(dat$y, dat$x, args, theta, 1e-6, 0.01, 1:16)
  expect_identical(calls, 10)
  expect_identical(failed$scale, 1)
  expect_true(all(is.na(failed$residuals)))
})

test_that("predictions carry the calibration in their standard errors and t quantiles", {
  dat <- model_data(n = 20)
  fit <- pgp(dat$x, dat$y, lambda = c(0, 0.01), nfolds = 4, nugget = "fixed")
  new <- dat$x[1:5, ] + 0.05
  p <- predict(fit, new, se.fit = TRUE)
  std <- list(mu = fit$path$mu[fit$index_opt], s2 = fit$path$s2[fit$index_opt])
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  plug <- kriging(ys, fit$x, scale_inputs(new, fit$scaling), std$s2, unname(fit$theta),
                  std$mu, fit$g)
  plug_se <- fit$scaling$y_scale * sqrt(diag(plug$Sigmap) - std$s2 * fit$g)
  expect_equal(unname(p$se.fit), calibration_scale(fit) * plug_se)
  expect_equal(predictive_quantile(fit, 0.95), stats::qt(0.975, 19))
  expect_equal(predictive_quantile(fit, 0.5), stats::qt(0.75, 19))
  expect_output(print(fit), "standard errors x [0-9.]+ \\(held-out calibration\\)")
})

test_that("held-out residuals give a factor per penalty value, pooled from 0 up to it", {
  dat <- model_data(n = 18)
  foldid <- cbind(rep(1:3, 6), rep(c(2, 3, 1), each = 6))
  fit <- pgp(dat$x, dat$y, lambda = c(0, 0.05), foldid = foldid, nugget = "fixed")
  cal <- fit$calibration
  expect_identical(dim(cal$residuals), c(18L, 2L, 2L))
  expect_false(anyNA(cal$residuals))
  # each value pools the held-out residuals of the values up to it, rescaled to the
  # geometric mean of the fold's and the all-data leave-one-out standard error
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  se <- fit$cv_predictions$se / fit$scaling$y_scale
  rescale <- loo_rescale(ys, fit$x, fit$path, se, TRUE, fit$settings$kernel)
  loo <- loo_standardised(ys, fit$x, fit$path$theta[2, ], fit$path$g[2], fit$path$s2[2],
                          kernel = fit$settings$kernel)
  expect_equal(rescale[, 2, ], sqrt(se[, 2, ] / sqrt(loo$var)))
  pooled <- cal$residuals * rescale
  expect_equal(cal$scale, pmax(1, sqrt(c(mean(pooled[, 1, ]^2), mean(pooled^2)))))
  expect_equal(calibration_from_cv(cal$residuals, 17L, rescale = rescale * 5)$scale,
               5 * sqrt(c(mean(pooled[, 1, ]^2), mean(pooled^2))))
  # rows hold each point's own held-out residual: fold 2 of the second draw by hand
  test <- foldid[, 2] == 2
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  margs <- model_args(list(y = ys[!test], x = fit$x[!test, ]), lambda = fit$lambda)
  f <- fold_path(check_multi_args(margs, TRUE, "gaussian", NULL),
                 Tavrin:::warm_points(fit$path$theta, fit$path$g, FALSE))
  p <- kriging(margs$y, margs$x, fit$x[test, ], f$s2[2], f$theta[2, ], f$mu[2], f$g[2])
  expect_equal(cal$residuals[test, 2, 2], (ys[test] - p$mup) / sqrt(diag(p$Sigmap)))
  # the fit keeps these predictions, on the scale of y
  held <- cv_predictions(fit, s = fit$lambda[2])
  expect_identical(held[c("run", "rep", "fold", "y")],
                   data.frame(run = rep(1:18, 2), rep = rep(1:2, each = 18),
                              fold = as.integer(foldid), y = rep(fit$y, 2)))
  mine <- held$rep == 2 & held$fold == 2
  sc <- fit$scaling
  expect_equal(held$fit[mine], sc$y_center + sc$y_scale * p$mup)
  expect_equal(held$se[mine], sc$y_scale * sqrt(diag(p$Sigmap)))
  expect_equal((held$y - held$fit) / held$se, as.vector(cal$residuals[, 2, ]))
  # predictions at a grid position carry that position's factor
  new <- dat$x[1:3, ] + 0.05
  se <- vapply(1:2, function(j) predict(fit, new, s = fit$lambda[j], se.fit = TRUE)$se.fit[1],
               numeric(1))
  plug <- vapply(1:2, function(j) {
    at <- pgp_at(fit, fit$lambda[j])
    k <- kriging(ys, fit$x, scale_inputs(new, fit$scaling)[1, , drop = FALSE], at$s2,
                 at$theta, at$mu, at$g)
    fit$scaling$y_scale * sqrt(k$Sigmap[1, 1] - at$s2 * at$g)
  }, numeric(1))
  expect_equal(unname(se), cal$scale * plug)
})

test_that("beyond calibration_sites design sites the leave-one-out share and the floor fade", {
  expect_equal(vapply(c(30, 100, 200, 1000), calibration_weight, numeric(1)),
               c(1, 1, 0.25, 0.01))
  expect_identical(calibration_from_residuals(c(0.5, -0.5, NA), 9L, floor = 0.25)$scale, 0.5)
  # a smooth response whose plug-in intervals are too wide, fitted as if it had 200 sites
  dat <- model_data(n = 18)
  local_mocked_bindings(calibration_weight = function(m) 0.25)
  fit <- pgp(dat$x, dat$y, lambda = c(0, 0.05), foldid = rep(1:3, 6), nugget = "fixed")
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  se <- fit$cv_predictions$se / fit$scaling$y_scale
  loo <- loo_standardised(ys, fit$x, fit$path$theta[2, ], fit$path$g[2], fit$path$s2[2],
                          kernel = fit$settings$kernel)
  rescale <- loo_rescale(ys, fit$x, fit$path, se, TRUE, fit$settings$kernel)
  expect_equal(rescale[, 2, ], (se[, 2, ] / sqrt(loo$var))^(1 / 8))
  pooled <- fit$calibration$residuals * rescale
  scale <- sqrt(c(mean(pooled[, 1, ]^2), mean(pooled^2)))
  expect_true(all(scale > 0.25 & scale < 1))
  expect_equal(fit$calibration$scale, scale)
})
