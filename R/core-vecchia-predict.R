# Prediction under the nearest-neighbour approximation: each new point is
# kriged from its nearest runs in the input space scaled by theta. The points
# are predicted one by one, not jointly, so only marginal variances exist.
# Predictions need more neighbours than the likelihood: their error falls
# steadily towards exact kriging's as neighbours are added, while the fit
# itself hardly changes (bench/evidence.md, "Large designs"). Each point is kriged on its own by
# krige() from its neighbours: a factorisation of k x k per point, which LAPACK
# does faster than a vectorised pass over all the points' blocks in R.
prediction_neighbours <- function(m) as.integer(7.5 * m)

# The means `mup` and variances `var` (nugget included: the diagonal of
# krige()'s Sigmap) at the rows of xx, each from its m nearest runs of x.
krige_vecchia <- function(y, x, xx, sigma2, theta, mu, g, kernel, m) {
  nn <- nrow(xx)
  if (nn == 0L) return(list(mup = numeric(0), var = numeric(0)))
  m <- min(m, nrow(x))
  nb <- FNN::get.knnx(scaled_for_order(x, theta), scaled_for_order(xx, theta), k = m)$nn.index
  krige_from_neighbours(nb, y, x, xx, sigma2, theta, mu, g, kernel)
}

# The same at the runs `held` of x, each from its m nearest other runs: the
# held-out predictions that calibrate krige_vecchia()'s.
krige_vecchia_loo <- function(y, x, held, sigma2, theta, mu, g, kernel, m) {
  m <- min(m, nrow(x) - 1L)
  sx <- scaled_for_order(x, theta)
  nb <- FNN::get.knnx(sx, sx[held, , drop = FALSE], k = m + 1L)$nn.index
  nb[nb == held] <- NA_integer_
  krige_from_neighbours(first_found(nb, m), y, x, x[held, , drop = FALSE], sigma2, theta, mu,
                        g, kernel)
}

# Row i of xx kriged from the runs nb[i, ].
krige_from_neighbours <- function(nb, y, x, xx, sigma2, theta, mu, g, kernel) {
  out <- vapply(seq_len(nrow(xx)), function(i) {
    runs <- nb[i, ]
    p <- krige(y[runs], x[runs, , drop = FALSE], xx[i, , drop = FALSE], sigma2, theta, mu, g,
               kernel)
    c(p$mup, p$Sigmap)
  }, numeric(2))
  list(mup = out[1L, ], var = out[2L, ])
}
