# next_runs(): the closed-form integrals, the criterion against a brute-force
# average of the kriging variance, the rank-one update against a rebuilt state,
# and the user-facing function.

ns <- asNamespace("Tavrin")

test_that("the one-input integrals of products of correlations match quadrature", {
  cases <- expand.grid(kernel = c("gaussian", "matern5_2"), theta = c(1e-5, 0.7, 30, 400),
                       stringsAsFactors = FALSE)
  # points inside, on the edge and outside the box, equal and apart
  a <- c(0.2, 0, 0.5, -0.2, 1.1, 0.9)
  b <- c(0.7, 0, 0.5, 0.3, 1.3, -0.1)
  lo <- -0.1
  hi <- 1.2
  for (i in seq_len(nrow(cases))) {
    kernel <- cases$kernel[i]
    theta <- cases$theta[i]
    k <- function(t, c) ns$corr_pairs(t, c, theta, kernel)
    brute <- mapply(function(a, b) {
      stats::integrate(function(t) k(t, a) * k(t, b), lo, hi, rel.tol = 1e-12,
                       subdivisions = 1000L)$value / (hi - lo)
    }, a, b)
    expect_equal(ns$integral_pairs(a, b, theta, lo, hi, kernel), brute, tolerance = 1e-9,
                 info = paste(kernel, theta))
  }
})

# A two-input design and the grid average of its kriging variance, by solve().
variance_fixture <- function(kernel) {
  X <- model_data(15, 2, seed = 3)$x
  model <- list(theta = c(4, 9), g = 1e-6, kernel = kernel, lo = c(0, 0.1), hi = c(1, 0.9))
  grid <- as.matrix(expand.grid((1:200 - 0.5) / 200, 0.1 + 0.8 * (1:200 - 0.5) / 200))
  average_variance <- function(D) {
    R <- ns$correlation_matrix(D, D, model$theta, kernel, model$g)
    r <- ns$correlation_matrix(grid, D, model$theta, kernel)
    mean(1 - rowSums(r * t(solve(R, t(r)))))
  }
  cand <- withr::with_seed(4, ns$candidate_levels(c(NA, NA), model$lo, model$hi, 40L))
  list(X = X, model = model, cand = cand, average_variance = average_variance)
}

test_that("the criterion is the drop in the box average of the kriging variance", {
  for (kernel in c("gaussian", "matern5_2")) {
    fx <- variance_fixture(kernel)
    st <- ns$variance_state(fx$X, fx$model, fx$cand, imspe = TRUE)
    for (p in list(c(0.3, 0.7), c(0.95, 0.12))) {
      drop <- fx$average_variance(fx$X) - fx$average_variance(rbind(fx$X, p))
      expect_equal(ns$point_score(st, p), drop, tolerance = 1e-3, info = kernel)
    }
    # the candidates' scores are the same computation as a single point's
    one <- vapply(seq_len(nrow(fx$cand$index)), function(i) {
      ns$point_score(st, mapply(function(lev, j) lev[j], fx$cand$levels, fx$cand$index[i, ]))
    }, numeric(1))
    expect_equal(ns$candidate_scores(st), one, tolerance = 1e-10)
  }
})

test_that("adding a run updates the state as a rebuild with that run would", {
  for (kernel in c("gaussian", "matern5_2")) for (imspe in c(TRUE, FALSE)) {
    fx <- variance_fixture(kernel)
    st <- ns$variance_state(fx$X, fx$model, fx$cand, imspe)
    added <- ns$add_point(ns$add_point(st, c(0.3, 0.7)), c(0.8, 0.2))
    rebuilt <- ns$variance_state(rbind(fx$X, c(0.3, 0.7), c(0.8, 0.2)), fx$model, fx$cand,
                                 imspe)
    expect_equal(ns$candidate_scores(added), ns$candidate_scores(rebuilt), tolerance = 1e-8)
    expect_equal(ns$point_score(added, c(0.5, 0.5)), ns$point_score(rebuilt, c(0.5, 0.5)),
                 tolerance = 1e-8)
  }
})

# input 3 enters weakly and inputs 4 and 5 not at all.
next_runs_fixture <- function(kernel = "gaussian") {
  x <- model_data(30, 5, seed = 1, names = c("a", "b", "c", "d", "e"))$x
  x[, 2] <- 10 + 5 * x[, 2]
  f <- function(x) sin(5 * x[, 1]) + ((x[, 2] - 10) / 5)^2 + 0.05 * x[, 3]
  fit <- withr::with_seed(2, pgp(x, f(x), kernel = kernel, nlambda = 4, nfolds = 3))
  list(x = x, f = f, fit = fit)
}

test_that("next_runs() proposes runs in the box, holds fixed inputs and spreads inert ones", {
  fx <- next_runs_fixture()
  fit <- fx$fit
  inert <- names(fit$theta)[fit$theta == 0]
  expect_true(length(inert) >= 1L)
  for (criterion in c("imspe", "variance")) {
    new <- withr::with_seed(5, next_runs(fit, n = 6, criterion = criterion))
    expect_s3_class(new, "data.frame")
    expect_named(new, colnames(fx$x))
    expect_identical(nrow(new), 6L)
    lo <- apply(fx$x, 2L, min)
    hi <- apply(fx$x, 2L, max)
    expect_true(all(t(new) >= lo - 1e-12 & t(new) <= hi + 1e-12))
    # spread over the inert inputs: distinct values, away from the runs there
    for (v in inert) expect_identical(length(unique(new[[v]])), 6L)
    gain <- attr(new, "criterion")$gain
    expect_identical(attr(new, "criterion")$name, criterion)
    expect_true(all(is.finite(gain) & gain > 0))
  }
  held <- next_runs(fit, n = 3, fixed = c(a = 0.25, d = 0), lower = c(b = 12),
                    upper = c(b = 13))
  expect_identical(held$a, rep(0.25, 3))
  expect_identical(held$d, rep(0, 3))
  expect_true(all(held$b >= 12 & held$b <= 13))
  expect_identical(nrow(next_runs(fit, n = 0)), 0L)
})

test_that("the batch avoids the runs before it, and the design loop with add_runs() runs", {
  fx <- next_runs_fixture("matern5_2")
  fit <- fx$fit
  active <- names(fit$theta)[fit$theta > 0]
  new <- withr::with_seed(6, next_runs(fit, n = 4))
  scaled <- sweep(as.matrix(new[active]), 2L, fit$scaling$x_range[active], `/`)
  expect_gt(min(stats::dist(scaled)), 0.05)
  for (step in 1:2) {
    new <- next_runs(fit, n = 3)
    fit <- add_runs(fit, new, fx$f(as.matrix(new)))
  }
  expect_identical(nobs(fit), 36L)
})

test_that("next_runs() serves a fit of an output field, with a gain per output", {
  x <- withr::with_seed(1, matrix(stats::runif(60), 20))
  Y <- cbind(a = sin(5 * x[, 1]), b = 10 * cos(3 * x[, 1]) + x[, 2])
  fit <- withr::with_seed(2, pgp(x, Y, nlambda = 3, nfolds = 3))
  new <- withr::with_seed(3, next_runs(fit, n = 2))
  gain <- attr(new, "criterion")$gain
  expect_identical(dim(gain), c(2L, 2L))
  expect_identical(colnames(gain), c("a", "b"))
  # the outputs share the correlation, so the gains differ by the variances alone
  expect_equal(unname(gain[, "b"] / gain[, "a"]), rep(gain[[1, "b"]] / gain[[1, "a"]], 2))
})

test_that("next_runs() uses the neighbour variance for approximate fits", {
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 5)
  fx <- next_runs_fixture()
  x <- withr::with_seed(3, matrix(stats::runif(400), 80, 5,
                                  dimnames = list(NULL, colnames(fx$x))))
  x[, 2] <- 10 + 5 * x[, 2]
  fit <- withr::with_seed(2, pgp(x, fx$f(x), approx = "vecchia", kernel = "gaussian",
                                 nlambda = 3, nfolds = 3))
  new <- withr::with_seed(7, next_runs(fit, n = 3))
  expect_identical(attr(new, "criterion")$name, "variance")
  expect_identical(nrow(unique(new)), 3L)
  expect_error(next_runs(fit, criterion = "imspe"), "nearest-neighbour approximation",
               class = "tavrin_error_input")
})

test_that("next_runs() refuses bad arguments by name", {
  fit <- next_runs_fixture()$fit
  cases <- list(
    list(args = list(n = -1), pattern = "`n`"),
    list(args = list(n = 1.5), pattern = "`n`"),
    list(args = list(criterion = "alc"), pattern = "`criterion`"),
    list(args = list(fixed = c(zz = 1)), pattern = "`fixed`.*unknown: zz"),
    list(args = list(fixed = c(a = NA)), pattern = "`fixed`"),
    list(args = list(lower = c(1, 2)), pattern = "`lower`.*one value per input"),
    list(args = list(lower = c(b = 14), upper = c(b = 12)), pattern = "`lower`.*b"),
    list(args = list(candidates = 0), pattern = "`candidates`"),
    list(args = list(spread = TRUE), pattern = "`spread`")
  )
  for (case in cases) {
    expect_error(do.call(next_runs, c(list(fit), case$args)), case$pattern,
                 class = "tavrin_error_input")
  }
  expect_error(next_runs(list()), "`object`", class = "tavrin_error_input")
  # the search's memory: candidates x runs
  big <- fit
  big$x <- big$x[rep(seq_len(30), 10), ]
  expect_error(next_runs(big, candidates = 1e5), "at most 66666 candidates",
               class = "tavrin_error_input")
})
