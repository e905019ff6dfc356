# Thirty runs of a smooth function of two inputs, and its values with noise of sd 0.3.
nugget_data <- function() {
  dat <- model_data(30, 2, seed = 3, f = function(x) sin(3 * x[, 1]) + x[, 2]^2)
  dat$noisy <- dat$y + withr::with_seed(4, stats::rnorm(30, sd = 0.3))
  dat
}

test_that("nugget = \"auto\" estimates the nugget of noisy data and keeps it fixed otherwise", {
  dat <- nugget_data()
  x <- dat$x
  smooth <- dat$y
  noisy <- dat$noisy
  args <- core_args(list(x = x, y = smooth), initialvals = rbind(c(0.5, 0.5), c(5, 5)))
  deterministic <- choose_nugget(args)
  expect_identical(deterministic$choice, "fixed")
  args$y <- noisy
  noise <- choose_nugget(args)
  expect_identical(noise$choice, "estimate")
  expect_gt(noise$statistic, stats::qchisq(0.95, 1))
  expect_gt(noise$g_estimate, 10 * args$fixed_g)
  expect_gte(noise$estimated$loglik, noise$fixed$loglik)
  # the estimated fit starts from every cold start of the fixed fit: from
  # fewer, it missed the noise of designs whose fixed fit interpolates it
  starts <- NULL
  local({
    local_mocked_bindings(optional_fit = function(a) {
      starts <<- a$initialvals
      NULL
    })
    choose_nugget(args, escape = TRUE)
  })
  expect_identical(starts, cbind(args$initialvals, start_nugget))

  # pgp() records the choice, and an explicit nugget is used as it is
  # so noisy a fit of 30 runs may put its nugget at the bound, which it reports
  fit <- suppressWarnings(pgp(x, noisy, lambda = c(0, 0.01), nfolds = 3),
                          classes = "tavrin_warning_diagnostic")
  expect_identical(fit$settings$nugget, "auto")
  expect_identical(fit$settings$nugget_choice, "estimate")
  expect_gt(fit$g, 1e-4)
  expect_output(print(fit), "nugget estimated \\(g = .*chosen by nugget = \"auto\"")
  fixed <- pgp(x, noisy, lambda = c(0, 0.01), nfolds = 3, nugget = "fixed")
  expect_identical(fixed$settings$nugget_choice, "fixed")
  expect_identical(fixed$g, 1e-6)
})

test_that("nugget = \"auto\" takes starts with or without a nugget column", {
  dat <- nugget_data()
  x <- dat$x
  y <- dat$noisy
  for (starts in list(matrix(1, 1, 2), matrix(c(1, 1, 0.01), 1, 3))) {
    fit <- suppressWarnings(pgp(x, y, lambda = 0.01, nfolds = 3, initialvals = starts),
                            classes = "tavrin_warning_diagnostic")
    expect_identical(fit$settings$nugget_choice, "estimate")
  }
})

test_that("nugget = \"auto\" lowers the fixed nugget of smooth data when the likelihood gains", {
  dat <- nugget_data()
  x <- dat$x
  args <- core_args(dat, initialvals = rbind(c(0.5, 0.5), c(5, 5)))
  ch <- choose_nugget(args)
  expect_identical(ch$choice, "fixed")
  # a rung of the ladder below fixed_g, no lower than its floor
  rungs <- args$fixed_g * 1e-2^(1:2)
  expect_true(any(abs(ch$fixed_g / rungs - 1) < 1e-9))
  expect_gt(ch$fixed$loglik, multi(args, penalty = FALSE)$loglik)
  # the path starts from the rung's solution alone
  expect_identical(ch$fixed$ends, matrix(ch$fixed$theta[1L, ], 1L))
  expect_identical(automatic_grid(modifyList(args, list(fixed_g = ch$fixed_g)), 4L, 1e-3,
                                  ch$fixed)$solved, ch$fixed$ends)
  fit <- pgp(x, sin(3 * x[, 1]) + x[, 2]^2, lambda = c(0, 0.01), nfolds = 3)
  expect_identical(fit$g, ch$fixed_g)
  expect_identical(fit$settings$fixed_g, fit$g)

  # The first rung's fit must converge and gain; the mocked fits gain nothing
  # after it.
  ml <- list(theta = matrix(1, 1, 2), loglik = 10)
  cases <- data.frame(convergence = c(0L, 52L, 0L, 52L), loglik = c(11, 11, 9, 20),
                      kept = c(1e-8, 1e-6, 1e-6, 1e-6))
  for (i in seq_len(nrow(cases))) {
    local_mocked_bindings(multi_fit = function(a, ...) {
      list(theta = matrix(1, 1, 2), loglik = cases$loglik[i],
           convergence = cases$convergence[i])
    })
    kept <- smallest_fixed_nugget(list(fixed_g = 1e-6, control = pgp_control()), ml)
    expect_identical(kept$args$fixed_g, cases$kept[i], info = paste("case", i))
  }
  # the ladder goes on, below the first rung on clear gains (2 units each
  # here) whether or not the line search stopped short, down to its floor
  local_mocked_bindings(multi_fit = function(a, ...) {
    list(theta = matrix(1, 1, 2), loglik = 10 - log10(a$fixed_g),
         convergence = if (a$fixed_g < 1e-9) 52L else 0L)
  })
  expect_equal(smallest_fixed_nugget(list(fixed_g = 1e-6, control = pgp_control()), ml)$args$fixed_g,
               1e-10)
  local_mocked_bindings(multi_fit = function(a, ...) {
    list(theta = matrix(1, 1, 2), loglik = 10 - log10(a$fixed_g) / 4, convergence = 0L)
  })
  margs <- list(fixed_g = 1e-6, control = pgp_control())
  expect_equal(smallest_fixed_nugget(margs, ml)$args$fixed_g, 1e-8)
  # a failed fit keeps fixed_g; approximate fits, and designs above the
  # control's limit, keep it without trying
  local_mocked_bindings(multi_fit = function(...) abort_fit("Cholesky failed.", NULL))
  expect_identical(smallest_fixed_nugget(margs, ml)$args$fixed_g, 1e-6)
  local_mocked_bindings(multi_fit = function(...) stop("not to be called"))
  margs$y <- numeric(10)
  approximate <- c(margs, list(approx = list(m = 5L)))
  expect_identical(smallest_fixed_nugget(approximate, ml)$args$fixed_g, 1e-6)
  margs$control <- pgp_control(smaller_nugget_max_n = 9)
  expect_identical(smallest_fixed_nugget(margs, ml)$args$fixed_g, 1e-6)
})

test_that("nugget = \"auto\" uses a fixed_g the user set as it is", {
  dat <- nugget_data()
  x <- dat$x
  y <- dat$y
  set.seed(1)
  default <- pgp(x, y, lambda = 0, nfolds = 3)
  expect_lt(default$settings$fixed_g, 1e-6)
  for (g in c(1e-6, 0.01)) {
    set.seed(1)
    fit <- pgp(x, y, lambda = 0, nfolds = 3, fixed_g = g)
    expect_identical(c(fit$settings$nugget_choice, fit$settings$fixed_g, fit$g),
                     c("fixed", g, g))
  }
})
