#' Kriging prediction from a fitted Gaussian-process model
#'
#' Predicts new observations at the rows of `xx` from the training data
#' (`y`, `x`) and the model parameters, as fitted by [multi()]. With
#' \eqn{R = K(x, x) + g I}{R = K(x, x) + g I} and \eqn{r = K(xx, x)}{r = K(xx, x)}
#' (the cross-correlation, without nugget):
#' * the mean is \eqn{\mu + r R^{-1} (y - \mu)}{mu + r R^-1 (y - mu)};
#' * the covariance is \eqn{s^2 (K(xx, xx) + g I - r R^{-1} r')}{sigma2 (K(xx, xx) + g I - r R^-1 r')}:
#'   the predictive covariance of new *noisy* observations, which includes the
#'   nugget. It is symmetrised exactly.
#'
#' Systems are solved with the Cholesky factor of R; if R is numerically
#' singular, a small jitter is added to its diagonal (as in [multi()]). With a
#' zero nugget the mean interpolates the training data.
#'
#' @param y Numeric vector of training responses.
#' @param x Numeric matrix of training inputs, one row per response.
#' @param xx Numeric matrix of inputs to predict at (m rows, `ncol(x)`
#'   columns; m may be 0). With one input a plain vector is read as m points.
#' @param sigma2 Process variance \eqn{s^2}{s2} (a single non-negative number).
#' @param theta Numeric vector of `ncol(x)` correlation parameters.
#' @param mu The constant mean (a single number).
#' @param g The nugget (a single non-negative number).
#' @param kernel The correlation family, `"gaussian"` (the default, computed by
#'   [kernel_exp()]) or `"matern5_2"`; see [multi()]. The Matern correlation is
#'   built from the per-input absolute differences, `sqrt(eucli_dist())` of
#'   each column. K above stands for the chosen family.
#' @return A list with `mup`, the m predicted means; `Sigmap`, their m x m
#'   predictive covariance; and `R`, the same on the correlation scale
#'   (`Sigmap / sigma2`). With m = 0: `numeric(0)` and 0 x 0 matrices.
#' @seealso [multi()], [score()], [dpe()]
#' @examples
#' x <- matrix(seq(0, 1, length.out = 8))
#' y <- sin(6 * x[, 1])
#' xx <- matrix(c(0.1, 0.5))
#' kriging(y, x, xx, sigma2 = 0.5, theta = 10, mu = 0, g = 1e-8)$mup
#' sin(6 * xx[, 1])
#' @export
kriging <- function(y, x, xx, sigma2, theta, mu, g, kernel = "gaussian") {
  call <- user_call(sys.call())
  kernel <- check_choice(kernel, kernel_choices, call = call)
  y <- check_response(y, length(y), call = call, constant = TRUE)
  x <- check_input_matrix(x, call = call)
  if (nrow(x) != length(y)) {
    abort_input(paste0("`x` must have one row per response (", length(y), "), not ",
                       nrow(x), "."), call)
  }
  d <- ncol(x)
  xx <- as_point_matrix(xx, d, call)
  theta <- check_theta(theta, d, call)
  sigma2 <- check_number(sigma2, 0, Inf, call = call)
  mu <- check_number(mu, call = call)
  g <- check_number(g, 0, Inf, call = call)
  krige(y, x, xx, sigma2, theta, mu, g, kernel, call)
}

# The prediction of kriging() for arguments trusted as they are; `call` is the
# user's call that a failed factorisation names.
krige <- function(y, x, xx, sigma2, theta, mu, g, kernel = "gaussian", call = NULL) {
  if (nrow(xx) == 0L) return(krige_at(NULL, xx, sigma2))
  krige_at(kriging_factor(y, x, theta, mu, g, kernel, call), xx, sigma2)
}

# What kriging needs of the data whatever the new points: the lower Cholesky
# factor L of the data's correlation matrix (R = L L'), the whitened residuals
# z = L^-1 (y - mu) and the weights alpha = R^-1 (y - mu) of the mean. Made
# once, it serves any number of blocks of new points. The solves with many
# right-hand sides are forward solves with L: the reference BLAS does those
# in 0.7 times the time of the same solves as transposed back solves with
# L', to the same result. y may be a matrix of responses (one column each, mu
# one value per column); z and alpha are then matrices too.
kriging_factor <- function(y, x, theta, mu, g, kernel = "gaussian", call = NULL) {
  n <- NROW(y)
  f <- list(x = x, theta = theta, mu = mu, g = g, kernel = kernel, n = n)
  if (n == 0L) return(f)
  R <- correlation_matrix(x, x, theta, kernel, g, upper = TRUE)
  f$L <- t(chol_jitter(R, call = call))
  f$z <- forwardsolve(f$L, y - rep(mu, each = n))
  f$alpha <- backsolve(f$L, f$z, upper.tri = FALSE, transpose = TRUE)
  f
}

# Means and variances at the rows of xx from the factor f, without the
# covariance between the points, which predictions of many points neither
# need nor can afford (m x m): the means are r alpha, the variances
# sigma2 (1 + g - |L^-1 r'|^2) column by column (the correlation of a point
# with itself is 1 in both families). With `var = FALSE` only the means,
# which need no triangular solve. The points go in blocks of rows that keep
# the cross-correlations near `entries` numbers (32 MB) whatever n and m.
# Means are a vector, or for a matrix of responses a matrix with a column per
# response.
krige_marginal <- function(f, xx, sigma2, var = TRUE, entries = 4e6) {
  m <- nrow(xx)
  size <- max(1L, floor(entries / max(1L, f$n)))
  blocks <- split(seq_len(m), (seq_len(m) - 1L) %/% size)
  parts <- lapply(blocks, function(rows) {
    r <- cross_correlation(xx[rows, , drop = FALSE], f$x, f$theta, f$kernel)
    mean <- r %*% f$alpha + rep(f$mu, each = length(rows))
    if (!var) return(list(mean = mean))
    list(mean = mean, var = 1 + f$g - forward_norms(f$L, t(r)))
  })
  mean <- do.call(rbind, lapply(parts, `[[`, "mean"))
  if (is.null(dim(f$alpha))) mean <- as.vector(mean)
  if (!var) return(list(mup = mean))
  list(mup = mean, var = sigma2 * unlist(lapply(parts, `[[`, "var"), use.names = FALSE))
}

# colSums((L^-1 B)^2) for a lower triangular L, by panels of `panel` rows:
# each panel is solved on its diagonal block and then taken off the rows
# below it by one matrix product. A solve with many right-hand sides sweeps
# the whole factor once per column; the panels keep the part it reads small,
# and most of the work goes to the matrix product, which the BLAS does faster
# (bench/evidence.md, "Prediction speed").
forward_norms <- function(L, B, panel = 128L) {
  n <- nrow(L)
  if (n <= 2L * panel) return(colSums(forwardsolve(L, B)^2))
  norms <- 0
  start <- 1L
  while (start <= n) {
    rows <- start:min(n, start + panel - 1L)
    W <- forwardsolve(L[rows, rows, drop = FALSE], B[seq_along(rows), , drop = FALSE])
    norms <- norms + colSums(W^2)
    start <- start + length(rows)
    if (start <= n) {
      B <- B[-seq_along(rows), , drop = FALSE] - L[start:n, rows, drop = FALSE] %*% W
    }
  }
  norms
}

# Mean and covariance (sigma2 times the correlation R) at the rows of xx from
# the factor f.
krige_at <- function(f, xx, sigma2) {
  m <- nrow(xx)
  if (m == 0L) {
    empty <- matrix(0, 0L, 0L)
    return(list(mup = numeric(0), Sigmap = empty, R = empty))
  }
  Kxx <- correlation_matrix(xx, xx, f$theta, f$kernel, f$g)
  mu <- f$mu
  if (f$n == 0L) {
    Rp <- Kxx
  } else {
    r <- correlation_matrix(xx, f$x, f$theta, f$kernel)
    W <- forwardsolve(f$L, t(r))
    mu <- mu + as.vector(crossprod(W, f$z))
    Rp <- Kxx - crossprod(W)
  }
  Rp <- (Rp + t(Rp)) / 2
  list(mup = rep_len(mu, m), Sigmap = sigma2 * Rp, R = Rp)
}

# Prediction points as a finite double matrix with d columns; with one input a
# plain vector is m points, otherwise a vector of length d is one point.
as_point_matrix <- function(xx, d, call) {
  if (is.numeric(xx) && is.null(dim(xx))) {
    if (d == 1L) {
      xx <- matrix(xx, ncol = 1L)
    } else if (length(xx) == d) {
      xx <- matrix(xx, nrow = 1L)
    }
  }
  if (is.data.frame(xx)) xx <- as.matrix(xx)
  if (!is.matrix(xx) || !is.numeric(xx) || ncol(xx) != d) {
    abort_input(paste0("`xx` must be a numeric matrix with ", d, " columns", not_value(xx)),
                call)
  }
  check_input_matrix(xx, "xx", call)
}

check_theta <- function(theta, d, call, arg = "theta") {
  if (!is.numeric(theta) || length(theta) != d || !all(is.finite(theta)) || any(theta < 0)) {
    abort_input(paste0("`", arg, "` must hold ", d, " finite non-negative numbers, one per ",
                       "input", not_value(theta)), call)
  }
  as.numeric(theta)
}
