# Independent plain-R computations: every product and sum is a separate R operation, so
# the compiled results must match them bit for bit.
plain_dist <- function(x1, x2) {
  s <- matrix(0, nrow(x1), nrow(x2))
  for (k in seq_len(ncol(x1))) {
    d <- outer(x1[, k], x2[, k], "-")
    s <- s + d * d
  }
  s
}

plain_kernel <- function(x1, x2, theta, nugget) {
  s <- matrix(0, nrow(x1), nrow(x2))
  for (k in seq_len(ncol(x1))) {
    d <- outer(x1[, k], x2[, k], "-")
    s <- s + (theta[k] * d) * d
  }
  k <- exp(-s)
  if (nrow(x1) == nrow(x2)) diag(k) <- diag(k) + nugget
  k
}

test_that("distances and kernels match plain R bit for bit", {
  set.seed(42)
  shapes <- list(c(7, 5, 3), c(1, 1, 1), c(600, 3, 4), c(3, 700, 2), c(40, 40, 12))
  for (s in shapes) {
    x1 <- matrix(rnorm(s[1] * s[3], sd = 3), s[1])
    x2 <- matrix(rnorm(s[2] * s[3]), s[2])
    theta <- rexp(s[3], 0.3)
    expect_identical(eucli_dist(x1, x2), plain_dist(x1, x2))
    expect_identical(kernel_exp(x1, x2, theta, 0.25), plain_kernel(x1, x2, theta, 0.25))
    expect_identical(kernel_exp(x1, x1, theta, 1e-8), plain_kernel(x1, x1, theta, 1e-8))
  }
})

test_that("small worked values", {
  expect_identical(eucli_dist(matrix(0), matrix(3)), matrix(9))
  expect_identical(kernel_exp(matrix(0), matrix(2), 0.5, 0), matrix(exp(-2)))
  x <- matrix(c(0, 1, 5, 2, 2, 2), 3)
  d <- eucli_dist(x, x)
  expect_identical(diag(d), rep(0, 3))
  expect_identical(d, t(d))
  k <- kernel_exp(x, x, c(0.3, 2), 0.5)
  expect_identical(k, t(k))
  expect_identical(diag(k), rep(1.5, 3))
})

test_that("the nugget goes on whenever the result is square, and only then", {
  a <- matrix(1:6 / 7, 3)
  b <- matrix(6:1 / 5, 3)
  bare <- kernel_exp(a, b, c(1, 2), 0)
  expect_identical(kernel_exp(a, b, c(1, 2), 2), bare + diag(2, 3))
  expect_identical(kernel_exp(a, b[1:2, ], c(1, 2), 2), kernel_exp(a, b[1:2, ], c(1, 2), 0))
  expect_identical(kernel_exp(a, b, c(0, 0), 0.5), matrix(1, 3, 3) + diag(0.5, 3))
})

test_that("empty shapes keep their dim", {
  x <- matrix(1:6 + 0, 3)
  none <- matrix(numeric(), 0, 2)
  no_cols <- matrix(numeric(), 3, 0)
  expect_identical(eucli_dist(none, x), matrix(numeric(), 0, 3))
  expect_identical(eucli_dist(x, none), matrix(numeric(), 3, 0))
  expect_identical(kernel_exp(none, x, 1:2, 1), matrix(numeric(), 0, 3))
  expect_identical(kernel_exp(x, none, 1:2, 1), matrix(numeric(), 3, 0))
  expect_identical(eucli_dist(no_cols, x[1:2, ]), matrix(0, 3, 2))
  expect_identical(kernel_exp(no_cols, x, numeric(), 0.5), matrix(1, 3, 3) + diag(0.5, 3))
})

test_that("extra columns and weights are ignored; missing ones warn per read and give NA", {
  x1 <- matrix(c(1, 2, 3, 4), 2)
  x2 <- matrix(c(0, 1, 1, 0, 9, 9), 2)
  expect_silent(d <- eucli_dist(x1, x2))
  expect_identical(d, eucli_dist(x1, x2[, 1:2]))
  expect_identical(kernel_exp(x1, x2, c(1, 2, 3), 0), kernel_exp(x1, x2[, 1:2], 1:2, 0))

  narrow <- collect_warnings(eucli_dist(x1, x2[, 1, drop = FALSE]))
  expect_true(all(is.na(narrow$value)))
  expect_identical(narrow$warnings, c(
    "subscript out of bounds (index 2 >= vector size 2)",
    "subscript out of bounds (index 3 >= vector size 2)",
    "subscript out of bounds (index 2 >= vector size 2)",
    "subscript out of bounds (index 3 >= vector size 2)"))

  short_theta <- collect_warnings(kernel_exp(x1, x2, 1, 0))
  expect_true(all(is.na(short_theta$value)))
  expect_identical(short_theta$warnings,
                   rep("subscript out of bounds (index 1 >= vector size 1)", 4))
})

test_that("non-finite coordinates spread only to the rows they touch", {
  x <- matrix(c(1, NA, 3, 4, 5, 6), 3)
  d <- eucli_dist(x, x[c(1, 3), ])
  expect_true(all(is.na(d[2, ])))
  expect_false(anyNA(d[-2, ]))
  expect_identical(kernel_exp(matrix(0), matrix(1e10), 1, 0), matrix(0))
})

test_that("warnings turned into errors unwind cleanly", {
  withr::local_options(warn = 2)
  expect_error(eucli_dist(matrix(1, 2, 2), matrix(1, 2, 1)), "subscript out of bounds")
  expect_identical(eucli_dist(matrix(1, 2, 2), matrix(1, 2, 2)), matrix(0, 2, 2))
})

# identical(num.eq = FALSE) compares bits; expect_identical() under edition 3 takes NA
# and NaN for equal.
expect_bits <- function(object, expected) {
  expect_true(identical(object, expected, num.eq = FALSE))
}

test_that("x2 holding x1's bits gives plain R's bits, NA/NaN payloads included", {
  set.seed(7)
  for (s in list(c(1, 1), c(17, 1), c(1030, 1), c(33, 33), c(600, 33))) {
    x <- matrix(rnorm(s[1] * s[2]), s[1])
    theta <- rexp(s[2])
    for (y in list(x, cbind(x, 0))) {
      expect_bits(eucli_dist(x, y), plain_dist(x, y))
      expect_bits(kernel_exp(x, y, theta, 0.1), plain_kernel(x, y, theta, 0.1))
    }
  }
  # NA - NaN is NA but NaN - NA is NaN: such a result is not symmetric.
  x <- matrix(c(NA, NaN, Inf, -0, 0, 1), ncol = 1)
  expect_bits(eucli_dist(x, x), plain_dist(x, x))
  expect_bits(kernel_exp(x, x, 2, 0), plain_kernel(x, x, 2, 0))
  x33 <- matrix(c(NA, NaN, 1), 3, 33)
  expect_bits(eucli_dist(x33, x33), plain_dist(x33, x33))
})
