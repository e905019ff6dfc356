# The compiled matrix routines called directly, below the checks of the exported
# wrappers: the contract of the routines is tested on these.
dist_routine <- function(x1, x2) .Call(Tavrin:::`_Tavrin_eucli_dist`, x1, x2)
kernel_routine <- function(x1, x2, theta, nugget = 0) {
  .Call(Tavrin:::`_Tavrin_kernel_exp`, x1, x2, theta, nugget)
}

# Independent plain-R computations: every product and sum is a separate R operation, the
# running sum on the left, so the compiled results must match them bit for bit. Where an
# operation meets two NaNs R keeps the left one's payload, but a scalar times a longer
# vector keeps the vector's: the weight is spread to the shape of d to keep it on the left.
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
    s <- s + (array(theta[k], dim(d)) * d) * d
  }
  k <- exp(-s)
  if (nrow(x1) == nrow(x2)) diag(k) <- diag(k) + nugget
  k
}

# identical(num.eq = FALSE) compares bits; expect_identical() under edition 3 takes NA
# and NaN for equal.
expect_bits <- function(object, expected, ...) {
  expect_true(identical(object, expected, num.eq = FALSE), ...)
}
