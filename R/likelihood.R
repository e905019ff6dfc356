# Likelihood, gradient and penalties of the Gaussian-process model
#
# Model: y = mu * 1 + Z, Z ~ N(0, s2 * R), R = K(theta) + g * I with
# K[i, j] = exp(-sum_k theta_k (x[i, k] - x[j, k])^2).
# The optimiser works on par = c(theta, log(g) if the nugget is estimated,
# log(s2) if s2 is not profiled out). theta stays on its own scale so that
# theta_k = 0 (an inert input) is a reachable boundary point.

# Cholesky factor (upper triangular) of a symmetric matrix. When the plain
# factorisation fails, a jitter growing by factors of 10 from 1e-10 * mean(diag)
# is added to the diagonal; the amount used is kept in attribute "jitter" (0 when
# none was needed). With `pivot = TRUE` the pivoted factorisation is used and a
# rank-deficient result also triggers the jitter: t(C) %*% C equals
# A[piv, piv] with piv = attr(C, "pivot").
chol_jitter <- function(A, pivot = FALSE, max_tries = 10L) {
  if (!is.finite(sum(A))) {
    stop("cannot factorise a matrix with non-finite entries", call. = FALSE)
  }
  m <- nrow(A)
  attempt <- function(M) {
    if (pivot) {
      C <- suppressWarnings(chol(M, pivot = TRUE))
      if (attr(C, "rank") < m) NULL else C
    } else {
      tryCatch(chol(M), error = function(e) NULL)
    }
  }
  C <- attempt(A)
  jitter <- 0
  if (is.null(C)) {
    scale <- mean(diag(A))
    if (!is.finite(scale) || scale <= 0) scale <- max(abs(A), 1)
    jitter <- 1e-10 * scale
    for (i in seq_len(max_tries)) {
      Aj <- A
      diag(Aj) <- diag(Aj) + jitter
      C <- attempt(Aj)
      if (!is.null(C)) break
      jitter <- jitter * 10
    }
    if (is.null(C)) {
      stop("matrix is not positive definite, even with ", format(jitter / 10),
           " added to its diagonal", call. = FALSE)
    }
  }
  attr(C, "jitter") <- jitter
  C
}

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

# Penalty p_lambda(t) summed over the inputs, and its derivative for t >= 0.
# SCAD uses a = 3.7; its three pieces are written with pmin/pmax (the integral of
# the derivative), which is much cheaper than ifelse() in the inner loop.
penalty_value <- function(theta, lambda, scad, a = 3.7) {
  t <- abs(theta)
  if (!scad) return(lambda * sum(t))
  u <- pmin(pmax(t, lambda), a * lambda)
  sum(lambda * pmin(t, lambda) + (a * lambda * (u - lambda) - (u^2 - lambda^2) / 2) / (a - 1))
}

penalty_deriv <- function(theta, lambda, scad, a = 3.7) {
  s <- sign(theta) + (theta == 0)
  if (!scad) return(s * lambda)
  s * pmin(lambda, pmax(a * lambda - abs(theta), 0) / (a - 1))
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
