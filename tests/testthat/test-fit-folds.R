test_that("runs within the tolerance in every rescaled input share a site", {
  x <- rbind(c(0, 0), c(1, 1), c(0, 0), c(0.5, 0.5), c(0.5 + 1e-13, 0.5), c(0.5 + 1e-9, 0.5))
  expect_identical(replicate_sites(x), c(1L, 2L, 1L, 3L, 3L, 4L))
  # the tolerance is relative to each input's range; a constant input separates nothing
  expect_identical(replicate_sites(cbind(1e6 * x[, 1], 7)), c(1L, 2L, 1L, 3L, 3L, 4L))
  expect_identical(replicate_sites(matrix(1:4, 4)), 1:4)
})

test_that("drawn folds keep every site's runs together and reproduce distinct draws", {
  sites <- rep(1:7, times = c(5, 1, 2, 5, 5, 1, 3))
  folds <- withr::with_seed(3, draw_folds(length(sites), 3L, 2L, sites))
  for (r in 1:2) expect_true(all(tapply(folds[, r], sites, function(f) length(unique(f))) == 1))
  expect_setequal(folds, 1:3)
  # distinct runs: the draw of the former fold assignment
  expect_identical(withr::with_seed(3, draw_folds(10L, 3L, 1L)),
                   withr::with_seed(3, matrix(sample(rep_len(1:3, 10)), 10, 1)))
  # fewer sites than folds: one site per fold
  expect_setequal(withr::with_seed(1, draw_folds(6L, 5L, 1L, rep(1:3, 2))), 1:3)
})

test_that("a fit of replicated runs holds out whole sites and says so", {
  dat <- model_data(n = 10)
  x <- dat$x[rep(1:10, each = 2), ]
  y <- rep(dat$y, each = 2)
  fit <- pgp(x, y, lambda = c(0, 0.1), nfolds = 5, ncores = 1)
  expect_true(all(fit$foldid[c(TRUE, FALSE), ] == fit$foldid[c(FALSE, TRUE), ]))
  expect_identical(fit$settings$n_sites, 10L)
  expect_output(print(fit), "Replicates: the 20 runs hold 10 distinct design points")
  # a user's split is used as given
  own <- rep(1:4, 5)
  expect_identical(pgp(x, y, lambda = 0, foldid = own, ncores = 1)$foldid, matrix(own))
  # as many folds as sites: leave one design point out
  loo <- pgp(x, y, lambda = 0, nfolds = 10, ncores = 1)
  expect_output(print(loo), "leave-one-design-point-out")
  expect_error(pgp(x, y, lambda = 0, fixed_g = 0, nugget = "fixed", ncores = 1),
               class = "tavrin_error_input", regexp = "`fixed_g` must be positive")
  expect_no_error(pgp(x[-1, ], y[-1], lambda = 0, nugget = "estimate", fixed_g = 0,
                      ncores = 1))
  expect_error(suppressWarnings(pgp(x[rep(1, 6), ], y[1:6], lambda = 0, ncores = 1)),
               class = "tavrin_error_input", regexp = "at least 2 distinct design points")
})

test_that("leaving a site out takes all its runs, as universal kriging from the others", {
  x <- withr::with_seed(4, matrix(stats::runif(16), 8))
  x <- rbind(x, x[2, ], x[2, ])
  y <- sin(4 * x[, 1]) + x[, 2]
  sites <- replicate_sites(x)
  theta <- c(3, 1)
  v <- loo_site_var(y, x, theta, 1e-4, 0.8, sites)
  block <- which(sites == sites[2])
  R <- exp(-as.matrix(stats::dist(sweep(x, 2, sqrt(theta), "*")))^2) + diag(1e-4, 10)
  o <- setdiff(1:10, block)
  Ri <- solve(R[o, o])
  r <- R[o, block]
  u <- 1 - colSums(Ri %*% r)
  cov <- 0.8 * (R[block, block] - t(r) %*% Ri %*% r + outer(u, u) / sum(Ri))
  expect_equal(v[block], unname(diag(cov)))
  # a run alone at its site: the leave-one-out variance
  expect_equal(v[-block], loo_standardised(y, x, theta, 1e-4, 0.8)$var[-block])
})
