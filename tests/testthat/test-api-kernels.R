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

  narrow <- collect_warnings(dist_routine(x1, x2[, 1, drop = FALSE]))
  expect_true(all(is.na(narrow$value)))
  expect_identical(narrow$warnings, c(
    "subscript out of bounds (index 2 >= vector size 2)",
    "subscript out of bounds (index 3 >= vector size 2)",
    "subscript out of bounds (index 2 >= vector size 2)",
    "subscript out of bounds (index 3 >= vector size 2)"))

  short_theta <- collect_warnings(kernel_routine(x1, x2, 1, 0))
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
  expect_error(dist_routine(matrix(1, 2, 2), matrix(1, 2, 1)), "subscript out of bounds")
  expect_identical(eucli_dist(matrix(1, 2, 2), matrix(1, 2, 2)), matrix(0, 2, 2))
})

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

# A sum that meets NA and NaN keeps the first one it met, like R's running sum (plain R
# gives NA + NaN = NA and NaN + NA = NaN). Row counts reach the vector tiles (up to 32
# rows), their narrower tails and single rows; column counts the 1- to 4-wide tiles.
test_that("NA and NaN meeting in one sum give plain R's bits on every path", {
  set.seed(3)
  for (n1 in c(1, 2, 3, 7, 37)) {
    for (n2 in c(1, 3, 6)) {
      x1 <- matrix(rnorm(n1 * 3), n1)
      x2 <- matrix(rnorm(n2 * 3), n2)
      x1[seq(1, n1, by = 2), 1] <- NA
      x1[seq(1, n1, by = 3), 2] <- NaN
      x2[1, 3] <- NA
      x2[n2, 1] <- NaN
      theta <- c(0.5, 2, 1)
      expect_bits(eucli_dist(x1, x2), plain_dist(x1, x2), label = paste(n1, n2))
      expect_bits(kernel_exp(x1, x2, theta, 0.1), plain_kernel(x1, x2, theta, 0.1))
      # NaN weights, also meeting NA and NaN coordinates in one term.
      expect_bits(kernel_exp(x1, x2, c(NaN, NA, 1), 0), plain_kernel(x1, x2, c(NaN, NA, 1), 0))
    }
  }
  expect_bits(eucli_dist(matrix(c(NA, NaN), 1), matrix(0, 1, 2)), matrix(NA_real_))
  expect_bits(eucli_dist(matrix(c(NaN, NA), 1), matrix(0, 1, 2)), matrix(NaN))
  # A NaN nugget meets a NA diagonal: the diagonal's payload stays (kernel_exp() refuses
  # a missing nugget; the routine adds it as given).
  expect_bits(kernel_routine(matrix(NA_real_), matrix(0), 1, NaN),
              plain_kernel(matrix(NA_real_), matrix(0), 1, NaN))

  # The checked path (a column of x2 or a weight missing, read as NA after its warning).
  x1 <- matrix(c(NaN, 1, 2, NA, 3, NaN), 3)
  x2 <- matrix(c(0, 1), 2)
  padded <- cbind(x2, NA)
  expect_bits(suppressWarnings(dist_routine(x1, x2)), plain_dist(x1, padded))
  expect_bits(suppressWarnings(kernel_routine(x1, x2, 1:2, 0)),
              plain_kernel(x1, padded, 1:2, 0))
  expect_bits(suppressWarnings(kernel_routine(x1, padded, 1, 0)),
              plain_kernel(x1, padded, c(1, NA), 0))
})

test_that("the wrappers refuse unusable input with one classed error naming the argument", {
  m <- matrix(1:6 + 0, 3)
  expect_snapshot(error = TRUE, cnd_class = TRUE, {
    eucli_dist(1:3, m)
    eucli_dist(m, data.frame(a = 1, b = 2))
    eucli_dist(matrix("a", 2, 2), m)
    eucli_dist(m, m[, 1, drop = FALSE])
    eucli_dist(forged_matrix(c(1, 2, 3), c(2, 2)), m)
    kernel_exp(m, m, 1)
    kernel_exp(m, m, c("1", "2"))
    kernel_exp(m, m, 1:2, nugget = c(0, 1))
    kernel_exp(m, m, 1:2, nugget = NA)
    kernel_exp(m, m[1:2, ], 1:2, nugget = NaN)
    kernel_exp(m, matrix(1i, 3, 2), 1:2)
  })
  cnd <- catch_error(kernel_exp(m, m, 1))
  expect_s3_class(cnd, c("tavrin_error_input", "tavrin_error"))
  expect_identical(cnd$call, quote(kernel_exp()))
  # One error, not one warning per missing weight: no routine call happens.
  big <- matrix(0, 100, 10)
  expect_error(expect_no_warning(kernel_exp(big, matrix(0, 1000, 10), numeric())),
               class = "tavrin_error_input")
})
