# One-input factors of the correlation and of its integrals, for the design
# criteria of next_runs(). Both families are products over the inputs, so the
# integral over a box of a product of two correlations, k(x, a) k(x, b), is
# the product over the inputs of one-dimensional integrals. Coordinates are on
# the fit's scaled inputs; integrals are averages over [lo, hi] (the integral
# divided by hi - lo), so every factor is at most 1 and inert inputs give 1.

# The correlation factor of one input between every a and every b (a matrix
# length(a) x length(b)).
corr_factor <- function(a, b, theta, kernel) {
  matrix(corr_pairs(rep(a, times = length(b)), rep(b, each = length(a)), theta, kernel),
         length(a), length(b))
}

# The same for the pairs (a[i], b[i]); theta may also be given per pair.
corr_pairs <- function(a, b, theta, kernel) {
  d <- abs(a - b)
  if (kernel == "gaussian") return(exp(-theta * d * d))
  s <- sqrt(5 * theta) * d
  matern_factor(s) * exp(-s)
}

# The average over t in [lo, hi] of k(t, a) k(t, b) for every a and every b of
# one input (a matrix length(a) x length(b)).
integral_factor <- function(a, b, theta, lo, hi, kernel) {
  pairs <- integral_pairs(rep(a, times = length(b)), rep(b, each = length(a)), theta, lo,
                          hi, kernel)
  matrix(pairs, length(a), length(b))
}

# The same for the pairs (a[i], b[i]); theta, lo and hi may also be given per
# pair.
integral_pairs <- function(a, b, theta, lo, hi, kernel) {
  pair_integral <- if (kernel == "gaussian") gaussian_pair_integral else matern_pair_integral
  pair_integral(a, b, theta, lo, hi) / (hi - lo)
}

# Gaussian: exp(-theta (t - a)^2 - theta (t - b)^2) =
# exp(-theta (a - b)^2 / 2) exp(-2 theta (t - m)^2) with m = (a + b) / 2, whose
# integral is a difference of normal distribution functions; it is taken in
# the tail where it does not cancel.
gaussian_pair_integral <- function(a, b, theta, lo, hi) {
  m <- (a + b) / 2
  z_lo <- 2 * sqrt(theta) * (lo - m)
  z_hi <- 2 * sqrt(theta) * (hi - m)
  upper <- m > (lo + hi) / 2
  mass <- stats::pnorm(z_hi) - stats::pnorm(z_lo)
  mass[upper] <- stats::pnorm(-z_lo[upper]) - stats::pnorm(-z_hi[upper])
  exp(-theta * (a - b)^2 / 2) * sqrt(pi / (2 * theta)) * mass
}

# Matern 5/2 with lambda = sqrt(5 theta) and f(s) = 1 + s + s^2 / 3: between
# a <= b the integrand is f(lambda (t - a)) f(lambda (b - t)) exp(-lambda (b - a)),
# a polynomial of degree 4 in t, integrated exactly by 3-point Gauss-Legendre.
# Beyond b (and, mirrored, before a), with u the distance to the nearer point
# and D = b - a, it is exp(-lambda D) P(u) exp(-2 lambda u) with P the degree-4
# polynomial f(lambda u) f(lambda (u + D)), integrated in closed form
# (matern_tail_integral()).
matern_pair_integral <- function(a, b, theta, lo, hi) {
  lambda <- sqrt(5 * theta)
  near <- pmin(a, b)
  far <- pmax(a, b)
  gap <- far - near
  from <- pmax(lo, near)
  to <- pmin(hi, far)
  inside <- gauss_legendre(function(t) matern_factor(lambda * (t - near)) *
                             matern_factor(lambda * (far - t)), from, pmax(to, from), 3L)
  before <- matern_tail_integral(lambda, gap, near - pmin(hi, near), near - lo)
  after <- matern_tail_integral(lambda, gap, pmax(lo, far) - far, hi - far)
  exp(-lambda * gap) * (inside + before + after)
}

# The integral over u in [u1, u2] (u1 >= 0; empty when u2 <= u1) of
# P(u) exp(-2 lambda u), P(u) = f(lambda u) f(lambda (u + D)). Where
# 2 lambda (u2 - u1) >= 1, from the coefficients of P and the closed-form
# moments of the exponential (tail_moments()); on shorter intervals, where
# those cancel badly, by 10-point Gauss-Legendre, whose error for a
# polynomial of degree 4 times an exponential of rate at most 1 over the
# interval is below 1e-15.
matern_tail_integral <- function(lambda, gap, u1, u2) {
  lambda <- rep_len(lambda, length(u1))
  out <- numeric(length(u1))
  rate <- 2 * lambda
  short <- u2 > u1 & rate * (u2 - u1) < 1
  if (any(short)) {
    ls <- lambda[short]
    gs <- gap[short]
    out[short] <- gauss_legendre(function(u) {
      matern_factor(ls * u) * matern_factor(ls * (u + gs)) * exp(-2 * ls * u)
    }, u1[short], u2[short], 10L)
  }
  long <- u2 > u1 & !short
  if (any(long)) {
    ll <- lambda[long]
    gl <- gap[long]
    q0 <- matern_factor(ll * gl)
    q1 <- ll * (1 + 2 * ll * gl / 3)
    q2 <- ll^2 / 3
    coef <- cbind(q0, q1 + ll * q0, q2 + ll * q1 + q2 * q0, ll * q2 + q2 * q1, q2 * q2)
    out[long] <- rowSums(coef * tail_moments(rate[long], u1[long], u2[long]))
  }
  out
}

# The integrals of u^k exp(-c u) over [u1, u2] for k = 0, ..., 4, one row per
# interval: with x = c u, k! / c^(k + 1) times the difference of
# exp(-x) sum_{j <= k} x^j / j! at the two ends (for c (u2 - u1) >= 1, where
# the difference keeps its digits).
tail_moments <- function(c, u1, u2) {
  partial <- function(x, k) {
    exp(-x) * rowSums(outer(x, 0:k, `^`) / rep(factorial(0:k), each = length(x)))
  }
  vapply(0:4, function(k) {
    factorial(k) / c^(k + 1) * (partial(c * u1, k) - partial(c * u2, k))
  }, numeric(length(u1)))
}

# Gauss-Legendre quadrature of a vectorised f over [from[i], to[i]] for every
# i, with `nodes` points (3 or 10).
gauss_legendre <- function(f, from, to, nodes) {
  rule <- if (nodes == 3L) legendre_3 else legendre_10
  half <- (to - from) / 2
  mid <- (to + from) / 2
  total <- 0
  for (j in seq_along(rule$x)) total <- total + rule$w[j] * f(mid + half * rule$x[j])
  half * total
}

# Nodes and weights of the n-point Gauss-Legendre rule on [-1, 1], from the
# eigenvalues of the Jacobi matrix (Golub-Welsch).
legendre_rule <- function(n) {
  k <- seq_len(n - 1L)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- J[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1L, ]^2)
}

legendre_3 <- legendre_rule(3L)
legendre_10 <- legendre_rule(10L)
