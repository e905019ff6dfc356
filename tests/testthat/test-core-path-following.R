test_that("a fold warm-started from the all-data path matches cold starts at less cost", {
  lambda <- c(0, 0.005, 0.05, 0.3)
  for (g in c(FALSE, TRUE)) {
    dat <- model_data(n = 40, d = 4, seed = 2)
    if (g) dat$y <- dat$y + withr::with_seed(1, stats::rnorm(40, sd = 0.05))
    fold <- list(x = dat$x[-(1:8), ], y = dat$y[-(1:8)])
    iv <- cbind(rbind(rep(0.5, 4), rep(5, 4)), if (g) 1e-3)
    full <- multi(model_args(dat, g = g, lambda = lambda, initialvals = iv))
    args <- model_args(fold, g = g, lambda = lambda, initialvals = iv)
    cold <- multi(args)
    warm <- multi(args, warm = cbind(full$theta, if (g) log(full$g)))
    expect_true(all(warm$objective <= cold$objective + 1e-4 * abs(cold$objective)),
                label = paste("nugget estimated:", g))
    expect_lt(sum(warm$evaluations), sum(cold$evaluations))
    expect_identical(warm$lambda, lambda)
  }
  # without a penalty: one row
  ml <- multi(args, penalty = FALSE, warm = cbind(full$theta[1, , drop = FALSE], log(full$g[1])))
  expect_identical(dim(ml$theta), c(1L, 4L))
})

test_that("a path started from the unpenalised fit's end points matches cold starts", {
  lambda <- c(0, 0.005, 0.05, 0.3)
  for (g in c(FALSE, TRUE)) {
    dat <- model_data(n = 40, d = 4, seed = 3)
    if (g) dat$y <- dat$y + withr::with_seed(1, stats::rnorm(40, sd = 0.05))
    iv <- cbind(rbind(rep(0.5, 4), rep(2, 4), rep(5, 4)), if (g) 1e-4)
    a <- new_fit_args(dat$y, dat$x, mu = TRUE, g = g, fixed_g = 1e-6, profile = TRUE,
                      scad = TRUE, initialvals = iv, lambda = lambda, theta_lower = 0,
                      theta_upper = 100)
    ml <- multi_fit(a, penalty = FALSE)
    # the end points in the layout of warm starts: theta, then the log-nugget
    expect_identical(ncol(ml$ends), 4L + g)
    expect_equal(ml$ends[1, ], c(ml$theta[1, ], if (g) log(ml$g[1])), ignore_attr = TRUE)
    cold <- multi_fit(a)
    solved <- multi_fit(a, solved = ml$ends)
    expect_true(all(solved$objective <= cold$objective + 1e-6 * abs(cold$objective)),
                label = paste("nugget estimated:", g))
    expect_lt(solved$evaluations[1], cold$evaluations[1] / 3)
  }
})

test_that("warm starts are checked against the grid and the parameter layout", {
  args <- model_args(lambda = c(0, 0.1))
  for (w in list(matrix(0.5, 1, 3), matrix(0.5, 2, 4), matrix(NA_real_, 2, 3), "a")) {
    expect_error(multi(args, warm = w), "`warm` must be a matrix of finite numbers",
                 class = "tavrin_error_input")
  }
  expect_error(multi(model_args(g = TRUE, lambda = 0.1), warm = matrix(0.5, 1, 3)),
               "4 columns \\(theta, then the log-nugget\\), not 1 x 3")
})

test_that("cold starts on nested subsets reach the optimum of a direct search", {
  expect_identical(lapply(c(100, 239, 240, 1000, 4000), cascade_sizes),
                   list(integer(0), integer(0), 60L, c(62L, 250L), c(62L, 250L, 1000L)))
  # the space-filling order takes every row once, repeated rows last
  x <- rbind(diag(3), diag(3), 0.5)
  ord <- spread_order(x, 7)
  expect_setequal(ord, 1:7)
  expect_identical(ord[1], 7L)

  x <- withr::with_seed(3, matrix(stats::runif(500), 250, 2))
  args <- model_args(list(x = x, y = sin(4 * x[, 1]) + x[, 2]^2), lambda = c(0, 0.05))
  via <- multi(args)
  local_mocked_bindings(cascade_sizes = function(n) integer(0))
  direct <- multi(args)
  expect_equal(via$objective, direct$objective, tolerance = 1e-5)
  expect_equal(via$theta, direct$theta, tolerance = 1e-2)
})

test_that("a warm start's zeros are not imposed: the fold decides its inputs itself", {
  dat <- model_data(n = 30, d = 3, seed = 3)
  args <- model_args(dat, lambda = c(0, 0.001))
  cold <- multi(args)
  expect_true(all(cold$theta[, 1] > 0))
  # a start that drops the first (influential) input
  warm <- multi(args, warm = cbind(0, cold$theta[, -1]))
  expect_true(all(warm$theta[, 1] > 0))
  expect_equal(warm$objective, cold$objective, tolerance = 1e-6)
})

test_that("fits within the optimiser's tolerance of the best are ties, the earliest first", {
  fits <- function(values) lapply(values, function(v) list(value = v))
  cases <- list(
    list(values = c(-200, -200 - 1e-9, -150), order = c(1L, 2L, 3L)),  # a tie
    list(values = c(-200, -200 - 1e-3, -150), order = c(2L, 1L, 3L)),  # a real gain
    list(values = c(5, 1, 1 + 1e-12), order = c(2L, 3L, 1L))
  )
  for (case in cases) {
    expect_identical(Tavrin:::by_value(fits(case$values)), case$order,
                     info = toString(case$values))
  }
})

test_that("a start better than where its subsets lead is polished as it is", {
  a <- core_args(model_data(n = 240, d = 2, seed = 5), lambda = 0)
  s <- fit_setup(a, pair_design(a$x), select = FALSE)
  best <- path_step(s, 0, c(1, 1))
  # subsets that lead into the white-noise corner, as a rough response can, or
  # to the optimum
  real <- path_step
  lead_to <- c(100, 100)
  local_mocked_bindings(path_step = function(s, lambda, from, hold = FALSE) {
    if (s$n < 240) return(list(par = lead_to, evaluations = 1))
    real(s, lambda, from, hold)
  })
  expect_equal(cold_step(s, 0, best$par)$value, best$value, tolerance = 1e-10)
  lead_to <- best$par
  expect_equal(cold_step(s, 0, c(100, 100))$value, best$value, tolerance = 1e-10)
})

test_that("a first fit in the white-noise corner is made again from larger starts", {
  a <- core_args(model_data(n = 20, d = 2, seed = 5), initialvals = matrix(0.5, 1, 2))
  corner <- list(theta = matrix(100, 1, 2), objective = 10)
  inside <- list(theta = matrix(c(5, 0), 1, 2), objective = 3)
  cases <- list(
    list(first = corner, second = inside, escape = TRUE, calls = 2, kept = inside),
    list(first = corner, second = inside, escape = FALSE, calls = 1, kept = corner),
    list(first = corner, second = corner, escape = TRUE, calls = 2, kept = corner),
    list(first = inside, second = corner, escape = TRUE, calls = 1, kept = inside)
  )
  for (case in cases) {
    starts <- list()
    local_mocked_bindings(multi_fit = function(a, penalty, ...) {
      starts[[length(starts) + 1L]] <<- a$initialvals
      if (length(starts) == 1L) case$first else case$second
    })
    expect_identical(first_fit(a, case$escape), case$kept)
    expect_length(starts, case$calls)
    if (case$calls == 2) expect_identical(starts[[2]], corner_initialvals(2))
  }
})
