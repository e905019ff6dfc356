# Kriging of an output field: every output is predicted from the same
# correlation, so one factorisation and one set of weights serve all of them.

# The Cholesky factor C of the runs' correlation matrix, the outputs' GLS means
# (or 0 without `mu_est`) and their whitened residuals Z (n x k).
field_krige_factor <- function(y, x, theta, g, kernel = "gaussian", mu_est = TRUE,
                               call = NULL) {
  C <- chol_jitter(correlation_matrix(x, x, theta, kernel, g), call = call)
  W <- backsolve(C, cbind(y, 1), transpose = TRUE)
  k <- ncol(y)
  one <- W[, k + 1L]
  mu <- if (mu_est) drop(crossprod(one, W[, seq_len(k), drop = FALSE])) / sum(one^2) else
    numeric(k)
  list(x = x, theta = theta, g = g, kernel = kernel, C = C, mu = mu,
       z = W[, seq_len(k), drop = FALSE] - outer(one, mu))
}

# Means (m x k) at the rows of xx from factor f and the predictive correlation
# of new noisy observations there (m x m), as a fold's held-out criteria need
# them; predict() takes the marginal variances alone (krige_marginal()).
field_krige_at <- function(f, xx) {
  r <- correlation_matrix(xx, f$x, f$theta, f$kernel)
  W <- backsolve(f$C, t(r), transpose = TRUE)
  mean <- crossprod(W, f$z) + rep(f$mu, each = nrow(xx))
  R <- correlation_matrix(xx, xx, f$theta, f$kernel, f$g) - crossprod(W)
  list(mean = mean, R = (R + t(R)) / 2)
}
