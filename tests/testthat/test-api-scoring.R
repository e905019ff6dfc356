random_covariance <- function(m, seed) {
  A <- withr::with_seed(seed, matrix(stats::rnorm(m * m), m))
  crossprod(A) + diag(0.1, m)
}

test_that("score is -log det(sigma) minus the Mahalanobis distance", {
  S <- random_covariance(5, 1)
  y <- c(0.3, -1, 2, 0.5, 0)
  mu <- c(0, -0.5, 1.5, 1, 0.2)
  e <- y - mu
  md <- drop(crossprod(e, solve(S, e)))
  expected <- -as.numeric(determinant(S)$modulus) - md
  expect_equal(score(y, mu, S), expected, tolerance = 1e-12)
  expect_equal(score(y, mu, S, md = TRUE), list(score = expected, md = md),
               tolerance = 1e-12)
  # one held-out point, covariance given as a number
  expect_equal(score(1, 0.5, 4), -log(4) - 0.25 / 4)
})

test_that("dpe is the squared decorrelated error, equal to Mahalanobis on the correlation scale", {
  S <- random_covariance(6, 2)
  R <- cov2cor(S)
  # large and small diagonal entries so that the pivoting reorders
  R <- R * tcrossprod(c(1, 3, 0.5, 2, 1, 4))
  y <- seq(-1, 1.5, length.out = 6)
  mu <- rep(0.2, 6)
  e <- y - mu
  expect_equal(dpe(y, mu, R), drop(crossprod(e, solve(R, e))), tolerance = 1e-10)
  C <- suppressWarnings(chol(R, pivot = TRUE))
  piv <- attr(C, "pivot")
  expect_false(identical(piv, 1:6))
  G <- t(C[, order(piv)])  # R = G G'
  expect_equal(G %*% t(G), R, tolerance = 1e-12)
  expect_equal(dpe(y, mu, R), sum(solve(G, e)^2), tolerance = 1e-10)
})

test_that("no held-out points score 0, and singular matrices stay finite", {
  empty <- matrix(0, 0, 0)
  expect_identical(score(numeric(0), numeric(0), empty, md = TRUE), list(score = 0, md = 0))
  expect_identical(score(numeric(0), numeric(0), empty), 0)
  expect_identical(dpe(numeric(0), numeric(0), empty), 0)

  J <- matrix(2, 3, 3)  # rank one
  sc <- score(c(1, 1, 1), c(0.5, 0.5, 0.5), J, md = TRUE)
  expect_true(is.finite(sc$score) && is.finite(sc$md))
  expect_equal(sc$md, 3 * 0.25 / 6, tolerance = 1e-6)  # the error lies in J's range
  expect_true(is.finite(dpe(c(1, 2, 3), c(0, 0, 0), J)))
})

test_that("score and dpe reject inconsistent sizes and asymmetric matrices", {
  S <- diag(2)
  skewed <- diag(3) + matrix(c(0, 0, 0.5, 0, 0, 0, 0, 0, 0), 3)
  cases <- list(
    list(quote(score(1:2, 1:3, S)), "`mu` must have 2 values \\(one per response in `y`\\), not 3"),
    list(quote(score(1:2, 1:2, diag(3))), "`sigma` must be a 2 x 2 numeric matrix"),
    list(quote(dpe(1:2, 1:2, diag(3))), "`R` must be a 2 x 2 numeric matrix"),
    list(quote(score(1:2, 1:2, S, md = NA)), "`md` must be TRUE or FALSE, not NA"),
    list(quote(dpe(c(1, NA), 1:2, S)), "`y` must hold finite numbers"),
    list(quote(score(1:2, 1:2, S * NA)), "`sigma` must hold finite numbers"),
    list(quote(score(1:3, 1:3, skewed)),
         "`sigma` must be a symmetric matrix, but `sigma\\[1, 3\\]` and `sigma\\[3, 1\\]` differ by 0.5"),
    list(quote(dpe(1:3, 1:3, skewed / 4)), "`R` must be a symmetric matrix, but `R\\[1, 3\\]`")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], class = "tavrin_error_input", info = cs[[2]])
  }
})

test_that("a covariance symmetric up to rounding is taken as it is", {
  S <- random_covariance(4, 3)
  rounded <- S
  rounded[1, 4] <- S[1, 4] * (1 + 8 * .Machine$double.eps)
  y <- c(0.5, -1, 0.2, 1)
  expect_equal(score(y, numeric(4), rounded, md = TRUE), score(y, numeric(4), S, md = TRUE))
  expect_equal(dpe(y, numeric(4), rounded), dpe(y, numeric(4), S))
})
