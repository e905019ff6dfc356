diagnostic_classes <- function(expr) {
  classes <- character()
  withCallingHandlers(expr, tavrin_warning_diagnostic = function(w) {
    classes <<- c(classes, class(w)[1L])
    invokeRestart("muffleWarning")
  })
  classes
}

test_that("a gross outlier warns, names its run and shows in summary(); a clean fit is quiet", {
  dat <- model_data(40, 3, seed = 2, f = "square", names = c("x1", "x2", "x3"))
  expect_length(diagnostic_classes(clean <- pgp(dat$x, dat$y, nlambda = 4, ncores = 1)), 0)
  expect_length(clean$diagnostics, 0)
  y <- dat$y
  y[7] <- y[7] + 10 * stats::sd(y)
  expect_warning(fit <- pgp(dat$x, y, nlambda = 4, ncores = 1),
                 class = "tavrin_warning_diagnostic_outlier", regexp = "^Run 7 ")
  expect_named(fit$diagnostics)
  expect_true("outlier" %in% names(fit$diagnostics))
  expect_output(print(fit), "Diagnostics: .*outlier")
  expect_output(print(summary(fit)), "Run 7 has a response")
})

test_that("bounds, noise and a screening that turns back are diagnosed from the fit", {
  dat <- model_data(40, 3, seed = 2, f = "square", names = c("x1", "x2", "x3"))
  fit <- suppressWarnings(pgp(dat$x, dat$y, lambda = c(0, 0.01, 0.1), ncores = 1))
  cases <- list(
    theta_bound = function(f) {
      f$theta[2] <- f$settings$theta_bounds[2]
      f
    },
    nugget_bound = function(f) {
      f$settings$nugget_choice <- "estimate"
      f$g <- 1
      f
    },
    noise = function(f) {
      f$settings$nugget_choice <- "estimate"
      f$s2 <- stats::var(f$y)
      f$g <- 0.8
      f
    },
    unstable = function(f) {
      f$index_opt <- 2L
      f$path$theta[, 3] <- c(0, 0, 0.5)
      f
    }
  )
  for (k in names(cases)) {
    expect_named(fit_diagnostics(cases[[k]](fit)), k)
    expect_warning(warn_diagnostics(list(diagnostics = fit_diagnostics(cases[[k]](fit)))),
                   class = paste0("tavrin_warning_diagnostic_", k))
  }
  # a nugget estimated below half the variance, or inputs leaving as the penalty grows,
  # are no cause for a warning
  f <- cases$noise(fit)
  f$g <- 0.4
  expect_length(fit_diagnostics(f), 0)
  f <- fit
  f$path$theta[, 3] <- c(0.5, 0, 0)
  expect_length(fit_diagnostics(f), 0)
})
