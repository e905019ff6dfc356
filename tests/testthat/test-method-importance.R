# Fits of y = sin(5 x1) + 0.7 x2 + 2 x1 x2 on 20 runs (x3 inert), by each kernel.
small_fit <- function(x, y, kernel = "gaussian") {
  withr::with_seed(2, pgp(x, y, lambda = c(0, 0.01), nfolds = 3, nugget = "fixed",
                          kernel = kernel))
}

importance_fit <- local({
  fits <- list()
  function(kernel = "gaussian") {
    if (is.null(fits[[kernel]])) {
      dat <- model_data(20, 3, seed = 1, f = "interaction")
      fits[[kernel]] <<- small_fit(dat$x, dat$y, kernel)
    }
    fits[[kernel]]
  }
})

# Gauss-Legendre nodes and weights on [0, 1] (Golub-Welsch).
gauss_legendre <- function(m) {
  k <- seq_len(m - 1L)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1L)] <- J[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  list(x = (e$values + 1) / 2, w = e$vectors[1L, ]^2)
}

# Mean, variance and Sobol indices of predict(fit) over the training box of a
# fit with three inputs, by a tensor Gauss-Legendre rule of m^3 points.
tensor_sobol <- function(fit, m) {
  q <- gauss_legendre(m)
  sc <- fit$scaling
  unit <- as.matrix(expand.grid(q$x, q$x, q$x))
  newdata <- sweep(sweep(unit, 2, sc$x_range, "*"), 2, sc$x_min, "+")
  colnames(newdata) <- names(fit$theta)
  # In chunks: predict() forms the covariance of the points it is given.
  chunks <- split(seq_len(nrow(newdata)), seq_len(nrow(newdata)) %/% 200L)
  M <- array(unlist(lapply(chunks, function(i) predict(fit, newdata[i, , drop = FALSE])),
                    use.names = FALSE), c(m, m, m))
  W <- outer(outer(q$w, q$w), q$w)
  E <- sum(W * M)
  V <- sum(W * (M - E)^2)
  main <- total <- numeric(3)
  for (k in 1:3) {
    given_k <- apply(W * M, k, sum) / q$w
    main[k] <- sum(q$w * (given_k - E)^2) / V
    w_rest <- apply(W, -k, sum)
    given_rest <- apply(W * M, -k, sum) / w_rest
    total[k] <- 1 - sum(w_rest * (given_rest - E)^2) / V
  }
  list(mean = E, variance = V, main = main, total = total)
}

test_that("the one-dimensional integrals match numerical quadrature", {
  correlation <- list(
    gaussian = function(t, th) exp(-th * t^2),
    matern5_2 = function(t, th) {
      s <- sqrt(5 * th) * abs(t)
      (1 + s + s^2 / 3) * exp(-s)
    }
  )
  # Split at the kinks of the Matern correlation, so that integrate() is accurate.
  quadrature <- function(f, at) {
    br <- sort(unique(c(0, 1, pmin(pmax(at, 0), 1))))
    sum(vapply(seq_len(length(br) - 1L), function(i) {
      stats::integrate(f, br[i], br[i + 1L], rel.tol = 1e-13, abs.tol = 0)$value
    }, numeric(1)))
  }
  # Tiny to large theta; runs at the ends, inside, together, and outside [0, 1]
  # (as runs added by add_runs() may be).
  points <- c(0, 0.3, 0.3, 1, -0.4, 1.7)
  for (name in names(correlation)) {
    kern <- list(k = correlation[[name]], ints = Tavrin:::kernel_integrals(name))
    for (theta in c(1e-9, 1e-3, 0.4, 3, 60, 400)) {
      single <- vapply(points, function(a) {
        quadrature(function(x) kern$k(x - a, theta), a)
      }, numeric(1))
      pair <- outer(points, points, Vectorize(function(a, b) {
        quadrature(function(x) kern$k(x - a, theta) * kern$k(x - b, theta), c(a, b))
      }))
      # Logarithms agreeing to 1e-12 are integrals agreeing to a relative 1e-12.
      info <- paste(name, theta)
      expect_lt(max(abs(kern$ints$log_single(points, theta) - log(single))), 1e-12)
      # Far apart at large theta, the quadrature underflows to 0.
      seen <- pair > 0
      expect_lt(max(abs(kern$ints$log_pair(points, points, theta) - log(pair))[seen]), 1e-12)
    }
  }
})

test_that("the closed form matches a tensor quadrature of the predictive mean", {
  for (kernel in c("gaussian", "matern5_2")) {
    fit <- importance_fit(kernel)
    # Runs outside the training ranges change the mean, not the input box.
    wider <- add_runs(fit, rbind(c(1.3, 0.5, 0.2), c(-0.2, 0.9, 0.7)),
                      c(sin(6.5) + 0.35 + 1.3, sin(-1) + 0.63 - 0.36))
    for (object in list(fit, wider)) {
      imp <- importance(object)
      # The quadrature is converged to about 1e-9 on these fits; the closed
      # form agrees to about as much.
      ref <- tensor_sobol(object, 30)
      info <- paste(kernel, nrow(object$x), "runs")
      expect_equal(imp$main, ref$main, tolerance = 1e-6, info = info)
      expect_equal(imp$total, ref$total, tolerance = 1e-6, info = info)
      expect_equal(attr(imp, "mean"), ref$mean, tolerance = 1e-8, info = info)
      expect_equal(attr(imp, "variance"), ref$variance, tolerance = 1e-6, info = info)
      expect_true(all(imp$main[imp$theta > 0] < imp$total[imp$theta > 0]), info = info)
    }
  }
})

test_that("known answers: an additive response, inert inputs; a warning on rounding", {
  x <- withr::with_seed(5, matrix(runif(90), 30, 3))
  fit <- small_fit(x, x[, 1] + 2 * x[, 2])
  imp <- importance(fit)
  # Uniform over the training ranges r, x1 + 2 x2 has the variance
  # (r1^2 + 4 r2^2) / 12, without interaction.
  parts <- c(1, 4, 0) * fit$scaling$x_range^2
  truth <- unname(parts / sum(parts))
  expect_equal(imp$main, truth, tolerance = 1e-3)
  expect_equal(imp$total, truth, tolerance = 1e-3)

  # theta of the chosen fit replaced: the mean changes, the indices follow theta.
  for (theta in list(c(2, 0.5, 0), c(0, 0, 0))) {
    forged <- fit
    forged$path$theta[fit$index_opt, ] <- theta
    imp <- importance(forged)
    zero <- theta == 0
    expect_identical(c(imp$main[zero], imp$total[zero]), numeric(2 * sum(zero)))
    expect_true(all(imp$total[!zero] > 0))
  }
  # Without x2, the data look like noise to a near-interpolating fit, whose mean
  # then sums large terms that cancel.
  forged$path$theta[fit$index_opt, ] <- c(fit$theta[1], 0, 0)
  expect_warning(importance(forged), "unreliable", class = "tavrin_warning_fit")
})

test_that("the indices do not depend on the units of the response or the inputs", {
  dat <- model_data(20, 3, seed = 1, f = "interaction")
  imp <- importance(importance_fit())
  for (case in list(list(a = 1000, b = 0, xs = 1), list(a = -0.01, b = 5, xs = 1),
                    list(a = 1, b = 0, xs = 50))) {
    other <- importance(small_fit(dat$x * case$xs, case$a * dat$y + case$b))
    info <- paste(unlist(case), collapse = " ")
    expect_equal(other$main, imp$main, tolerance = 1e-6, info = info)
    expect_equal(other$total, imp$total, tolerance = 1e-6, info = info)
    expect_equal(attr(other, "variance"), case$a^2 * attr(imp, "variance"), tolerance = 1e-6,
                 info = info)
  }
})

test_that("importance() takes the grid position as predict() does, and prints", {
  fit <- importance_fit()
  expect_identical(importance(fit, s = fit$lambda[1])$theta, unname(coef(fit, s = fit$lambda[1])))
  expect_snapshot(importance(fit))
  expect_snapshot(error = TRUE, cnd_class = TRUE, {
    importance(fit, s = 3)
    importance(fit, criterion = "rmse")
    importance(fit, digits = 2)
    importance(list(theta = 1))
  })
})
