#' Squared Euclidean distances between the rows of two matrices
#'
#' Computes `D[i, j] = sum_k (x1[i, k] - x2[j, k])^2` over the columns of `x1`.
#' Despite the name no square root is taken. Each element is summed over the
#' columns in ascending order with every step rounded separately, so the result
#' equals the same sum written in plain R arithmetic bit for bit, `NA` and
#' `NaN` included (where a sum meets both, the first one met is kept, as in R's
#' running sum).
#'
#' Only the `ncol(x1)` leading columns of `x2` are used; `x2` must have at
#' least that many.
#'
#' @param x1,x2 Numeric matrices (integer and logical matrices are converted).
#'   Rows are points.
#' @return A `nrow(x1)` by `nrow(x2)` numeric matrix without dimnames.
#' @seealso [kernel_exp()]
#' @examples
#' x <- matrix(c(0, 3, 1, 1), ncol = 2)
#' eucli_dist(x, x)
#' @export
eucli_dist <- function(x1, x2) {
  check_point_matrix(x1)
  check_point_matrix(x2)
  check_enough_columns(x2, ncol(x1))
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
#' for sign).
#'
#' @inheritParams eucli_dist
#' @param theta Numeric vector of at least `ncol(x1)` weights, one per column;
#'   extra weights are ignored.
#' @param nugget A single number (not `NA` or `NaN`) added to the diagonal of a
#'   square result.
#' @return A `nrow(x1)` by `nrow(x2)` numeric matrix without dimnames.
#' @seealso [eucli_dist()]
#' @examples
#' x <- matrix(seq(0, 1, length.out = 5))
#' kernel_exp(x, x, theta = 2, nugget = 1e-8)
#' @export
kernel_exp <- function(x1, x2, theta, nugget = 0) {
  check_point_matrix(x1)
  check_point_matrix(x2)
  check_enough_columns(x2, ncol(x1))
  if (!(is.numeric(theta) || is.logical(theta)) || length(theta) < ncol(x1)) {
    abort_input(paste0("`theta` must be a numeric vector of at least ", ncol(x1),
                       " weights (one per column of `x1`)", not_value(theta)),
                user_call(sys.call()))
  }
  if (!(is.numeric(nugget) || is.logical(nugget)) || length(nugget) != 1L) {
    abort_input(paste0("`nugget` must be a single number", not_value(nugget)),
                user_call(sys.call()))
  }
  # A missing nugget would only put NA on the diagonal; missing coordinates and weights
  # are data, and propagate.
  if (is.na(nugget)) {
    abort_input(paste0("`nugget` must be a single number, not ",
                       if (is.nan(nugget)) "NaN" else "NA", "."), user_call(sys.call()))
  }
  .Call(`_Tavrin_kernel_exp`, x1, x2, theta, nugget)
}

# The routines read matrices by their dims: a numeric (or logical) matrix whose dims
# describe its storage. Missing values are allowed; they propagate as in R.
check_point_matrix <- function(x, arg = deparse(substitute(x)),
                               call = user_call(sys.call(-1))) {
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort_input(paste0("`", arg, "` must be a numeric matrix", not_value(x)), call)
  }
  check_matrix_storage(x, arg, call)
}

check_enough_columns <- function(x, p, arg = deparse(substitute(x)),
                                 call = user_call(sys.call(-1))) {
  if (ncol(x) < p) {
    abort_input(paste0("`", arg, "` must have at least ", p, " columns (as many as `x1`), ",
                       "not ", ncol(x), "."), call)
  }
}
