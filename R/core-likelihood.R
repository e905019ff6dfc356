# Likelihood and gradient of the Gaussian-process model
#
# Model: y = mu * 1 + Z, Z ~ N(0, s2 * R), R = K(theta) + g * I with
# K[i, j] = exp(-sum_k theta_k (x[i, k] - x[j, k])^2) for the Gaussian family
# (the other families are in core-correlation.R).
# The optimiser works on par = c(theta, log(g) if the nugget is estimated,
# log(s2) if s2 is not profiled out). theta stays on its own scale so that
# theta_k = 0 (an inert input) is a reachable boundary point.

# The pairs i < j of the n observations (the upper triangle of an n x n matrix,
# column by column) and their per-input squared differences. Correlation
# matrices are symmetric with a known diagonal, so the pairs carry all the
# information at half the cost of the full matrix. The m x d matrix S of squared
# differences (m = n (n - 1) / 2) is kept when it fits in `budget` bytes; above
# that each column is recomputed from x when it is used, which bounds memory by
# a few vectors of length m at the price of a few passes over them. A fit's
# budget is control$pair_budget_mb (the default, 256 MB, holds n = 1800 with
# d = 20; 0 never stores them, Inf always does).
pair_design <- function(x, budget = pair_budget_bytes(control_defaults)) {
  n <- nrow(x)
  d <- ncol(x)
  i <- sequence(seq_len(n - 1L))
  j <- rep.int(seq_len(n)[-1L], seq_len(n - 1L))
  P <- list(n = n, d = d, m = length(i), i = i, j = j,
            index = i + (j - 1) * as.numeric(n), diag = seq(1, by = n + 1, length.out = n))
  with_squared_differences(P, x, function(k) (x[i, k] - x[j, k])^2, budget)
}

# A design's per-input squared differences over its P$m pairs, sq(k) giving
# input k's: kept as the m x d matrix S when it fits in `budget` bytes, else
# formed from sq() where used; and smax, each input's largest squared
# difference over the rows of x.
with_squared_differences <- function(P, x, sq, budget) {
  P$smax <- vapply(seq_len(P$d), function(k) diff(range(x[, k]))^2, numeric(1))
  if (8 * P$m * P$d <= budget) {
    P$S <- vapply(seq_len(P$d), sq, numeric(P$m))
    dim(P$S) <- c(P$m, P$d)
  } else {
    P$sq <- sq
  }
  P
}

# sum_k theta_k S[, k] over the pairs, skipping inputs with theta_k = 0.
pair_tau <- function(P, theta) {
  if (!is.null(P$S)) return(drop(P$S %*% theta))
  tau <- numeric(P$m)
  for (k in which(theta != 0)) tau <- tau + theta[k] * P$sq(k)
  tau
}

# crossprod(S, w): for each input, sum over the pairs of S[, k] * w.
pair_crossprod <- function(P, w) {
  if (!is.null(P$S)) return(drop(crossprod(P$S, w)))
  vapply(seq_len(P$d), function(k) sum(P$sq(k) * w), numeric(1))
}

# Objective for one data set: the negative log-likelihood plus n times the
# penalty, as functions for optim(). One Cholesky factorisation per point,
# shared by fn and gr (L-BFGS-B asks for both at every point it visits); the
# inverse that the gradient's trace term needs is formed only when the gradient
# is asked for, so value-only evaluations cost the factorisation alone.
#   P        pair_design(x)
#   mu_est   TRUE: GLS mean; FALSE: mean 0
#   profile  TRUE: s2 = q / n is concentrated out; FALSE: log(s2) is in par
#   g_est    TRUE: log(g) is in par; FALSE: g = fixed_g
#   lambda   penalty level (0 or NULL for none)
#   corr     the kernel family (see corr_gaussian and core-correlation.R)
gp_objective <- function(y, P, mu_est = TRUE, profile = TRUE, g_est = FALSE,
                         fixed_g = sqrt(.Machine$double.eps), lambda = 0,
                         scad = TRUE, corr = corr_gaussian) {
  n <- length(y)
  d <- P$d
  it <- seq_len(d)
  # Floor on the residual quadratic form, reached only by degenerate data (a
  # constant response, one observation) whose fit would otherwise be -Inf.
  q_min <- n * max(.Machine$double.eps * mean(y^2), .Machine$double.xmin)
  lambda <- if (is.null(lambda)) 0 else lambda
  penalised <- any(lambda > 0)
  i_g <- if (g_est) d + 1L else 0L
  i_s2 <- if (profile) 0L else d + 1L + g_est
  rhs <- if (mu_est) cbind(y, 1) else matrix(y)
  last <- NULL

  # Value and everything the gradient needs, at one point.
  evaluate <- function(par) {
    if (identical(par, last$par)) return(last)
    theta <- par[it]
    g <- if (g_est) exp(par[i_g]) else fixed_g
    kp <- correlation_factor(P, theta, g, corr)
    C <- kp$C
    Z <- backsolve(C, rhs, transpose = TRUE)
    if (mu_est) {
      mu <- sum(Z[, 2] * Z[, 1]) / sum(Z[, 2]^2)
      z <- Z[, 1] - mu * Z[, 2]
    } else {
      mu <- 0
      z <- Z[, 1]
    }
    q <- max(sum(z * z), q_min)
    logdet <- 2 * sum(log(diag(C)))
    lik <- nll_and_s2(n, q, logdet, if (!profile) par[i_s2])
    nll <- lik$nll
    s2 <- lik$s2
    pen <- if (penalised) n * penalty_value(theta, lambda, scad) else 0
    last <<- list(par = par, value = nll + pen, nll = nll, mu = mu, s2 = s2, g = g,
                  q = q, jitter = attr(C, "jitter"), C = C, z = z, dtheta = kp$dtheta)
    last
  }

  # d nll / d theta_l = sum over pairs of (Rinv_ij - a_i a_j / s2) dk_ij / dtheta_l
  # with a = R^-1 e (each pair stands for both symmetric entries; the diagonal
  # does not move with theta). The GLS mean minimises q for every R, so it
  # contributes nothing.
  gradient <- function(par) {
    st <- evaluate(par)
    a <- backsolve(st$C, st$z)
    Rinv <- chol2inv(st$C)
    b <- a / sqrt(st$s2)
    w <- Rinv[P$index] - b[P$i] * b[P$j]
    grad <- numeric(length(par))
    grad[it] <- st$dtheta(w)
    if (g_est) grad[i_g] <- 0.5 * (sum(Rinv[P$diag]) - sum(a * a) / st$s2) * st$g
    if (!profile) grad[i_s2] <- 0.5 * (n - st$q / st$s2)
    if (penalised) grad[it] <- grad[it] + n * penalty_deriv(par[it], lambda, scad)
    grad
  }

  objective_functions(evaluate, gradient)
}

# The correlation matrix of the pairs P at theta with nugget g, factorised (C),
# and the kernel family's dtheta() for the gradient.
correlation_factor <- function(P, theta, g, corr) {
  kp <- corr(P, theta)
  R <- matrix(0, P$n, P$n)
  R[P$index] <- kp$k
  R[P$diag] <- 1 + g
  list(C = chol_jitter(R), dtheta = kp$dtheta)
}

# The negative log-likelihood from the residual quadratic form q and the log
# determinant of the correlation matrix, with s2 = q / n concentrated out or,
# when log_s2 is given, at exp(log_s2).
nll_and_s2 <- function(n, q, logdet, log_s2 = NULL) {
  if (is.null(log_s2)) {
    s2 <- q / n
    nll <- 0.5 * (n * log(2 * pi) + n * log(s2) + logdet + n)
  } else {
    s2 <- exp(log_s2)
    nll <- 0.5 * (n * log(2 * pi) + n * log_s2 + logdet + q / s2)
  }
  list(nll = nll, s2 = s2)
}

# The functions optim() and the fits read from an objective's evaluate() (the
# state at one point) and its gradient().
objective_functions <- function(evaluate, gradient) {
  list(
    fn = function(par) evaluate(par)$value,
    gr = gradient,
    evaluate = function(par) evaluate(par)[c("value", "nll", "mu", "s2", "g", "q", "jitter")]
  )
}

# Cholesky factor (upper triangular) of a symmetric matrix. When the plain
# factorisation fails, a jitter growing by factors of 10 from 1e-10 * mean(diag)
# is added to the diagonal; the amount used is kept in attribute "jitter" (0 when
# none was needed). With `pivot = TRUE` the pivoted factorisation is used and a
# rank-deficient result also triggers the jitter: t(C) %*% C equals
# A[piv, piv] with piv = attr(C, "pivot"). Only the upper triangle of A is
# read (as by chol()), so callers may leave the lower one unfilled. Both of its
# failures are numerical ones (abort_numeric()).
chol_jitter <- function(A, pivot = FALSE, max_tries = 10L, call = NULL) {
  if (!is.finite(sum(A))) {
    abort_numeric("Cannot factorise a matrix with non-finite entries.", call)
  }
  m <- nrow(A)
  attempt <- function(M) {
    if (pivot) {
      C <- suppressWarnings(chol(M, pivot = TRUE))
      if (attr(C, "rank") < m) NULL else C
    } else {
      chol_or_null(M)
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
      abort_numeric(paste0("The correlation matrix is not positive definite, even with ",
                           format(jitter / 10), " added to its diagonal."), call)
    }
  }
  attr(C, "jitter") <- jitter
  C
}

# chol(M), or NULL when M is not positive definite. Any other error (a time
# limit, an allocation failure) is not caught: it continues as itself.
chol_or_null <- function(M) {
  withRestarts(
    withCallingHandlers(chol(M), error = function(e) {
      if (is_not_positive_definite(e)) invokeRestart("not_positive_definite")
    }),
    not_positive_definite = function() NULL
  )
}

# Whether `e` is chol()'s failure on a matrix that is not positive definite
# (LAPACK's "the leading minor of order k is not positive"), compared with the
# message chol() gives now for a 1 x 1 such matrix, digits removed, so that
# every translation matches.
is_not_positive_definite <- function(e) {
  known <- tryCatch(chol(matrix(-1)), error = function(k) {
    # another error met here (a time limit reached just now) continues as itself
    if (!grepl("1", conditionMessage(k), fixed = TRUE)) stop(k)
    conditionMessage(k)
  })
  digitless <- function(m) gsub("[0-9]+", "", m)
  identical(digitless(conditionMessage(e)), digitless(known))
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
