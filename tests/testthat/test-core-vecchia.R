# The nearest-neighbour likelihood, its neighbour sets and predictions, and
# approximate fits through pgp().

# Sets the session's seed, which later draws in the tests go on from.
vecchia_data <- function(n = 40, d = 3, seed = 3) {
  set.seed(seed)
  model_data(n, d, seed = NULL, f = "slow_square", noise = 0.01)
}

test_that("with every earlier run as a neighbour the approximation is the exact likelihood", {
  dat <- vecchia_data()
  P <- pair_design(dat$x)
  V <- vecchia_design(dat$x, c(2, 0.5, 0), m = nrow(dat$x) - 1L)
  cases <- expand.grid(kernel = kernel_choices, g_est = c(FALSE, TRUE), profile = c(TRUE, FALSE),
                       mu = c(TRUE, FALSE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    make <- function(objective, design) {
      objective(dat$y, design, mu_est = cs$mu, profile = cs$profile, g_est = cs$g_est,
                fixed_g = 1e-4, lambda = 0.01, corr = kernel_family(cs$kernel))
    }
    exact <- make(gp_objective, P)
    approx <- make(vecchia_objective, V)
    par <- c(1.5, 0.7, 0, if (cs$g_est) log(1e-3), if (!cs$profile) log(0.8))
    label <- paste(names(cs), cs, collapse = ", ")
    expect_equal(approx$fn(par), exact$fn(par), tolerance = 1e-10, label = label)
    expect_equal(approx$gr(par), exact$gr(par), tolerance = 1e-8, label = label)
    expect_equal(approx$evaluate(par)[c("mu", "s2")], exact$evaluate(par)[c("mu", "s2")],
                 tolerance = 1e-10, label = label)
  }
})

test_that("the gradient of the approximation with few neighbours is its derivative", {
  dat <- vecchia_data(n = 50, d = 3)
  V <- vecchia_design(dat$x, c(1, 1, 1), m = 4L)
  for (kernel in kernel_choices) {
    obj <- vecchia_objective(dat$y, V, g_est = TRUE, corr = kernel_family(kernel))
    par <- c(1.5, 0.7, 0.2, log(1e-3))
    numeric_grad <- vapply(seq_along(par), function(i) {
      h <- replace(numeric(length(par)), i, 1e-6)
      (obj$fn(par + h) - obj$fn(par - h)) / 2e-6
    }, numeric(1))
    expect_equal(obj$gr(par), numeric_grad, tolerance = 1e-5, label = kernel)
  }
})

test_that("blocks evaluated in chunks of runs, their squared differences formed on use, give the same likelihood", {
  dat <- vecchia_data(n = 60)
  whole <- vecchia_design(dat$x, c(1, 1, 1), m = 5L)
  chunked <- vecchia_design(dat$x, c(1, 1, 1), m = 5L, budget = 0, chunk_pairs = 100)
  expect_gt(length(chunked$chunks), 5L)
  for (kernel in kernel_choices) for (g_est in c(FALSE, TRUE)) {
    make <- function(design) {
      vecchia_objective(dat$y, design, g_est = g_est, lambda = 0.01, corr = kernel_family(kernel))
    }
    par <- c(1.5, 0.7, 0, if (g_est) log(1e-3))
    label <- paste(kernel, g_est)
    expect_equal(make(chunked)$fn(par), make(whole)$fn(par), tolerance = 1e-13, label = label)
    expect_equal(make(chunked)$gr(par), make(whole)$gr(par), tolerance = 1e-12, label = label)
  }
})

test_that("neighbours are the nearest earlier runs of an order that leaves the RNG alone", {
  set.seed(5)
  locs <- rbind(matrix(runif(300 * 2), 300), matrix(0.5, 3, 2)) # with repeated runs
  seed <- .Random.seed
  ord <- maxmin_order(locs)
  expect_identical(.Random.seed, seed)
  expect_identical(sort(ord), seq_len(nrow(locs)))
  expect_identical(maxmin_order(locs), ord)
  lo <- locs[ord, ]
  nn <- prior_neighbours(lo, 6L)
  for (j in c(2:8, sample(9:nrow(lo), 40))) {
    want <- brute_prior(lo, j, 6L)
    d_want <- colSums((t(lo[want[!is.na(want)], , drop = FALSE]) - lo[j, ])^2)
    d_got <- colSums((t(lo[nn[j, !is.na(nn[j, ])], , drop = FALSE]) - lo[j, ])^2)
    expect_true(all(nn[j, ] < j, na.rm = TRUE))
    expect_equal(d_got, d_want)
  }
  expect_true(all(is.na(nn[1, ])))
})

test_that("prediction from every run as a neighbour is exact kriging", {
  dat <- vecchia_data(n = 30)
  xx <- matrix(runif(12), 4)
  for (kernel in kernel_choices) {
    exact <- krige(dat$y, dat$x, xx, 0.7, c(2, 0.5, 0.1), 0.2, 1e-4, kernel)
    approx <- krige_vecchia(dat$y, dat$x, xx, 0.7, c(2, 0.5, 0.1), 0.2, 1e-4, kernel, 30L)
    expect_equal(approx$mup, exact$mup, tolerance = 1e-8, label = kernel)
    expect_equal(approx$var, diag(exact$Sigmap), tolerance = 1e-8, label = kernel)
  }
})

test_that("pgp() fits, prints and predicts through the approximation", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 8,
                       tavrin.vecchia_exact_predict_max = 0)
  dat <- vecchia_data(n = 60, d = 3)
  colnames(dat$x) <- c("a", "b", "c")
  set.seed(2)
  fit <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 4, nfolds = 3)
  expect_identical(fit$settings$approx, "vecchia")
  expect_length(fit$settings$order_theta, 3L)
  expect_output(print(fit), "nearest-neighbour \\(Vecchia\\) approximation, 8 neighbours")
  p <- predict(fit, dat$x[1:5, ], se.fit = TRUE)
  expect_true(all(is.finite(p$fit)) && all(p$se.fit >= 0))
  expect_lt(max(abs(p$fit - dat$y[1:5])), 0.1)
  expect_error(predict(fit, dat$x[1:2, ], cov = TRUE), class = "tavrin_error_input")
  set.seed(2)
  again <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 4, nfolds = 3)
  expect_identical(again$path, fit$path)
  expect_identical(again$cvm, fit$cvm)
  # up to the exact-prediction limit the same fit predicts by exact kriging,
  # with the covariance that brings
  small <- fit
  small$settings$control$vecchia_exact_predict_max <- 60
  expect_output(print(small), "8 neighbours per run, exact predictions")
  exact <- fit
  exact$settings$approx <- "none"
  expect_identical(predict(small, dat$x[1:5, ], cov = TRUE),
                   predict(exact, dat$x[1:5, ], cov = TRUE))
})

test_that("an approximate fit's support for its inputs comes from its own likelihood", {
  # with every earlier run as a neighbour the approximation is exact, so the
  # support must be the dense likelihood's
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 39)
  dat <- vecchia_data(n = 40)
  set.seed(2)
  fit <- pgp(dat$x, dat$y, approx = "vecchia", kernel = "gaussian", lambda = c(0, 0.01),
             nfolds = 3)
  theta <- fit$theta
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  lost <- vapply(which(theta > 0), function(k) {
    dense_nll(ys, fit$x, replace(theta, k, 0), fit$g) - dense_nll(ys, fit$x, theta, fit$g)
  }, numeric(1))
  expect_gt(length(lost), 1L)
  expect_equal(unname(fit$theta_support[theta > 0]), unname(lost), tolerance = 1e-6)
})

test_that("an approximate fit refines its chosen fit by the exact likelihood", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 5)
  dat <- vecchia_data(n = 80)
  fit_with <- function(refine_max, exact_predict_max = 3000) {
    withr::local_options(tavrin.vecchia_refine_max = refine_max,
                         tavrin.vecchia_exact_predict_max = exact_predict_max)
    set.seed(2)
    pgp(dat$x, dat$y, approx = "vecchia", kernel = "gaussian", nlambda = 4, nfolds = 3)
  }
  refined <- fit_with(3000)
  plain <- fit_with(0)
  j <- refined$index_opt
  expect_identical(refined$path$refined, j)
  expect_null(plain$path$refined)
  # the folds and the rest of the path are the approximation's
  expect_identical(refined$cvm, plain$cvm)
  expect_identical(refined$path$theta[-j, ], plain$path$theta[-j, ])
  # zeros held, and a better exact objective than the approximate solution's
  # (this fit estimates its nugget, which the solutions carry on the log scale)
  expect_true(all(refined$theta[plain$theta == 0] == 0))
  ys <- (refined$y - refined$scaling$y_center) / refined$scaling$y_scale
  g_est <- refined$settings$nugget_choice == "estimate"
  approximate <- c(plain$path$theta[j, ], if (g_est) log(plain$path$g[j]))
  args <- settings_fit_args(refined$settings, ys, refined$x, g_est,
                            matrix(approximate, 1L), refined$lambda[j])
  args$approx <- NULL
  setup <- fit_setup(args, likelihood_design(args))
  expect_lt(refined$path$objective[j], value_at(setup, refined$lambda[j], approximate))
  expect_equal(refined$path$loglik[j], -dense_nll(ys, refined$x, refined$theta, refined$g),
               tolerance = 1e-8)
  # its support is the exact likelihood's too
  theta <- refined$theta
  lost <- vapply(which(theta > 0), function(k) {
    dense_nll(ys, refined$x, replace(theta, k, 0), refined$g) -
      dense_nll(ys, refined$x, theta, refined$g)
  }, numeric(1))
  expect_equal(unname(refined$theta_support[theta > 0]), unname(lost), tolerance = 1e-6)
  expect_output(print(refined), "the chosen fit refined by the exact likelihood")
  expect_false(any(grepl("refined", capture.output(print(plain)))))
  more <- add_runs(refined, dat$x[1:3, ] / 2, dat$y[1:3])
  expect_identical(more$path$refined, j)
  # past the exact-prediction limit, on a subset of the runs: its row keeps
  # the approximation's log-likelihood of all the runs, as the support does
  part <- fit_with(50, exact_predict_max = 0)
  expect_identical(c(part$path$refined, part$path$refined_runs), c(j, 50L))
  expect_length(unique(refinement_runs(part$settings, 80)), 50L)
  a <- settings_fit_args(part$settings, ys, part$x, g_est, matrix(0, 1L, 3L), 0)
  a$g <- FALSE
  a$fixed_g <- part$g
  obj <- objective_for(list(a = a, P = likelihood_design(a)), lambda = 0)
  expect_equal(part$path$loglik[j], -obj$evaluate(unname(part$theta))$nll, tolerance = 1e-8)
  expect_output(print(part), "refined by the exact likelihood of 50 runs")
  expect_false(isTRUE(all.equal(part$theta, plain$theta)))
})

test_that("approx chooses by size and refuses the compiled engine", {
  dat <- vecchia_data(n = 20)
  control <- pgp_control()
  expect_identical(resolve_approx("auto", 20, "r", control, NULL), "none")
  expect_identical(resolve_approx("auto", control$vecchia_min_n + 1, "r", control, NULL),
                   "vecchia")
  expect_error(pgp(dat$x, dat$y, approx = "vecchia", cv_engine = "compiled"),
               class = "tavrin_error_input")
  expect_error(pgp(dat$x, dat$y, approx = "fast"), class = "tavrin_error_input")
})

test_that("the cross-validation of a large approximate fit sees a subset of the runs", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 6,
                       tavrin.vecchia_cv_max = 45)
  dat <- vecchia_data(n = 70, d = 2)
  set.seed(4)
  fit <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 3, nfolds = 3)
  cv_runs <- fit$settings$cv_runs
  expect_length(cv_runs, 45L)
  expect_identical(dim(fit$foldid), c(70L, 1L))
  held_out <- fit$cv_predictions$fit[, 1L, 1L]
  expect_identical(which(!is.na(held_out)), cv_runs)
  expect_equal(sum(fit$cv_values[1L, , "mse"] >= 0), 3L)
  expect_output(print(fit), "3-fold cross-validation on 45 of the runs")
})

test_that("an approximate fit is the same on a cluster's workers as in sequence", {
  skip_unless_full_tests()
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if(!nzchar(system.file(package = "Tavrin")), "Tavrin not installed for workers")
  # the approximation's options are read here and must reach the workers in the tasks
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 6,
                       tavrin.vecchia_cv_max = 45, tavrin.parallel_min_n = 0)
  dat <- vecchia_data(n = 70, d = 2)
  fit <- function() {
    set.seed(4)
    f <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 3, nfolds = 3)
    f[names(f) != "call"]
  }
  future::plan(future::sequential)
  sequential <- fit()
  withr::defer(future::plan(future::sequential))
  future::plan(future::cluster, workers = 2, rscript_libs = .libPaths())
  expect_identical(fit(), sequential)
})

test_that("held-out neighbour predictions leave the run out", {
  dat <- vecchia_data(n = 30)
  held <- c(2L, 17L, 30L)
  loo <- krige_vecchia_loo(dat$y, dat$x, held, 0.7, c(2, 0.5, 0.1), 0.2, 1e-4, "gaussian", 10L)
  for (i in seq_along(held)) {
    r <- held[i]
    without <- krige_vecchia(dat$y[-r], dat$x[-r, ], dat$x[r, , drop = FALSE], 0.7,
                             c(2, 0.5, 0.1), 0.2, 1e-4, "gaussian", 10L)
    expect_equal(c(loo$mup[i], loo$var[i]), c(without$mup, without$var), tolerance = 1e-12)
  }
})

test_that("a large approximate fit fits its path to a spread subset and predicts from all runs", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 6,
                       tavrin.vecchia_cv_max = 30, tavrin.vecchia_fit_max = 50,
                       tavrin.vecchia_refine_max = 20, tavrin.vecchia_exact_predict_max = 0)
  set.seed(4)
  x <- matrix(runif(160), ncol = 2)
  dat <- list(x = x, y = sin(3 * x[, 1]) + x[, 2])
  fit <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 3, nfolds = 3)
  runs <- fit_runs(fit$settings, 80)
  expect_identical(fit$path$fit_runs, 50L)
  expect_length(runs, 50L)
  expect_true(all(refinement_runs(fit$settings, 80) %in% runs))
  # the folds draw from the path's runs, and keep their layout over all the runs
  expect_length(fit$settings$cv_runs, 30L)
  expect_true(all(fit$settings$cv_runs %in% runs))
  expect_identical(dim(fit$foldid), c(80L, 1L))
  expect_identical(which(!is.na(fit$cv_predictions$fit[, 1L, 1L])), fit$settings$cv_runs)
  # the runs the path left out are still kriged from: predicted at themselves
  out <- setdiff(seq_len(80), runs)[1:5]
  expect_lt(max(abs(predict(fit, dat$x[out, ]) - dat$y[out])), 1e-3 * sd(dat$y))
  expect_output(print(fit), "the path fitted to 50 of the runs")
  # the calibration of the chosen fit comes from held-out neighbour predictions
  expect_true(is.finite(calibration_scale(fit)) && calibration_scale(fit) > 0)
})

test_that("the nugget choice of an approximate fit on a subset still tells noise", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 6,
                       tavrin.vecchia_refine_max = 60)
  set.seed(5)
  x <- matrix(runif(240), ncol = 2)
  smooth <- sin(3 * x[, 1]) + x[, 2]
  noisy <- smooth + rnorm(120, sd = 0.05)
  fit_of <- function(y) pgp(x, y, approx = "vecchia", kernel = "gaussian", nlambda = 3, nfolds = 3)
  expect_identical(fit_of(noisy)$settings$nugget_choice, "estimate")
  expect_identical(fit_of(smooth)$settings$nugget_choice, "fixed")
})

test_that("a fit past its refinement's runs keeps kriging weights for exact means", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 6,
                       tavrin.vecchia_refine_max = 40)
  dat <- vecchia_data(n = 70, d = 2)
  set.seed(4)
  fit <- pgp(dat$x, dat$y, approx = "vecchia", nlambda = 3, nfolds = 3)
  expect_identical(fit$kriging_weights$index, fit$index_opt)
  xx <- matrix(runif(10), 5)
  p <- predict(fit, xx, se.fit = TRUE)
  plain <- fit
  plain$kriging_weights <- NULL
  exact <- predict(plain, xx, se.fit = TRUE)
  expect_equal(p$fit, exact$fit, tolerance = 1e-10)
  # the variances are those of the neighbour predictions, never below exact ones
  far <- plain
  far$settings$control$vecchia_exact_predict_max <- 0
  expect_equal(p$se.fit, predict(far, xx, se.fit = TRUE)$se.fit, tolerance = 1e-10)
  expect_true(all(p$se.fit >= exact$se.fit * (1 - 1e-8)))
  # another position of the path, the covariance and added runs predict exactly
  expect_identical(predict(fit, xx, s = fit$lambda[1]), predict(plain, xx, s = fit$lambda[1]))
  expect_identical(predict(fit, xx, cov = TRUE), predict(plain, xx, cov = TRUE))
  # their calibration: exact leave-one-out errors over the neighbours' standard errors
  ys <- standardise_response(fit$y, fit$scaling)
  at <- pgp_at(fit)
  held <- setdiff(seq_len(70), refinement_runs(fit$settings, 70))
  z <- vapply(held, function(i) {
    loo <- krige(ys[-i], fit$x[-i, ], fit$x[i, , drop = FALSE], at$s2, at$theta, at$mu, at$g,
                 fit$settings$kernel)
    nb <- krige_vecchia_loo(ys, fit$x, i, at$s2, at$theta, at$mu, at$g, fit$settings$kernel,
                            prediction_neighbours(6))
    (ys[i] - loo$mup) / sqrt(nb$var)
  }, numeric(1))
  expect_equal(calibration_scale(fit), coverage_scale(z, fit$calibration$df), tolerance = 1e-6)
  more <- add_runs(fit, dat$x[1:2, ] / 2, dat$y[1:2])
  expect_identical(more$calibration, fit$calibration)
  refit <- more
  refit$kriging_weights <- NULL
  expect_equal(predict(more, xx), predict(refit, xx), tolerance = 1e-10)
})
