# Likelihood, gradient and penalties of the Gaussian-process model
#
# Model: y = mu * 1 + Z, Z ~ N(0, s2 * R), R = K(theta) + g * I with
# K[i, j] = exp(-sum_k theta_k (x[i, k] - x[j, k])^2).
# The optimiser works on par = c(theta, log(g) if the nugget is estimated,
# log(s2) if s2 is not profiled out). theta stays on its own scale so that
# theta_k = 0 (an inert input) is a reachable boundary point.

# Per-input squared differences, one column per input: column k is vec(D_k),
# D_k[i, j] = (x[i, k] - x[j, k])^2, so vec(-log K) = dist_columns(x) %*% theta
# in one matrix-vector product. Computed once per fit.
dist_columns <- function(x) {
  n <- nrow(x)
  d <- ncol(x)
  D <- matrix(0, n * n, d)
  for (k in seq_len(d)) {
    xk <- x[, k, drop = FALSE]
    D[, k] <- eucli_dist(xk, xk)
  }
  D
}

# Objective for one data set: the negative log-likelihood plus n times the
# penalty, as a pair of functions (fn, gr) for optim(). Value and gradient are
# computed together from one Cholesky factor and cached, since L-BFGS-B asks for
# both at every point it visits.
#   D        dist_columns(x)
#   mu_est   TRUE: GLS mean; FALSE: mean 0
#   profile  TRUE: s2 = q / n is concentrated out; FALSE: log(s2) is in par
#   g_est    TRUE: log(g) is in par; FALSE: g = fixed_g
#   lambda   penalty level (0 or NULL for none)
gp_objective <- function(y, D, mu_est = TRUE, profile = TRUE, g_est = FALSE,
                         fixed_g = sqrt(.Machine$double.eps), lambda = 0,
                         scad = TRUE) {
  n <- length(y)
  d <- ncol(D)
  ones <- rep(1, n)
  # Floor on the residual quadratic form, reached only by degenerate data (a
  # constant response, one observation) whose fit would otherwise be -Inf.
  q_min <- n * max(.Machine$double.eps * mean(y^2), .Machine$double.xmin)
  lambda <- if (is.null(lambda)) 0 else lambda
  i_g <- if (g_est) d + 1L else 0L
  i_s2 <- if (profile) 0L else d + 1L + g_est
  cache <- new.env(parent = emptyenv())

  evaluate <- function(par) {
    if (identical(par, cache$par)) return(cache$res)
    theta <- par[seq_len(d)]
    g <- if (g_est) exp(par[i_g]) else fixed_g
    K <- exp(-(D %*% theta))
    dim(K) <- c(n, n)
    R <- K
    diag(R) <- diag(R) + g
    C <- chol_jitter(R)
    zy <- backsolve(C, y, transpose = TRUE)
    if (mu_est) {
      z1 <- backsolve(C, ones, transpose = TRUE)
      mu <- sum(z1 * zy) / sum(z1 * z1)
      z <- zy - mu * z1
    } else {
      mu <- 0
      z <- zy
    }
    q <- max(sum(z * z), q_min)
    logdet <- 2 * sum(log(diag(C)))
    if (profile) {
      s2 <- q / n
      nll <- 0.5 * (n * log(2 * pi) + n * log(s2) + logdet + n)
    } else {
      s2 <- exp(par[i_s2])
      nll <- 0.5 * (n * log(2 * pi) + n * par[i_s2] + logdet + q / s2)
    }
    # Gradient. The GLS mean minimises q for every R, so it contributes nothing.
    # d nll / d theta_k = 0.5 * sum(K o D_k o (a a' / s2 - R^-1)), a = R^-1 e.
    a <- backsolve(C, z)
    Rinv <- chol2inv(C)
    W <- K * (tcrossprod(a) / s2 - Rinv)
    grad <- numeric(length(par))
    grad[seq_len(d)] <- 0.5 * crossprod(D, as.vector(W))
    if (g_est) grad[i_g] <- 0.5 * (sum(diag(Rinv)) - sum(a * a) / s2) * g
    if (!profile) grad[i_s2] <- 0.5 * (n - q / s2)
    pen <- 0
    if (any(lambda > 0)) {
      pen <- n * penalty_value(theta, lambda, scad)
      grad[seq_len(d)] <- grad[seq_len(d)] + n * penalty_deriv(theta, lambda, scad)
    }
    res <- list(value = nll + pen, gradient = grad, nll = nll, mu = mu, s2 = s2,
                g = g, q = q, jitter = attr(C, "jitter"))
    cache$par <- par
    cache$res <- res
    res
  }

  list(
    fn = function(par) evaluate(par)$value,
    gr = function(par) evaluate(par)$gradient,
    evaluate = evaluate
  )
}
