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
# (S_l the squared differences of input l), log k = sum_l log(1 + s_l + s_l^2 / 3)
# - s_l and dk / dtheta_l = -k (5 / 6) S_l (1 + s_l) / (1 + s_l + s_l^2 / 3),
# finite at theta_l = 0. Inputs with theta_l = 0 are skipped. When the squared
# differences are stored, the s_l of the value are kept for the gradient,
# which L-BFGS-B asks for at nearly every point: their square roots and column
# copies were a sixth of a fit's time.
corr_matern5_2 <- function(P, theta) {
  active <- which(theta > 0)
  column <- function(l) if (is.null(P$S)) P$sq(l) else P$S[, l]
  s_of <- function(l) sqrt(5 * theta[l] * column(l))
  kept <- if (!is.null(P$S)) vector("list", P$d)
  logk <- numeric(P$m)
  for (l in active) {
    s <- s_of(l)
    logk <- logk + log1p(s + s * s / 3) - s
    if (!is.null(kept)) kept[[l]] <- s
  }
  k <- exp(logk)
  dtheta <- function(v) {
    vk <- v * k
    vapply(seq_len(P$d), function(l) {
      if (!(theta[l] > 0)) return(-(5 / 6) * sum(vk * column(l)))
      s <- if (is.null(kept)) s_of(l) else kept[[l]]
      -(5 / 6) * sum(vk * column(l) * (1 + s) / (1 + s + s * s / 3))
    }, numeric(1))
  }
  list(k = k, dtheta = dtheta)
}

# Correlation matrix between the rows of a and b, plus `nugget` on the diagonal
# (pass it only when a and b are the same points): the compiled kernel for the
# Gaussian family; for the Matern family the product over the active inputs,
# each built from that input's absolute differences (the square root of
# eucli_dist() on the single column).
correlation_matrix <- function(a, b, theta, kernel = "gaussian", nugget = 0) {
  if (kernel == "gaussian") return(.Call(`_Tavrin_kernel_exp`, a, b, theta, nugget))
  logK <- matrix(0, nrow(a), nrow(b))
  for (k in which(theta > 0)) {
    s <- sqrt(5 * theta[k] * .Call(`_Tavrin_eucli_dist`, a[, k, drop = FALSE],
                                   b[, k, drop = FALSE]))
    logK <- logK + log1p(s + s * s / 3) - s
  }
  K <- exp(logK)
  if (nugget != 0) diag(K) <- diag(K) + nugget
  K
}
