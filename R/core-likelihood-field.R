# pgp() for an output field: a matrix of responses, one row per run and one
# column per output (a time series, a spatial field), fitted with one theta
# and one nugget for every output, each output with its own mean and process
# variance (field_objective()). The penalty, its grid, the folds and the
# calibration are those of one output, on the per-output average of the
# likelihood and of the held-out criteria.

# Likelihood of an output field: k outputs per run that share theta and the
# nugget, each with its own mean and process variance.
#
# Output j: y_j = mu_j 1 + Z_j, Z_j ~ N(0, s2_j R), the outputs independent
# given theta and g. With mu_j and s2_j = q_j / n profiled out, the joint
# negative log-likelihood is sum_j 0.5 (n log 2pi + n log(q_j / n) + log det R + n),
# and one factorisation of R serves every output: O(n^3 + n^2 k) per point.
#
# The objective is that sum divided by k, the per-output average, plus the
# penalty n * p_lambda(theta) of one output: lambda means the same per
# observation and output, and a field weighs as much as one output in the
# tests that read likelihood differences (the exact-zero allowance, the
# nugget's likelihood-ratio test, the optimiser's tolerance), since its
# outputs are neighbouring values of one field, far from independent; the
# sum would count the same evidence k times.
#
# With a shared variance (field$shared) every output has variance s2 (on the
# standardised scale: s2 times its own scale on the original one); the
# likelihood then depends on Y only through Y Y', so the columns of y may be
# any factor F with F F' = Y Y' (at most n columns, field_factor()), and an
# evaluation costs O(n^3) whatever k.
#   y       n x r matrix: the outputs (r = k), or the factor when shared
#   field   list(k = outputs, shared = whether s2 is shared)
# The other arguments are those of gp_objective(); s2 is always profiled out.
field_objective <- function(y, P, field, mu_est = TRUE, g_est = FALSE,
                            fixed_g = sqrt(.Machine$double.eps), lambda = 0, scad = TRUE,
                            corr = corr_gaussian) {
  n <- nrow(y)
  r <- ncol(y)
  k <- field$k
  it <- seq_len(P$d)
  q_min <- n * pmax(.Machine$double.eps * colMeans(y^2), .Machine$double.xmin)
  lambda <- if (is.null(lambda)) 0 else lambda
  penalised <- any(lambda > 0)
  i_g <- if (g_est) P$d + 1L else 0L
  rhs <- if (mu_est) cbind(y, 1) else y
  last <- NULL

  evaluate <- function(par) {
    if (identical(par, last$par)) return(last)
    theta <- par[it]
    g <- if (g_est) exp(par[i_g]) else fixed_g
    kp <- correlation_factor(P, theta, g, corr)
    C <- kp$C
    Z <- backsolve(C, rhs, transpose = TRUE)
    if (mu_est) {
      one <- Z[, r + 1L]
      mu <- drop(crossprod(one, Z[, seq_len(r), drop = FALSE])) / sum(one^2)
      E <- Z[, seq_len(r), drop = FALSE] - outer(one, mu)
    } else {
      mu <- numeric(r)
      E <- Z
    }
    q <- pmax(colSums(E^2), q_min)
    logdet <- 2 * sum(log(diag(C)))
    s2 <- if (field$shared) sum(q) / (n * k) else q / n
    nll <- 0.5 * (n * log(2 * pi) + n * field_mean_log(s2, k, field$shared) + logdet + n)
    pen <- if (penalised) n * penalty_value(theta, lambda, scad) else 0
    last <<- list(par = par, value = nll + pen, nll = nll, mu = mu, s2 = s2, g = g,
                  q = q, jitter = attr(C, "jitter"), C = C, E = E, dtheta = kp$dtheta)
    last
  }

  # d nll / d theta_l = sum over pairs of (Rinv_ij - (1/k) sum_j a_ij a_jj / s2_j)
  # dk_ij / dtheta_l with a_j = R^-1 e_j: the single-output weights averaged
  # over the outputs (see gp_objective()).
  gradient <- function(par) {
    st <- evaluate(par)
    A <- backsolve(st$C, st$E)
    Rinv <- chol2inv(st$C)
    B <- A * rep(1 / sqrt(rep_len(st$s2, r)), each = n)
    W <- tcrossprod(B) / k
    w <- Rinv[P$index] - W[P$index]
    grad <- numeric(length(par))
    grad[it] <- st$dtheta(w)
    if (g_est) grad[i_g] <- 0.5 * (sum(Rinv[P$diag]) - sum(W[P$diag])) * st$g
    if (penalised) grad[it] <- grad[it] + n * penalty_deriv(par[it], lambda, scad)
    grad
  }

  objective_functions(evaluate, gradient)
}

# The mean over the k outputs of log s2_j: per output, or of the shared s2.
field_mean_log <- function(s2, k, shared) if (shared) log(s2) else sum(log(s2)) / k

# A factor F (n x r, r <= min(n, k)) with F F' = Y Y', from the singular value
# decomposition, dropping the directions whose singular values are rounding
# errors of the largest; with tol > 0 also the last directions that together
# hold at most that fraction of the sum of squares (a low-rank basis of the
# outputs, so F F' approximates Y Y').
field_factor <- function(y, tol = control_defaults$field_basis_tol) {
  s <- La.svd(y, nu = min(dim(y)), nv = 0L)
  keep <- s$d > s$d[1L] * max(dim(y)) * .Machine$double.eps
  if (tol > 0) {
    left <- 1 - cumsum(s$d^2) / sum(s$d^2)
    keep <- keep & seq_along(keep) <= which(left <= tol)[1L]
  }
  s$u[, keep, drop = FALSE] * rep(s$d[keep], each = nrow(y))
}

# The objective's value with every theta at 0 (R = 1 1' + g I, in closed form),
# on the scale of field_objective(): the per-output average.
null_loglik_field <- function(y, g, mu, field) {
  n <- nrow(y)
  q <- if (mu) colSums(sweep(y, 2L, colMeans(y))^2) / g else
    (colSums(y^2) - colSums(y)^2 / (n + g)) / g
  # the floor of field_objective(), which a constant output reaches
  q <- pmax(q, n * pmax(.Machine$double.eps * colMeans(y^2), .Machine$double.xmin))
  s2 <- if (field$shared) sum(q) / (n * field$k) else q / n
  logdet <- (n - 1) * log(g) + log(n + g)
  -0.5 * (n * log(2 * pi) + n * field_mean_log(s2, field$k, field$shared) + logdet + n)
}
