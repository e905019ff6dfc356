# Closed-form leave-one-out prediction of a fitted Gaussian process
#
# Dubrule (1983): with Q = R^-1 and, for an estimated constant mean,
#   Qu = Q - Q 1 1' Q / (1' Q 1)
# (the top-left block of the inverse of the kriging system), the prediction of
# y_i from all other runs, with theta, g and s2 held at their fitted values and
# the mean re-estimated by generalised least squares without run i, has error
#   y_i - yhat_(-i) = (Qu y)_i / Qu_ii   and variance   s2 / Qu_ii.
# Qu y = Q (y - mu_hat 1) with mu_hat the all-data GLS mean, so one factor of R
# gives all n predictions. The variance is that of a new noisy observation at
# x_i (the nugget included) and accounts for the re-estimated mean. With a zero
# mean, Qu = Q.
#
# Reference: Dubrule, O. (1983). Cross validation of kriging in a unique
# neighborhood. Mathematical Geology 15, 687-699.

# Leave-one-out means and variances on the original scale of y, at the grid
# position `s` of `criterion` (see pgp_at()). The variances carry the
# calibration factor of the fit's predictive distribution, as predict() does.
loo_predict <- function(object, s = "chosen", criterion = object$criterion,
                        call = user_call(sys.call(-1))) {
  par <- pgp_at(object, s, criterion, call = call)
  sc <- object$scaling
  ys <- standardise_response(object$y, sc)
  s2 <- par$s2 * calibration_scale(object, par$index)^2
  loo <- loo_standardised(ys, object$x, par$theta, par$g, s2, mu = object$settings$mu,
                          kernel = object$settings$kernel, call = call)
  list(fit = sc$y_center + sc$y_scale * loo$mean, var = sc$y_scale^2 * loo$var)
}

# The same on whatever scale y, x and s2 are given.
loo_standardised <- function(y, x, theta, g, s2, mu = TRUE, kernel = "gaussian",
                             call = NULL) {
  p <- loo_precision(y, x, theta, g, mu, kernel, call)
  err <- as.vector(p$Q %*% p$resid) / diag(p$Q)
  list(mean = y - err, var = s2 / diag(p$Q))
}

# The variances of the errors when each design site (sites: one label per run,
# see replicate_sites()) is left out with all its runs: Dubrule's formula for a
# block B, whose errors have covariance s2 (Qu_BB)^-1. For a run alone at its
# site this is the leave-one-out variance; a replicated run left out alone
# would be predicted from its own copy.
loo_site_var <- function(y, x, theta, g, s2, sites, mu = TRUE, kernel = "gaussian") {
  Q <- loo_precision(y, x, theta, g, mu, kernel)$Q
  v <- s2 / diag(Q)
  for (b in split(seq_along(sites), sites)) {
    if (length(b) > 1L) v[b] <- s2 * diag(solve(Q[b, b, drop = FALSE]))
  }
  v
}

# Qu (Q with the mean's term taken out when it is estimated) and the residuals
# Qu y = Q (y - mu_hat 1) are formed from.
loo_precision <- function(y, x, theta, g, mu, kernel, call = NULL) {
  R <- correlation_matrix(x, x, unname(theta), kernel, g)
  Q <- chol2inv(chol_jitter(R, call = call))
  resid <- y
  if (mu) {
    q1 <- rowSums(Q)
    resid <- y - sum(q1 * y) / sum(q1)
    Q <- Q - tcrossprod(q1) / sum(q1)
  }
  list(Q = Q, resid = resid)
}
