# The kriging variance of a set of candidate points, and the reduction of the
# integrated variance each would bring, kept up to date as runs are added one
# at a time (the greedy batches of next_runs()).
#
# On the correlation scale, with R = K + g I over the design, Z = C^-T for its
# Cholesky factor C (C'C = R) and r(c) the correlations of a point c with the
# design: u(c) = Z r(c), the variance v(c) = 1 - |u(c)|^2 and
# cov(x, c) = k(x, c) - u(x)'u(c). Adding a run at c reduces the average over
# the box of the variance by
#   I(c) / (v(c) + g),  I(c) = avg_x cov(x, c)^2 = a(c) - 2 u(c)'w(c) + u(c)'Wt u(c),
# where a(c) = avg_x k(x, c)^2, w(c) = Z avg_x k(x, X) k(x, c) and
# Wt = Z avg_x k(x, X)' k(x, X) Z' (method-next-runs-integrals.R gives the averages).
# Adding a run appends one row to C, to u and to w of every candidate and one
# row and column to Wt, so a batch costs O(n M) per run for M candidates
# instead of a new factorisation.
#
# Coordinates are those of the inputs with theta > 0 only (the others do not
# change any correlation); `model` holds their theta, the nugget g, the kernel
# and the box [lo, hi]. The candidates share a few levels per input:
# `cand$levels[[l]]` the values of input l and `cand$index` (candidates x
# inputs) which level each candidate takes, so the one-input factors are
# computed per level and gathered.

variance_state <- function(X, model, cand, imspe) {
  C <- chol_jitter(correlation_matrix(X, X, model$theta, model$kernel, model$g))
  st <- list(model = model, cand = cand, imspe = imspe, X = X, C = C,
             diag = 1 + model$g + attr(C, "jitter"))
  st$U <- backsolve(C, t(candidate_product(st, X, corr_of(model))), transpose = TRUE)
  st$v <- 1 - colSums(st$U^2)
  if (!imspe) return(st)
  integ <- integral_of(model)
  st$wt <- backsolve(C, t(candidate_product(st, X, integ)), transpose = TRUE)
  ZW <- backsolve(C, point_product(X, X, integ), transpose = TRUE)
  st$Wt <- backsolve(C, t(ZW), transpose = TRUE)
  st$a <- candidate_self_integral(st)
  st$lin <- colSums(st$U * st$wt)
  st$quad <- colSums(st$U * (st$Wt %*% st$U))
  # the average variance over the box, 1 - tr(R^-1 avg k(x, X)' k(x, X))
  st$average <- max(1 - sum(diag(st$Wt)), 0)
  st
}

# One-input factor functions of input l between coordinate vectors.
corr_of <- function(model) {
  function(a, b, l) corr_factor(a, b, model$theta[l], model$kernel)
}

integral_of <- function(model) {
  function(a, b, l) {
    integral_factor(a, b, model$theta[l], model$lo[l], model$hi[l], model$kernel)
  }
}

# The product over the inputs of factor(A[, l], B[, l], l): a matrix of the
# rows of A by the rows of B.
point_product <- function(A, B, factor) {
  out <- 1
  for (l in seq_len(ncol(A))) out <- out * factor(A[, l], B[, l], l)
  out
}

# The same between the candidates and the rows of B, each factor computed at
# the levels and gathered.
candidate_product <- function(st, B, factor) {
  cand <- st$cand
  out <- 1
  for (l in seq_along(cand$levels)) {
    out <- out * factor(cand$levels[[l]], B[, l], l)[cand$index[, l], , drop = FALSE]
  }
  out
}

# a(c) for every candidate.
candidate_self_integral <- function(st) {
  cand <- st$cand
  m <- st$model
  out <- 1
  for (l in seq_along(cand$levels)) {
    lev <- cand$levels[[l]]
    self <- integral_pairs(lev, lev, m$theta[l], m$lo[l], m$hi[l], m$kernel)
    out <- out * self[cand$index[, l]]
  }
  out
}

# The criterion at every candidate: the reduction of the average variance
# (imspe) or the variance itself.
candidate_scores <- function(st) {
  if (!st$imspe) return(st$v)
  imspe_gain(st$a - 2 * st$lin + st$quad, st$v, st$diag - 1, st$average)
}

# I / (v + g), with I bounded by v times the average variance (Cauchy-Schwarz:
# cov(x, c)^2 <= v(x) v(c)). I is a small difference of terms of order 1, and
# next to a run, where v is far below the nugget, its rounding error divided
# by the nugget would otherwise make near-duplicates of runs look best.
imspe_gain <- function(I, v, g, average) {
  v <- pmax(v, 0)
  pmin(pmax(I, 0), v * average) / pmax(v + g, .Machine$double.eps)
}

# The correlations of the rows of X with one point p, and (integral = TRUE)
# their averaged products over the box: all inputs in one vectorised call,
# the factors multiplied through their logarithms.
point_factor <- function(model, X, p, integral = FALSE) {
  n <- nrow(X)
  each <- function(v) rep(v, each = n)
  pp <- each(p)
  f <- if (integral) {
    integral_pairs(as.vector(X), pp, each(model$theta), each(model$lo), each(model$hi),
                   model$kernel)
  } else {
    corr_pairs(as.vector(X), pp, each(model$theta), model$kernel)
  }
  exp(rowSums(matrix(log(f), n)))
}

# What the state knows of a single point p (its coordinates): u, its variance
# and, for imspe, w, a and I.
point_terms <- function(st, p) {
  u <- backsolve(st$C, point_factor(st$model, st$X, p), transpose = TRUE)
  terms <- list(u = u, v = 1 - sum(u^2), delta2 = st$diag - sum(u^2))
  if (!st$imspe) return(terms)
  terms$w <- backsolve(st$C, point_factor(st$model, st$X, p, TRUE), transpose = TRUE)
  terms$a <- point_factor(st$model, matrix(p, 1L), p, TRUE)
  terms$Wu <- as.vector(st$Wt %*% u)
  terms$I <- terms$a - 2 * sum(u * terms$w) + sum(u * terms$Wu)
  terms
}

point_score <- function(st, p) {
  tm <- point_terms(st, p)
  if (!st$imspe) return(tm$v)
  imspe_gain(tm$I, tm$v, st$diag - 1, st$average)
}

# The state with a run added at p.
add_point <- function(st, p) {
  tm <- point_terms(st, p)
  delta <- sqrt(max(tm$delta2, .Machine$double.eps))
  P <- matrix(p, 1L)
  row_u <- (as.vector(candidate_product(st, P, corr_of(st$model))) -
              as.vector(crossprod(st$U, tm$u))) / delta
  st$v <- st$v - row_u^2
  if (st$imspe) {
    row_w <- (as.vector(candidate_product(st, P, integral_of(st$model))) -
                as.vector(crossprod(st$wt, tm$u))) / delta
    q <- (tm$w - tm$Wu) / delta
    s <- tm$I / delta^2
    st$quad <- st$quad + 2 * row_u * as.vector(crossprod(st$U, q)) + row_u^2 * s
    st$lin <- st$lin + row_u * row_w
    st$Wt <- rbind(cbind(st$Wt, q), c(q, s), deparse.level = 0)
    st$average <- max(st$average - s, 0)
    st$wt <- rbind(st$wt, row_w, deparse.level = 0)
  }
  st$U <- rbind(st$U, row_u, deparse.level = 0)
  n <- nrow(st$X)
  st$C <- rbind(cbind(st$C, tm$u), c(rep(0, n), delta), deparse.level = 0)
  st$X <- rbind(st$X, P, deparse.level = 0)
  st
}
