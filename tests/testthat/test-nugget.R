test_that("nugget = \"auto\" estimates the nugget of noisy data and keeps it fixed otherwise", {
  x <- withr::with_seed(3, matrix(stats::runif(60), 30, 2))
  smooth <- sin(3 * x[, 1]) + x[, 2]^2
  noisy <- smooth + withr::with_seed(4, stats::rnorm(30, sd = 0.3))
  args <- model_args(list(x = x, y = smooth), initialvals = rbind(c(0.5, 0.5), c(5, 5)))
  deterministic <- choose_nugget(args)
  expect_identical(deterministic$choice, "fixed")
  args$y <- noisy
  noise <- choose_nugget(args)
  expect_identical(noise$choice, "estimate")
  expect_gt(noise$statistic, stats::qchisq(0.95, 1))
  expect_gt(noise$g_estimate, 10 * args$fixed_g)
  # the estimated fit starts from the fixed one, so it is never worse
  expect_gte(noise$estimated$loglik, noise$fixed$loglik - 1e-6)

  # pgp() records the choice, and an explicit nugget is used as it is
  fit <- pgp(x, noisy, lambda = c(0, 0.01), nfolds = 3)
  expect_identical(fit$settings$nugget, "auto")
  expect_identical(fit$settings$nugget_choice, "estimate")
  expect_gt(fit$g, 1e-4)
  expect_output(print(fit), "nugget estimated \\(g = .*chosen by nugget = \"auto\"")
  fixed <- pgp(x, noisy, lambda = c(0, 0.01), nfolds = 3, nugget = "fixed")
  expect_identical(fixed$settings$nugget_choice, "fixed")
  expect_identical(fixed$g, 1e-6)
})

test_that("nugget = \"auto\" takes starts with or without a nugget column", {
  x <- withr::with_seed(3, matrix(stats::runif(60), 30, 2))
  y <- sin(3 * x[, 1]) + x[, 2]^2 + withr::with_seed(4, stats::rnorm(30, sd = 0.3))
  for (starts in list(matrix(1, 1, 2), matrix(c(1, 1, 0.01), 1, 3))) {
    fit <- pgp(x, y, lambda = 0.01, nfolds = 3, initialvals = starts)
    expect_identical(fit$settings$nugget_choice, "estimate")
  }
})
