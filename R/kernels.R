#' Squared Euclidean distances between the rows of two matrices
#'
#' Computes `D[i, j] = sum_k (x1[i, k] - x2[j, k])^2` over the columns of `x1`.
#' Despite the name no square root is taken. Each element is summed over the
#' columns in ascending order with every step rounded separately, so the result
#' equals the same sum written in plain R arithmetic bit for bit.
#'
#' Only the `ncol(x1)` leading columns of `x2` are used. When `x2` has fewer
#' columns, each missing element is taken as `NA` (the affected results are
#' `NA`) and R warns once per missing read.
#'
#' @param x1,x2 Numeric matrices (integer and logical matrices are converted).
#'   Rows are points; a plain vector is rejected with "Not a matrix.".
#' @return A `nrow(x1)` by `nrow(x2)` numeric matrix without dimnames.
#' @seealso [kernel_exp()]
#' @examples
#' x <- matrix(c(0, 3, 1, 1), ncol = 2)
#' eucli_dist(x, x)
#' @export
eucli_dist <- function(x1, x2) {
  .Call(`_Tavrin_eucli_dist`, x1, x2)
}

#' Exponential (Gaussian) correlation matrix between the rows of two matrices
#'
#' Computes `K[i, j] = exp(-sum_k theta[k] * (x1[i, k] - x2[j, k])^2)` and, when
#' the result is square (`nrow(x1) == nrow(x2)`), adds `nugget` to its diagonal.
#' The nugget rule looks at the row counts only: to get the cross-correlation
#' between two different point sets of equal size without a nugget, pass
#' `nugget = 0`.
#'
#' The weighted term is formed as `(theta[k] * d) * d` and summed over the
#' columns in ascending order, each step rounded separately; the exponential is
#' the C library's. Weights are used as given (not squared, inverted or checked
#' for sign). A `theta` shorter than `ncol(x1)`, or an `x2` with fewer columns,
#' makes the affected elements `NaN` and warns once per missing read.
#'
#' @inheritParams eucli_dist
#' @param theta Numeric vector of at least `ncol(x1)` weights, one per column.
#' @param nugget A single number added to the diagonal of a square result.
#' @return A `nrow(x1)` by `nrow(x2)` numeric matrix without dimnames.
#' @seealso [eucli_dist()]
#' @examples
#' x <- matrix(seq(0, 1, length.out = 5))
#' kernel_exp(x, x, theta = 2, nugget = 1e-8)
#' @export
kernel_exp <- function(x1, x2, theta, nugget = 0) {
  .Call(`_Tavrin_kernel_exp`, x1, x2, theta, nugget)
}
