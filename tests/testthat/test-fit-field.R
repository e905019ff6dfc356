# A small field: 4 outputs of two active inputs and one inert one, of
# different sizes and offsets.
field_data <- function(n = 12, seed = 1) {
  dat <- model_data(n = n, seed = seed)
  t <- c(0.1, 0.4, 0.7, 1)
  y <- outer(dat$x[, 1], t, function(a, b) sin(5 * a * b)) * rep(c(1, 10, 0.1, 2), each = n) +
    outer(dat$x[, 2], t) + rep(c(0, 3, -1, 100), each = n)
  list(x = dat$x, y = y)
}

test_that("the field objective averages the dense likelihoods of its outputs", {
  dat <- field_data(n = 10)
  P <- pair_design(dat$x)
  k <- ncol(dat$y)
  theta <- c(0.8, 2, 0.3)
  for (mu in c(TRUE, FALSE)) {
    each <- vapply(seq_len(k), function(j) dense_nll(dat$y[, j], dat$x, theta, 1e-3, mu),
                   numeric(1))
    obj <- field_objective(dat$y, P, list(k = k, shared = FALSE), mu_est = mu, g_est = TRUE,
                           lambda = 0.5)
    expect_equal(obj$fn(c(theta, log(1e-3))),
                 mean(each) + 10 * penalty_value(theta, 0.5, TRUE), tolerance = 1e-10)
    # a shared variance: the likelihood of all n k values with one s2
    shared <- field_objective(dat$y, P, list(k = k, shared = TRUE), mu_est = mu,
                              fixed_g = 1e-3)
    s2 <- mean(vapply(seq_len(k), function(j) {
      2 * dense_nll(dat$y[, j], dat$x, theta, 1e-3, mu, s2 = 1) - 10 * log(2 * pi)
    }, numeric(1)) - sum(log(eigen(exp(-as.matrix(dist(sweep(dat$x, 2, sqrt(theta), "*")))^2) +
                                     diag(1e-3, 10))$values))) / 10
    joint <- mean(vapply(seq_len(k), function(j) {
      dense_nll(dat$y[, j], dat$x, theta, 1e-3, mu, s2 = s2)
    }, numeric(1)))
    expect_equal(shared$fn(theta), joint, tolerance = 1e-10)
  }
})

test_that("the field gradient matches finite differences, and the factor the outputs", {
  dat <- field_data(n = 10)
  theta <- c(0.3, 1.2, 2.5)
  cases <- expand.grid(g_est = c(TRUE, FALSE), shared = c(TRUE, FALSE), mu = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    P <- if (i %% 2) pair_design(dat$x) else pair_design(dat$x, budget = 0)
    par <- c(theta, if (cs$g_est) log(1e-2))
    obj <- field_objective(dat$y, P, list(k = 4, shared = cs$shared), mu_est = cs$mu,
                           g_est = cs$g_est, fixed_g = 1e-4, lambda = 0.4)
    expect_equal(obj$gr(par), fd_gradient(obj$fn, par), tolerance = 1e-6,
                 info = paste(names(cs), cs, collapse = " "))
  }
  # A shared variance sees the outputs through Y Y' only: a factor of fewer
  # columns gives the same value and gradient.
  y <- scale(cbind(dat$y, dat$y %*% matrix(runif(8), 4)))
  f <- field_factor(y)
  expect_lt(ncol(f), ncol(y))
  P <- pair_design(dat$x)
  full <- field_objective(y, P, list(k = 6, shared = TRUE), g_est = TRUE)
  small <- field_objective(f, P, list(k = 6, shared = TRUE), g_est = TRUE)
  par <- c(theta, log(1e-3))
  expect_equal(small$fn(par), full$fn(par), tolerance = 1e-10)
  expect_equal(small$gr(par), full$gr(par), tolerance = 1e-8)
})

test_that("pgp() fits a field: shared theta, zeros for the whole field, matrices out", {
  # a variance per output, so that the log-likelihood is each output's own
  withr::local_options(tavrin.field_shared_min = Inf)
  dat <- field_data(n = 20)
  x <- cbind(dat$x, x4 = withr::with_seed(3, runif(20)))
  colnames(x) <- paste0("x", 1:4)
  colnames(dat$y) <- c("t1", "t2", "t3", "t4")
  fit <- withr::with_seed(1, pgp(x, dat$y, nlambda = 4, nfolds = 4, ncores = 1,
                                 kernel = "gaussian"))
  expect_identical(unname(fit$theta[3:4] == 0), c(TRUE, TRUE))
  expect_length(fit$mu, 4)
  xnew <- withr::with_seed(4, matrix(runif(12), 3, 4, dimnames = list(NULL, colnames(x))))
  p <- predict(fit, xnew, se.fit = TRUE, interval = "prediction")
  expect_named(p, c("fit", "se.fit", "lwr", "upr"))
  for (m in p) expect_identical(dimnames(m), list(NULL, colnames(dat$y)))
  expect_identical(dimnames(fitted(fit)), list(NULL, colnames(dat$y)))
  expect_identical(dimnames(residuals(fit)), list(NULL, colnames(dat$y)))
  expect_true(all(p$lwr < p$fit & p$fit < p$upr))
  # each output's mean and standard errors are those of kriging with the shared
  # parameters and its own mean, variance and calibration factor
  j <- 2
  cal <- fit$calibration$output_scale
  expect_identical(dim(cal), c(length(fit$lambda), 4L))
  expect_true(all(cal >= 1))
  # each output's factor pools its squared held-out residuals over the grid
  # values up to each, and never narrows the intervals
  sums <- cbind(c(8, 40), c(2, 2))
  expect_equal(field_calibration(list(), sums, 4)$output_scale,
               cbind(c(sqrt(2), sqrt(6)), c(1, 1)))
  s2 <- fit$s2[j] * cal[fit$index_opt, j]^2
  ref <- kriging(dat$y[, j], fit$x, scale_inputs(xnew, fit$scaling), sigma2 = s2,
                 theta = unname(fit$theta), mu = fit$mu[j], g = fit$g)
  expect_equal(p$fit[, j], ref$mup, tolerance = 1e-8)
  expect_equal(p$se.fit[, j]^2, pmax(diag(ref$Sigmap) - s2 * fit$g * !deterministic(fit), 0),
               tolerance = 1e-6)
  imp <- importance(fit)
  expect_identical(dim(attr(imp, "per_output")$total), c(4L, 4L))
  expect_equal(imp$total[3:4], c(0, 0))
  # the joint log-likelihood of the outputs on their own scales
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 2L + 4L * 2L)
  expect_equal(as.numeric(ll), -sum(vapply(1:4, function(j) {
    dense_nll(dat$y[, j], fit$x, unname(fit$theta), fit$g)
  }, numeric(1))), tolerance = 1e-6)
  # the same fit by formula, cbind() on the left
  d <- data.frame(x, dat$y)
  by_formula <- withr::with_seed(1, pgp(cbind(t1, t2, t3, t4) ~ x1 + x2 + x3 + x4, data = d,
                                        nlambda = 4, nfolds = 4, ncores = 1,
                                        kernel = "gaussian"))
  expect_equal(coef(by_formula), coef(fit))
  # one column is a fit of one output, as a vector
  one <- withr::with_seed(1, pgp(x, dat$y[, 2, drop = FALSE], nlambda = 4, nfolds = 4,
                                 ncores = 1))
  vec <- withr::with_seed(1, pgp(x, dat$y[, 2], nlambda = 4, nfolds = 4, ncores = 1))
  expect_identical(coef(one), coef(vec))
})

test_that("by default the outputs share a variance relative to their own scales", {
  dat <- field_data(n = 20)
  fit <- withr::with_seed(1, pgp(dat$x, dat$y, lambda = c(0, 0.01), nfolds = 4, ncores = 1,
                                 kernel = "gaussian", nugget = "fixed"))
  expect_true(fit$settings$field$shared)
  # the variance of every output is the shared one times its own scale
  expect_equal(unname(fit$s2 / fit$scaling$y_scale^2), rep(fit$s2[[1]] / fit$scaling$y_scale[[1]]^2, 4))
  p <- predict(fit, dat$x[1:3, ])
  expect_equal(unname(p), unname(dat$y[1:3, ]), tolerance = 1e-3)
})

test_that("a constant output is predicted as its value and leaves the grid as it was", {
  dat <- field_data(n = 15)
  y <- cbind(dat$y, flat = 2)
  fit <- withr::with_seed(1, pgp(dat$x, y, nlambda = 3, nfolds = 3, ncores = 1,
                                 kernel = "gaussian", nugget = "fixed"))
  expect_true(is.finite(fit$lambda_max) && fit$lambda_max != 1)
  p <- predict(fit, dat$x[1:2, ] + 0.01, se.fit = TRUE)
  expect_equal(unname(p$fit[, "flat"]), c(2, 2))
  expect_true(all(p$se.fit[, "flat"] < 1e-100))
})

test_that("what a field cannot be fitted or used with is refused by name", {
  dat <- field_data(n = 12)
  y_na <- replace(dat$y, 5, NA)
  cases <- list(
    list(list(y = y_na), "`y` must hold finite numbers"),
    list(list(y = dat$y[-1, ]), "`y` must have 12 rows"),
    list(list(y = dat$y, approx = "vecchia"), "exact likelihood"),
    list(list(y = dat$y, profile = FALSE), "`profile` must be TRUE"),
    list(list(y = dat$y, cv_engine = "compiled"), "cv_engine")
  )
  for (cs in cases) {
    expect_error(do.call(pgp, c(list(x = dat$x), cs[[1]], list(ncores = 1))), cs[[2]],
                 class = "tavrin_error_input")
  }
  fit <- withr::with_seed(1, pgp(dat$x, dat$y, lambda = c(0, 0.1), nfolds = 3, ncores = 1,
                                 kernel = "gaussian", nugget = "fixed"))
  expect_error(simulate(fit), "4 outputs", class = "tavrin_error_input")
  expect_error(add_runs(fit, dat$x[1, ], dat$y[1, ]), "4 outputs", class = "tavrin_error_input")
  expect_error(predict(fit, cov = TRUE), "cov = TRUE", class = "tavrin_error_input")
  expect_error(plot(fit, type = "loo"), "\"field\"", class = "tavrin_error_input")
  expect_error(plot(fit, type = "field", run = 13), "`run`", class = "tavrin_error_input")
  expect_error(plot(fit, type = "path", run = 2), "`run`", class = "tavrin_error_input")
})

test_that("the field plots draw a run's leave-one-out field and the importance along it", {
  dat <- field_data(n = 12)
  fit <- withr::with_seed(1, pgp(dat$x, dat$y, lambda = c(0, 0.1), nfolds = 3, ncores = 1,
                                 kernel = "gaussian", nugget = "fixed"))
  # the leave-one-out field of a run is the kriging of it from the other runs
  at <- pgp_at(fit)
  loo <- field_loo(fit, at, NULL)
  j <- 3
  w <- solve(correlation_matrix(fit$x[-5, ], fit$x[-5, ], unname(at$theta), "gaussian", at$g))
  mu_j <- sum(w %*% dat$y[-5, j]) / sum(w)
  ref <- kriging(dat$y[-5, j], fit$x[-5, ], fit$x[5, , drop = FALSE], sigma2 = 1,
                 theta = unname(at$theta), mu = mu_j, g = at$g)
  expect_equal(unname(loo$fit[5, j]), ref$mup, tolerance = 1e-6)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit, type = "field", run = 2))
  expect_invisible(plot(fit, type = "importance"))
  single <- withr::with_seed(1, pgp(dat$x, dat$y[, 1], lambda = c(0, 0.1), nfolds = 3,
                                    ncores = 1))
  expect_error(plot(single, type = "field"), "several outputs", class = "tavrin_error_input")
})
