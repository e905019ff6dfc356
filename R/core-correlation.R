# The correlation family of the model.
#
# Both families are products over the inputs of a function of
# r_k = sqrt(theta_k) |x_ik - x_jk|, so theta_k = 0 leaves input k inert
# whichever family is used:
#   "gaussian"   exp(-r^2) = exp(-theta_k d^2), the compiled kernel_exp();
#   "matern5_2"  (1 + sqrt(5) r + 5 r^2 / 3) exp(-sqrt(5) r), twice
#                differentiable sample paths instead of infinitely smooth ones.
# Near r = 0 both behave as 1 - c theta_k d^2 (c = 1 and 5/6), so theta has
# a comparable meaning in the two families.
kernel_choices <- c("gaussian", "matern5_2")

# The likelihood's form of a family (see corr_gaussian()).
kernel_family <- function(kernel = "gaussian") {
  if (is.null(kernel)) return(corr_gaussian)
  switch(kernel, gaussian = corr_gaussian, matern5_2 = corr_matern5_2)
}

# A kernel family maps (P, theta) to the correlation k of each pair and a
# function dtheta(v) giving, for each input l, sum over the pairs of
# v * dk / dtheta_l, which is what the gradient needs. Everything else in the
# likelihood is the same for every family. Gaussian: k = exp(-tau) with
# tau = sum_l theta_l S_l, so dk / dtheta_l = -k S_l.
corr_gaussian <- function(P, theta) {
  k <- exp(-pair_tau(P, theta))
  list(k = k, dtheta = function(v) -pair_crossprod(P, v * k))
}

# Matern 5/2 over the pairs of pair_design() P. With s_l = sqrt(5 theta_l S_l)
# (S_l the squared differences of input l), k = prod_l (1 + s_l + s_l^2 / 3)
# exp(-s_l) and dk / dtheta_l = -k (5 / 6) S_l (1 + s_l) / (1 + s_l + s_l^2 / 3),
# finite at theta_l = 0. Inputs with theta_l = 0 are skipped. When the squared
# differences are stored, the ratios (1 + s_l) / (1 + s_l + s_l^2 / 3) of the
# value are kept for the gradient, which L-BFGS-B asks for at nearly every
# point.
corr_matern5_2 <- function(P, theta) {
  column <- function(l) if (is.null(P$S)) P$sq(l) else P$S[, l]
  s_of <- function(l) sqrt(5 * theta[l] * column(l))
  kp <- matern_product(rep(1, P$m), which(theta > 0), s_of, sqrt(5 * theta * P$smax),
                       keep_ratio = !is.null(P$S))
  k <- kp$k
  dtheta <- function(v) {
    vk <- v * k
    vapply(seq_len(P$d), function(l) {
      if (!(theta[l] > 0)) return(-(5 / 6) * sum(vk * column(l)))
      ratio <- kp$ratio[[l]]
      if (is.null(ratio)) ratio <- matern_ratio(s_of(l))
      -(5 / 6) * sum(vk * column(l) * ratio)
    }, numeric(1))
  }
  list(k = k, dtheta = dtheta)
}

# The Matern 5/2 correlation prod_l (1 + s_l + s_l^2 / 3) exp(-s_l) over the
# inputs `active`, s_of(l) giving s_l for every pair (a vector or a matrix
# shaped as `ones`) and s_max[l] a bound on it: the polynomial factors are
# multiplied and the s_l summed, with one exp at the end, since a log1p per
# input was a large share of an evaluation. The polynomial never exceeds
# exp(sum s_l), so it can overflow only where that sum nears the largest
# exponent; before the bounds say it might, the product is folded under its
# exponential. With keep_ratio, also the gradient's
# (1 + s_l) / (1 + s_l + s_l^2 / 3) per active input.
matern_product <- function(ones, active, s_of, s_max, keep_ratio = FALSE) {
  poly <- ones
  ssum <- 0
  bound <- 0
  ratio <- if (keep_ratio) vector("list", max(c(0L, active)))
  for (l in active) {
    if (bound + s_max[l] > 600) {
      poly <- poly * exp(-ssum)
      ssum <- bound <- 0
    }
    s <- s_of(l)
    factor <- matern_factor(s)
    poly <- poly * factor
    ssum <- ssum + s
    bound <- bound + s_max[l]
    if (keep_ratio) ratio[[l]] <- (1 + s) / factor
  }
  list(k = poly * exp(-ssum), ratio = ratio)
}

matern_factor <- function(s) 1 + s + s * s / 3

matern_ratio <- function(s) (1 + s) / matern_factor(s)

# Correlation matrix between the rows of a and b, plus `nugget` on the diagonal
# (pass it only when a and b are the same points): the compiled kernel for the
# Gaussian family; for the Matern family the product over the active inputs,
# each built from that input's absolute differences (the square root of
# eucli_dist() on the single column). The Matern product makes several passes
# over its matrices per input, so it runs over blocks of rows small enough for
# the processor's cache: for 2000 x 1000 entries in 8 inputs that took a
# third of the time of one pass over the whole. With `upper` (a and b the
# same points, for a factorisation, which reads that triangle alone) the
# Matern family fills the blocks on and above the diagonal only.
correlation_matrix <- function(a, b, theta, kernel = "gaussian", nugget = 0, upper = FALSE) {
  if (kernel == "gaussian") return(.Call(`_Tavrin_kernel_exp`, a, b, theta, nugget))
  span <- vapply(seq_len(ncol(a)), function(k) diff(range(a[, k], b[, k])), numeric(1))
  size <- max(1L, floor(2e4 / max(1L, nrow(b))))
  K <- matrix(0, nrow(a), nrow(b))
  for (rows in split(seq_len(nrow(a)), (seq_len(nrow(a)) - 1L) %/% size)) {
    cols <- if (upper) rows[1L]:nrow(b) else seq_len(nrow(b))
    K[rows, cols] <- matern_matrix(a[rows, , drop = FALSE], b[cols, , drop = FALSE], theta,
                                   span)
  }
  if (nugget != 0) diag(K) <- diag(K) + nugget
  K
}

# The Matern correlations between the rows of a and b, span[k] bounding input
# k's differences.
matern_matrix <- function(a, b, theta, span) {
  s_of <- function(k) {
    sqrt(5 * theta[k] * .Call(`_Tavrin_eucli_dist`, a[, k, drop = FALSE], b[, k, drop = FALSE]))
  }
  matern_product(matrix(1, nrow(a), nrow(b)), which(theta > 0), s_of,
                 sqrt(5 * theta) * span)$k
}

# Correlations between new points (the rows of a) and the runs (b) for
# predictions, without nugget: correlation_matrix()'s up to rounding. The
# Matern family takes fewer passes over the matrices per input: the inputs
# are scaled by sqrt(5 theta_k) first, so that eucli_dist() gives s_k^2
# itself and the polynomial 1 + s + s^2 / 3 uses it as it is. The fits'
# held-out predictions keep correlation_matrix(), whose order of operations
# the fits were made with.
cross_correlation <- function(a, b, theta, kernel = "gaussian") {
  if (kernel == "gaussian") return(.Call(`_Tavrin_kernel_exp`, a, b, theta, 0))
  active <- which(theta > 0)
  scale <- sqrt(5 * theta[active])
  a <- a[, active, drop = FALSE] * rep(scale, each = nrow(a))
  b <- b[, active, drop = FALSE] * rep(scale, each = nrow(b))
  s_max <- vapply(seq_along(active), function(k) diff(range(a[, k], b[, k])), numeric(1))
  size <- max(1L, floor(2e4 / max(1L, nrow(b))))
  K <- matrix(1, nrow(a), nrow(b))
  if (!length(active)) return(K)
  for (rows in split(seq_len(nrow(a)), (seq_len(nrow(a)) - 1L) %/% size)) {
    K[rows, ] <- matern_scaled(a[rows, , drop = FALSE], b, s_max)
  }
  K
}

# The Matern correlations between the rows of a and b, whose columns are the
# active inputs scaled by sqrt(5 theta_k), s_max[k] bounding column k's
# differences; the product is folded under its exponential as in
# matern_product().
matern_scaled <- function(a, b, s_max) {
  poly <- 1
  ssum <- bound <- 0
  for (k in seq_len(ncol(a))) {
    if (bound + s_max[k] > 600) {
      poly <- poly * exp(-ssum)
      ssum <- bound <- 0
    }
    sq <- .Call(`_Tavrin_eucli_dist`, a[, k, drop = FALSE], b[, k, drop = FALSE])
    s <- sqrt(sq)
    poly <- poly * (1 + s + sq * (1 / 3))
    ssum <- ssum + s
    bound <- bound + s_max[k]
  }
  poly * exp(-ssum)
}
