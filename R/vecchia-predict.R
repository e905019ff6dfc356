# Prediction under the nearest-neighbour approximation: each new point is
# kriged from its nearest runs in the input space scaled by theta. The points
# are predicted one by one, not jointly, so only marginal variances exist.
# Predictions need more neighbours than the likelihood: on borehole at n = 600
# the fitted theta predicted with an FVU of 7.6e-5 from 20 neighbours, 1.2e-5
# from 60 and 5.2e-6 from 150 (3.6e-6 by exact kriging), while the fit itself
# hardly changed from 20 to 40 neighbours. A point costs O(k^3) for k
# neighbours, once per prediction.
prediction_neighbours <- function(m) 3L * m

#   y, x      the responses and rescaled inputs of the fit
#   xx        the points to predict
#   sigma2, theta, mu, g, kernel as for krige(); m the neighbours per point
# Returns the means `mup` and the variances `var` of the responses at xx,
# nugget included (the diagonal of what krige() returns as Sigmap).
krige_vecchia <- function(y, x, xx, sigma2, theta, mu, g, kernel, m) {
  nn <- nrow(xx)
  if (nn == 0L) return(list(mup = numeric(0), var = numeric(0)))
  m <- min(m, nrow(x))
  nb <- FNN::get.knnx(scaled_for_order(x, theta), scaled_for_order(xx, theta), k = m)$nn.index
  both <- rbind(x, xx)
  idx <- cbind(matrix(nb, nn), nrow(x) + seq_len(nn))
  P <- block_design(both, idx, matrix(FALSE, nn, m + 1L))
  L <- block_factors(P, kernel_family(kernel)(P, theta)$k, g)
  k <- m + 1L
  w <- block_forward(L, cbind(matrix(y[nb] - mu, nn), 0))
  lrow <- vapply(seq_len(m), function(p) L[[p]][, k], numeric(nn))
  dim(lrow) <- c(nn, m)
  list(mup = mu + rowSums(lrow * w[, seq_len(m), drop = FALSE]),
       var = sigma2 * L[[k]][, k]^2)
}
