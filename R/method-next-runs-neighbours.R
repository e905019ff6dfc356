# next_runs() for fits that predict from nearest neighbours: the largest
# neighbour-kriging variance. A factorisation per candidate makes scoring
# every candidate costly, so only the `keep` candidates farthest from the runs
# (in the inputs scaled by theta, where the variance grows with the distance
# to the nearest runs) are scored, and after each choice only those whose
# neighbours it may join are scored again.
choose_by_neighbours <- function(object, at, n, box, held, criterion, candidates,
                                 keep = 200L) {
  dims <- which(at$theta > 0)
  theta <- unname(at$theta[dims])
  cand <- candidate_levels(held[dims], box$lo[dims], box$hi[dims], candidates)
  pool <- matrix(vapply(seq_along(dims), function(l) cand$levels[[l]][cand$index[, l]],
                        numeric(candidates)), candidates)
  X <- object$x[, dims, drop = FALSE]
  m <- min(prediction_neighbours(object$settings$control$vecchia_m), nrow(X))
  far <- FNN::get.knnx(scaled_for_order(X, theta), scaled_for_order(pool, theta),
                       k = 1L)$nn.dist[, 1L]
  pool <- pool[order(-far)[seq_len(min(max(keep, 2L * n), candidates))], , drop = FALSE]
  pool_scaled <- scaled_for_order(pool, theta)
  radius <- FNN::get.knnx(scaled_for_order(X, theta), pool_scaled, k = m)$nn.dist[, m]
  variance <- function(rows) {
    p <- krige_vecchia(numeric(nrow(X)), X, pool[rows, , drop = FALSE], 1, theta, 0, at$g,
                       object$settings$kernel, m)
    pmax(p$var - at$g, 0)
  }
  score <- variance(seq_len(nrow(pool)))
  points <- matrix(0, n, length(dims))
  gain <- numeric(n)
  for (i in seq_len(n)) {
    # with fewer candidates than runs asked, the pool is used again
    if (!any(is.finite(score))) score <- variance(seq_len(nrow(pool)))
    best <- which.max(score)
    points[i, ] <- pool[best, ]
    gain[i] <- max(score[best], 0)
    X <- rbind(X, pool[best, ], deparse.level = 0)
    score[best] <- -Inf
    reach <- sqrt(colSums((t(pool_scaled) - pool_scaled[best, ])^2))
    near <- which(reach < radius & is.finite(score))
    if (length(near)) score[near] <- variance(near)
  }
  list(points = points, gain = gain)
}
