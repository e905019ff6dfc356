plot_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      withr::with_seed(3, {
        x <- matrix(runif(60), ncol = 3)
        fit <<- pgp(x, sin(5 * x[, 1]) + x[, 2], nlambda = 5, nfolds = 3)
      })
    }
    fit
  }
})

test_that("every plot type draws", {
  fit <- plot_fit()
  pdf(NULL)
  on.exit(dev.off())
  calls <- list(
    list(), list(type = "cv", criterion = c("mse", "score", "dpe", "md")),
    list(type = "path"), list(type = "path", s = "lambda_min", criterion = "dpe"),
    list(type = "loo"), list(type = "loo", s = fit$lambda[1], main = "LOO")
  )
  for (args in calls) {
    expect_identical(do.call(plot, c(list(fit), args)), fit)
  }
  # A grid without 0, and grids of one value.
  for (keep in list(2:5, 3L, 1L)) {
    part <- fit
    part$lambda <- fit$lambda[keep]
    part$cvm <- fit$cvm[keep, , drop = FALSE]
    part$cvsd <- fit$cvsd[keep, , drop = FALSE]
    part$path <- lapply(fit$path, function(v) if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep])
    part$index[] <- 1L
    part$index_opt <- 1L
    expect_silent(plot(part))
    expect_silent(plot(part, type = "path"))
  }
  # Every input at 0 along the grid.
  part <- fit
  part$path$theta[] <- 0
  expect_silent(plot(part, type = "path"))
})

test_that("plot() refuses what it cannot draw", {
  fit <- plot_fit()
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, type = "curve"), class = "tavrin_error_input")
  expect_error(plot(fit, criterion = c("mse", "rmse")), class = "tavrin_error_input")
  expect_error(plot(fit, s = "lambda_min"), class = "tavrin_error_input")
  expect_error(plot(fit, type = "path", s = 123), class = "tavrin_error_input")
})
