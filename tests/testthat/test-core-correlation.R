# Matern 5/2 correlation written out directly, one input at a time.
matern_direct <- function(a, b, theta) {
  K <- matrix(1, nrow(a), nrow(b))
  for (i in seq_len(nrow(a))) for (j in seq_len(nrow(b))) for (k in seq_along(theta)) {
    r <- sqrt(theta[k]) * abs(a[i, k] - b[j, k])
    K[i, j] <- K[i, j] * (1 + sqrt(5) * r + 5 * r^2 / 3) * exp(-sqrt(5) * r)
  }
  K
}

test_that("the Matern correlation matches its formula, and theta_k = 0 leaves input k inert", {
  dat <- model_data(n = 7)
  b <- withr::with_seed(2, matrix(stats::runif(12), 4, 3))
  theta <- c(2, 0.4, 0)
  expect_equal(correlation_matrix(dat$x, b, theta, "matern5_2"),
               matern_direct(dat$x, b, theta), tolerance = 1e-13)
  K <- correlation_matrix(dat$x, dat$x, theta, "matern5_2", nugget = 0.1)
  expect_equal(K, matern_direct(dat$x, dat$x, theta) + diag(0.1, 7), tolerance = 1e-13)
  moved <- dat$x
  moved[, 3] <- rev(moved[, 3])
  expect_equal(correlation_matrix(moved, b, theta, "matern5_2"),
               correlation_matrix(dat$x, b, theta, "matern5_2"))
  # many columns: the rows go in blocks
  wide <- withr::with_seed(3, matrix(stats::runif(3 * 4000), 4000, 3))
  expect_equal(correlation_matrix(dat$x, wide, theta, "matern5_2"),
               matern_direct(dat$x, wide, theta), tolerance = 1e-13)
  # predictions' cross-correlations, from prescaled inputs, are the same up to rounding
  expect_equal(cross_correlation(dat$x, wide, theta, "matern5_2"),
               matern_direct(dat$x, wide, theta), tolerance = 1e-13)
  expect_identical(cross_correlation(dat$x, b, c(0, 0, 0), "matern5_2"), matrix(1, 7, 4))
  # the factorisation's upper triangle alone, bit for bit
  up <- correlation_matrix(dat$x, dat$x, theta, "matern5_2", nugget = 0.1, upper = TRUE)
  expect_identical(up[upper.tri(up, diag = TRUE)], K[upper.tri(K, diag = TRUE)])
  # the Gaussian family is the compiled kernel, bit for bit
  expect_identical(correlation_matrix(dat$x, b, theta), kernel_exp(dat$x, b, theta, 0))
  # the likelihood's pairs describe the same matrix, with stored or recomputed columns
  upper <- matern_direct(dat$x, dat$x, theta)[upper.tri(diag(7))]
  for (P in list(pair_design(dat$x), pair_design(dat$x, budget = 0))) {
    expect_equal(corr_matern5_2(P, theta)$k, upper, tolerance = 1e-13)
  }
})

test_that("the Matern correlation of many inputs stays finite where its polynomial part would overflow", {
  # 400 inputs with s = 3 each: the polynomials multiply to 7^400 (1e338), the
  # correlation itself is exp(400 log 7 - 1200) = 2e-183
  x <- rbind(rep(0, 400), rep(0.3, 400))
  theta <- rep(20, 400)
  exact <- exp(400 * log(7) - 1200)
  expect_equal(correlation_matrix(x[1, , drop = FALSE], x[2, , drop = FALSE], theta, "matern5_2"),
               matrix(exact), tolerance = 1e-12)
  expect_equal(corr_matern5_2(pair_design(x), theta)$k, exact, tolerance = 1e-12)
  expect_equal(cross_correlation(x[1, , drop = FALSE], x[2, , drop = FALSE], theta,
                                 "matern5_2"), matrix(exact), tolerance = 1e-12)
})

test_that("the Matern likelihood and its gradient are right, also at theta_k = 0", {
  dat <- model_data(n = 10)
  P <- pair_design(dat$x)
  theta <- c(0.3, 1.2, 0)
  obj <- gp_objective(dat$y, P, fixed_g = 1e-3, corr = corr_matern5_2)
  dense <- dense_nll(dat$y, dat$x, theta, 1e-3, corr = function(x, t) matern_direct(x, x, t))
  expect_equal(obj$fn(theta), dense, tolerance = 1e-10)

  cases <- expand.grid(profile = c(TRUE, FALSE), g_est = c(TRUE, FALSE), mu = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    pairs <- if (i %% 2) P else pair_design(dat$x, budget = 0)
    obj <- gp_objective(dat$y, pairs, mu_est = cs$mu, profile = cs$profile, g_est = cs$g_est,
                        fixed_g = 1e-4, lambda = 0.4, scad = TRUE, corr = corr_matern5_2)
    par <- c(0.3, 1.2, 2.5, if (cs$g_est) log(1e-2), if (!cs$profile) log(0.5))
    expect_equal(obj$gr(par), fd_gradient(obj$fn, par), tolerance = 1e-6,
                 info = paste(names(cs), cs, collapse = " "))
  }
  # one-sided differences at the bound theta_3 = 0
  obj <- gp_objective(dat$y, P, fixed_g = 1e-4, corr = corr_matern5_2)
  h <- 1e-7
  expect_equal(obj$gr(theta)[3], (obj$fn(theta + c(0, 0, h)) - obj$fn(theta)) / h,
               tolerance = 1e-4)
})

test_that("multi() and kriging() take the Matern family; the default stays Gaussian", {
  dat <- model_data(n = 15)
  args <- model_args(dat, lambda = 0.02)
  fit <- multi(args, kernel = "matern5_2")
  expect_identical(fit$convergence, 0L)
  expect_identical(unname(fit$theta[1, 3]), 0)
  expect_gt(fit$loglik, multi(args)$loglik - 50)
  p <- kriging(dat$y, dat$x, dat$x[1:3, ], 1, c(3, 1, 0), 0, 0, kernel = "matern5_2")
  expect_equal(p$mup, dat$y[1:3], tolerance = 1e-8)
  xx <- dat$x[4:5, ] + 0.01
  expect_identical(kriging(dat$y, dat$x, xx, 1, c(3, 1, 0), 0, 1e-6),
                   kriging(dat$y, dat$x, xx, 1, c(3, 1, 0), 0, 1e-6, kernel = "gaussian"))
  expect_error(multi(args, kernel = "exp"), class = "tavrin_error_input")
  expect_snapshot(kriging(dat$y, dat$x, xx, 1, c(3, 1, 0), 0, 0, kernel = "cubic"),
                  error = TRUE)
})
