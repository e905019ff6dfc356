# predict(), coef() and logLik() along the path; newdata matching; intervals.

path_fit <- function() {
  dat <- model_data(n = 16, d = 3, seed = 8)
  set.seed(1)
  list(dat = dat, fit = pgp(dat$x, dat$y, lambda = c(0, 0.02, 0.2, 2), nfolds = 4))
}

test_that("s picks a grid position for the methods, by rule, criterion or value", {
  pf <- path_fit()
  fit <- pf$fit
  expect_identical(coef(fit), fit$theta)
  expect_identical(coef(fit), fit$path$theta[fit$index_opt, ])
  for (cr in c("mse", "dpe")) {
    for (rule in c("min", "1se")) {
      i <- fit$index[rule, cr]
      s <- paste0("lambda_", rule)
      expect_identical(coef(fit, s = s, criterion = cr), fit$path$theta[i, ])
      expect_identical(coef(fit, s = fit$lambda[i]), fit$path$theta[i, ])
    }
  }
  # "chosen" for another criterion is that criterion's choice under the fit's rule.
  expect_identical(coef(fit, criterion = "md"),
                   fit$path$theta[fit$index[fit$rule, "md"], ])
  ll <- logLik(fit, s = 0)
  expect_equal(as.numeric(ll), fit$path$loglik[1] - 16 * log(fit$scaling$y_scale))
  expect_identical(attr(ll, "df"), sum(fit$path$theta[1, ] > 0) + 2L)
  # Predictions at a grid position use the path's parameters there.
  new <- pf$dat$x[1:3, ]
  sc <- fit$scaling
  k <- kriging((pf$dat$y - sc$y_center) / sc$y_scale, fit$x,
               sweep(sweep(new, 2, sc$x_min), 2, sc$x_range, "/"), fit$path$s2[2],
               unname(fit$path$theta[2, ]), fit$path$mu[2], fit$path$g[2])
  expect_equal(predict(fit, new, s = fit$lambda[2]), sc$y_center + sc$y_scale * k$mup,
               ignore_attr = TRUE)

  expect_error(coef(fit, s = 0.5), class = "tavrin_error_input")
  expect_error(predict(fit, new, s = "lambda_max"), class = "tavrin_error_input")
  expect_error(logLik(fit, criterion = "rmse"), class = "tavrin_error_input")
})

test_that("point-by-point means and standard errors are the joint prediction's, in blocks too", {
  dat <- model_data(n = 16, d = 3, seed = 8)
  new <- withr::with_seed(4, matrix(stats::runif(30), 10, 3))
  for (kernel in c("gaussian", "matern5_2")) {
    fit <- pgp(dat$x, dat$y, lambda = 0, nfolds = 4, kernel = kernel, nugget = "estimate")
    joint <- predict(fit, new, se.fit = TRUE, cov = TRUE)
    p <- predict(fit, new, se.fit = TRUE)
    expect_equal(p$fit, joint$fit, tolerance = 1e-10, info = kernel)
    expect_equal(p$se.fit, sqrt(diag(joint$cov)), tolerance = 1e-9, info = kernel)
    expect_identical(predict(fit, new), p$fit, info = kernel)
    # blocks of 3 points, and two responses at once
    f <- kriging_factor(cbind(dat$y, -dat$y), dat$x, c(2, 1, 0.5), c(0.1, -0.1), 1e-4, kernel)
    one <- krige(dat$y, dat$x, new, 0.5, c(2, 1, 0.5), 0.1, 1e-4, kernel)
    two <- krige_marginal(f, new, 0.5, entries = 3 * 16)
    expect_equal(two$mup, cbind(one$mup, -one$mup), tolerance = 1e-10, info = kernel)
    expect_equal(two$var, diag(one$Sigmap), tolerance = 1e-9, info = kernel)
  }
  # the triangular solve in panels of 2 rows, the last one short
  L <- t(chol(correlation_matrix(dat$x[1:7, ], dat$x[1:7, ], c(2, 1, 0.5), nugget = 0.1)))
  B <- t(correlation_matrix(new, dat$x[1:7, ], c(2, 1, 0.5)))
  expect_equal(forward_norms(L, B, panel = 2L), colSums(forwardsolve(L, B)^2),
               tolerance = 1e-13)
})

test_that("newdata columns are matched by name, the default names included", {
  dat <- model_data(n = 16, d = 3, seed = 8)
  fit <- pgp(dat$x, dat$y, lambda = 0, nfolds = 4)
  expect_named(coef(fit), c("x1", "x2", "x3"))
  new <- dat$x[1:4, ] + 0.01
  by_position <- predict(fit, new)
  named <- new[, 3:1]
  colnames(named) <- c("x3", "x2", "x1")
  expect_equal(predict(fit, named), by_position, ignore_attr = TRUE)
  df <- as.data.frame(named)
  df$label <- letters[1:4]
  expect_equal(predict(fit, df), by_position, ignore_attr = TRUE)
  expect_equal(predict(fit, new[1, ]), by_position[1], ignore_attr = TRUE)
  expect_error(predict(fit, named[, 1:2]), "missing: x1", class = "tavrin_error_input")
  expect_error(predict(fit, unname(new[, 1:2])), "3 columns", class = "tavrin_error_input")
  # an NA in an active input makes its row NA, as predict.lm() does
  expect_identical(is.na(unname(predict(fit, replace(new, 2, NA)))), c(FALSE, TRUE, FALSE, FALSE))
  expect_error(predict(fit, replace(new, 2, Inf)), class = "tavrin_error_input")
})

test_that("unknown arguments are errors, and s is never taken for se.fit", {
  pf <- path_fit()
  new <- pf$dat$x[1:2, ]
  expect_error(predict(pf$fit, new, type = "response"), "`type`",
               class = "tavrin_error_input")
  expect_error(coef(pf$fit, exact = TRUE), "`exact`", class = "tavrin_error_input")
  expect_error(predict(pf$fit, new, se = "yes"), class = "tavrin_error_input")
  expect_type(predict(pf$fit, new, s = "lambda_min"), "double")
})

test_that("intervals: confidence for the surface, prediction adds the noise", {
  dat <- model_data(n = 16, d = 2, seed = 2)
  fit <- pgp(dat$x, dat$y + withr::with_seed(1, rnorm(16, sd = 0.1)), lambda = 0,
             nfolds = 4, nugget = "estimate")
  new <- dat$x[1:5, ] + 0.02
  p <- predict(fit, new, se.fit = TRUE, cov = TRUE)
  expect_equal(diag(p$cov), p$se.fit^2, ignore_attr = TRUE)
  conf <- predict(fit, new, interval = "confidence", level = 0.9)
  expect_identical(colnames(conf), c("fit", "lwr", "upr"))
  expect_equal(conf[, "fit"], p$fit)
  # Student-t quantiles on n - 1 degrees of freedom; se.fit and the noise carry
  # the calibration factor c
  q <- qt(0.95, 15)
  expect_equal(conf[, "upr"] - conf[, "fit"], q * p$se.fit)
  pred <- predict(fit, new, interval = "prediction", level = 0.9)
  expect_equal((pred[, "upr"] - pred[, "fit"])^2,
               q^2 * (p$se.fit^2 + fit$calibration$scale^2 * fit$s2 * fit$g))
  both <- predict(fit, new, interval = "prediction", se.fit = TRUE)
  expect_identical(names(both), c("fit", "se.fit"))
  expect_error(predict(fit, new, interval = "prediction", level = 1),
               class = "tavrin_error_input")
})

test_that("a deterministic fit keeps the nugget's variance in both intervals", {
  dat <- model_data(n = 16, d = 2, seed = 2)
  fit <- pgp(dat$x, dat$y, lambda = 0, nfolds = 4)
  expect_identical(fit$settings$nugget_choice, "fixed")
  at_runs <- predict(fit, dat$x[1:3, ], se.fit = TRUE)
  # at a run the kriging variance is about s2 g, twice that with the nugget's
  # own variance kept (both times c^2)
  ratio <- at_runs$se.fit^2 / (fit$calibration$scale^2 * fit$s2 * fit$g)
  expect_true(all(ratio > 1.5 & ratio < 2.1))
  new <- dat$x[1:5, ] + 0.02
  expect_identical(predict(fit, new, interval = "prediction"),
                   predict(fit, new, interval = "confidence"))
  fixed <- pgp(dat$x, dat$y, lambda = 0, nfolds = 4, nugget = "fixed", fixed_g = 1e-2)
  width <- function(p) p[, "upr"] - p[, "lwr"]
  expect_true(all(width(predict(fixed, new, interval = "prediction")) >
                    width(predict(fixed, new, interval = "confidence"))))
})

test_that("extreme response scales fit, with finite predictions on their scale", {
  dat <- model_data(n = 16, d = 2, seed = 2)
  # the fixed nugget, and the 1e-8 one that "auto" picks here
  fit_scaled <- function(k, ...) pgp(dat$x, k * dat$y, lambda = 0, nfolds = 4, ...)
  base <- fit_scaled(1, nugget = "fixed")
  base_auto <- fit_scaled(1)
  new <- dat$x[1:3, ] + 0.01
  for (k in c(1e-170, 1e155)) {
    fit <- fit_scaled(k, nugget = "fixed")
    p <- predict(fit, new, se.fit = TRUE)
    expect_true(all(is.finite(p$fit)) && all(is.finite(p$se.fit)), info = format(k))
    expect_equal(p$fit / k, predict(base, new), tolerance = 1e-6, info = format(k))
    expect_equal(coef(fit), coef(base), tolerance = 1e-6, info = format(k))
    # nugget = "auto" makes the same choice on every scale, and the same fit
    auto <- fit_scaled(k)
    expect_identical(auto$g, base_auto$g, info = format(k))
    expect_equal(coef(auto), coef(base_auto), tolerance = 1e-6, info = format(k))
    expect_true(all(is.finite(predict(auto, new))), info = format(k))
  }
})

# Inputs on unequal ranges: a in [0, 0.1] and b in [7, 13] active, c inert.
range_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      x <- withr::with_seed(1, cbind(a = runif(20, 0, 0.1), b = runif(20, 7, 13), c = runif(20)))
      y <- sin(50 * x[, 1]) + x[, 2] / 5
      fit <<- withr::with_seed(1, pgp(x, y, nlambda = 4, nfolds = 4, ncores = 1))
    }
    fit
  }
})

test_that("newdata: NA in an inert input, logical values, far and overflowing values", {
  fit <- range_fit()
  expect_identical(unname(fit$theta[["c"]]), 0)
  expect_true(all(fit$theta[c("a", "b")] > 0))
  mid <- c(a = 0.05, b = 10, c = 0.5)
  at_mid <- predict(fit, mid, se.fit = TRUE)
  # the inert input does not enter: any value or NA gives the same prediction
  expect_identical(predict(fit, replace(mid, "c", NA), se.fit = TRUE), at_mid)
  expect_identical(predict(fit, replace(mid, "c", 1e308), se.fit = TRUE), at_mid)
  expect_identical(suppressWarnings(predict(fit, c(a = TRUE, b = 10, c = FALSE))),
                   suppressWarnings(predict(fit, c(a = 1, b = 10, c = 0))))
  # far out the prediction is the mean with the full variance, with a warning; a value
  # whose rescaling overflows (1e308 in a range of 0.1) gives that limit too
  far <- rbind(replace(mid, "b", 1000), replace(mid, "a", 1e308), replace(mid, "a", 1e6))
  expect_warning(predict(fit, far), "3 rows of `newdata` \\(1, 2, 3\\) lie more than one",
                 class = "tavrin_warning_extrapolation")
  p <- suppressWarnings(predict(fit, far, interval = "confidence"))
  expect_equal(p[, "fit"], rep(fit$mu, 3), tolerance = 1e-12)
  expect_true(all(p[, "lwr"] < p[, "fit"] & p[, "fit"] < p[, "upr"]))
  expect_identical(p[2, ], p[3, ])
  expect_silent(predict(fit, replace(mid, "b", 13.5)))
})

test_that("newdata that the joint covariance or new runs cannot take are refused by class", {
  fit <- range_fit()
  mid <- c(a = 0.05, b = 10, c = 0.5)
  huge <- rbind(mid, replace(mid, "a", 1e160))
  cases <- list(
    function() simulate(fit, 1, seed = 1, newdata = huge),
    function() predict(fit, huge, cov = TRUE),
    function() add_runs(fit, huge, c(1, 2))
  )
  for (attempt in cases) {
    expect_error(suppressWarnings(attempt()), "`newdata` column `a` holds 1e\\+160",
                 class = "tavrin_error_input")
  }
  expect_error(add_runs(fit, replace(mid, "b", NA), 1), "`newdata` must hold finite",
               class = "tavrin_error_input")
  expect_error(predict(fit, cbind(a = 0.05, a = 0.06, b = 10, c = 0.5)),
               "`a` appears twice", class = "tavrin_error_input")
  # an NA in an active input: NA in that row of every result and every draw
  two <- unname(rbind(mid, replace(mid, "a", NA)))
  p <- predict(fit, two, se.fit = TRUE, cov = TRUE)
  expect_identical(is.na(c(p$fit, p$se.fit)), c(FALSE, TRUE, FALSE, TRUE))
  expect_identical(is.na(p$cov), matrix(c(FALSE, TRUE, TRUE, TRUE), 2))
  draws <- simulate(fit, 3, seed = 1, newdata = two)
  expect_identical(is.na(as.matrix(draws)), rbind(rep(FALSE, 3), rep(TRUE, 3)),
                   ignore_attr = TRUE)
})
