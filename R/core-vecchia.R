# The ordered nearest-neighbour (Vecchia) approximation of the likelihood, for
# large designs: the joint density is the product of the conditionals of each
# run given at most m runs that come before it in a maxmin order, its nearest
# ones in the input space scaled by theta. Each conditional needs one
# (m + 1) x (m + 1) block of the correlation matrix instead of the whole
# n x n one, so an evaluation costs O(n m^3) time and O(n m^2) memory.
#
# The blocks' entries are the correlations of pairs of runs, so the design of
# the blocks has the fields of pair_design() (m, d, S or sq, smax) and the
# kernel families of core-correlation.R work on it unchanged; it adds the blocks'
# layout. Block i has the runs idx[i, 1:m] (its neighbours, nearest first;
# padded where fewer precede it) and idx[i, m + 1] = i itself last. Its pairs
# (pp[j], qq[j]) are stored pair by pair, the n blocks within a pair, so the
# correlations of a pair form one column of an n x npairs matrix.
#
# The blocks are kept and evaluated in chunks of consecutive runs, about
# chunk_pairs pairs each, so that an evaluation's temporaries stay a few
# megabytes whatever n: whole-design temporaries made an evaluation several
# times slower (the allocator returned them to the system and took them back,
# page by page) and took gigabytes at the largest designs.

# Design of the blocks for inputs x, ordered and searched in the space scaled
# by sqrt(theta) (inputs at theta = 0 do not count; all of them at 0 leaves the
# plain rescaled space): the chunks, each a block design of its runs, the
# fields of the whole that the fit's setup reads (n, d, k, smax), and the
# maxmin order of the runs. m, the neighbours per run (control$vecchia_m), is
# capped at the n - 1 runs there are.
vecchia_design <- function(x, theta, m, budget = pair_budget_bytes(control_defaults),
                           chunk_pairs = 4e5) {
  m <- min(m, nrow(x) - 1L)
  idx <- ordered_neighbours(scaled_for_order(x, theta), m)
  ord <- attr(idx, "order")
  pad <- is.na(idx)
  n <- nrow(idx)
  k <- ncol(idx)
  size <- max(1L, floor(chunk_pairs / max(1, k * (k - 1) / 2)))
  runs <- split(seq_len(n), ceiling(seq_len(n) / size))
  chunks <- lapply(unname(runs), function(r) {
    block_design(x, idx[r, , drop = FALSE], pad[r, , drop = FALSE], budget * length(r) / n)
  })
  structure(list(n = n, d = ncol(x), k = k, chunks = chunks, smax = chunks[[1L]]$smax,
                 order = ord), class = "vecchia_design")
}

# The pairs of the blocks whose runs are the rows of idx (rows of x; `pad`
# marks the places of missing neighbours), with their squared differences:
# stored, or formed when used from the blocks' coordinates (one n x k matrix
# per input, whose columns give every pair's differences without an indexed
# read per pair).
block_design <- function(x, idx, pad, budget) {
  n <- nrow(idx)
  k <- ncol(idx)
  d <- ncol(x)
  idx[pad] <- idx[, k][row(idx)[pad]]
  pp <- sequence(seq_len(k - 1L))
  qq <- rep.int(seq_len(k)[-1L], seq_len(k - 1L))
  padded <- which(pad[, pp, drop = FALSE] | pad[, qq, drop = FALSE])
  coords <- lapply(seq_len(d), function(l) matrix(x[idx, l], n))
  sq <- function(l) {
    s <- (coords[[l]][, pp, drop = FALSE] - coords[[l]][, qq, drop = FALSE])^2
    dim(s) <- NULL
    s
  }
  P <- list(n = n, d = d, m = n * length(pp), k = k, npairs = length(pp), pp = pp, qq = qq,
            idx = idx, pad = pad, padded = padded)
  with_squared_differences(P, x, sq, budget)
}

scaled_for_order <- function(x, theta) {
  active <- which(theta > 0)
  if (!length(active)) return(x)
  sweep(x[, active, drop = FALSE], 2L, sqrt(theta[active]), `*`)
}

# Row i: the (at most m) runs before run i in a maxmin order that are nearest
# to it, nearest first and NA-padded, then i; the order is the attribute
# "order".
ordered_neighbours <- function(locs, m) {
  ord <- maxmin_order(locs)
  nn <- prior_neighbours(locs[ord, , drop = FALSE], m)
  nn[] <- ord[nn]
  idx <- cbind(nn, ord)
  structure(idx[order(ord), , drop = FALSE], order = ord)
}

# An approximate maxmin order, each run as far as possible from those before
# it: runs are taken in a fixed scrambled order, and a run one of whose nearest
# neighbours is already placed goes to the back (the neighbours looked at
# shrink as the placed runs fill the space; a second pass ends it).
# Deterministic and free of the
# random number stream, so fits stay reproducible under every plan.
maxmin_order <- function(locs) {
  n <- nrow(locs)
  if (n < 3L) return(seq_len(n))
  k <- min(n - 1L, max(1L, round(sqrt(n))))
  queue <- c(order((seq_len(n) * 0.6180339887498949) %% 1), rep(NA_integer_, n))
  near <- neighbour_lookup(locs, k)
  pos <- integer(n)
  pos[queue[seq_len(n)]] <- seq_len(n)
  len <- n
  moved <- 0L
  j <- 2L
  while (j <= min(len, 2L * n)) {
    i <- queue[j]
    look <- max(1L, round(min(k, n / (j - moved + 1))))
    if (any(pos[near(i, look, queue[j + seq_len(2L * n)])] < j)) {
      moved <- moved + 1L
      len <- len + 1L
      pos[i] <- len
      queue[len] <- i
      queue[j] <- NA_integer_
    }
    j <- j + 1L
  }
  queue[!is.na(queue)]
}

# near(i, look, ahead): the look nearest runs to run i (look <= k), nearest
# first; `ahead` are the runs queued after it. The order looks at many
# neighbours only while few runs are placed, and at fewer and fewer as they
# fill the space, so the neighbours are searched in batches of runs as they
# come, each with the number its first run looks at (one search for all runs'
# sqrt(n) nearest takes minutes on the largest designs).
neighbour_lookup <- function(locs, k) {
  n <- nrow(locs)
  found <- matrix(NA_integer_, n, k)
  have <- integer(n)
  function(i, look, ahead) {
    if (have[i] < look) {
      ahead <- ahead[!is.na(ahead)]
      ahead <- ahead[have[ahead] < look]
      rows <- c(i, ahead[seq_len(min(length(ahead), ceiling(2 * n / look)))])
      found[rows, seq_len(look)] <<- nearest_other_runs(locs, rows, look)
      have[rows] <<- look
    }
    found[i, seq_len(look)]
  }
}

# The k nearest runs to each of the runs `rows`, nearest first, the run itself
# left out (a repeated run may come before its copy in the search).
nearest_other_runs <- function(locs, rows, k) {
  if (!length(rows)) return(matrix(integer(0), 0L, k))
  nb <- FNN::get.knnx(locs, locs[rows, , drop = FALSE], k = k + 1L)$nn.index
  nb[nb == rows] <- NA_integer_
  first_found(nb, k)
}

# For points in their order (rows of lo), the indices of the at most m nearest
# earlier points, nearest first, NA-padded. The points are searched in blocks
# that double in size, each among the points up to its end (about half of
# which come before any of its points), so that an early point, with few
# earlier points near it, does not need a search through all of them.
prior_neighbours <- function(lo, m) {
  n <- nrow(lo)
  out <- matrix(NA_integer_, n, m)
  upto <- 1L
  while (upto < n) {
    from <- upto + 1L
    upto <- min(n, max(2L * upto, 4L * m))
    out[from:upto, ] <- prior_in_prefix(lo, from:upto, m)
  }
  out
}

# The prior neighbours of the points `todo` (a run of consecutive points), from
# nearest-neighbour searches among the points up to the last of them, of
# growing size, which find them for almost every point at the first try.
prior_in_prefix <- function(lo, todo, m) {
  upto <- max(todo)
  data <- lo[seq_len(upto), , drop = FALSE]
  out <- matrix(NA_integer_, length(todo), m)
  left <- seq_along(todo)
  k <- 3L * m
  while (length(left)) {
    rows <- todo[left]
    if (k >= upto - 1L) {
      for (r in left) out[r, ] <- brute_prior(lo, todo[r], m)
      break
    }
    nb <- FNN::get.knnx(data, lo[rows, , drop = FALSE], k = k + 1L)$nn.index
    nb[nb >= rows] <- NA_integer_
    found <- rowSums(!is.na(nb))
    done <- found >= pmin(m, rows - 1L)
    if (any(done)) out[left[done], ] <- first_found(nb[done, , drop = FALSE], m)
    left <- left[!done]
    k <- min(2L * k, upto - 1L)
  }
  out
}

# The first m entries of each row of hit that are not NA, in their order (the
# searches list neighbours nearest first), NA-padded: one ordering of all the
# entries by row, then by column with the NAs last.
first_found <- function(hit, m) {
  key <- ifelse(is.na(hit), ncol(hit) + 1L, col(hit))
  found <- matrix(hit[order(row(hit), key)], nrow(hit), byrow = TRUE)
  found[, seq_len(m), drop = FALSE]
}

brute_prior <- function(lo, j, m) {
  prev <- seq_len(j - 1L)
  d2 <- colSums((t(lo[prev, , drop = FALSE]) - lo[j, ])^2)
  prev[order(d2)][seq_len(m)]
}

# The conditionals of every block at once, for block correlations `kvals`
# (an n x npairs matrix, pads included) and nugget g: the blocks' Cholesky
# factors L (a list of k columns, each an n x k matrix: L[[p]][, r] is entry
# (r, p) of every block's factor), solved for the responses and a unit vector
# in every block. The last position's forward solution is the scaled
# innovation of its run.
block_factors <- function(P, kvals, g) {
  n <- P$n
  k <- P$k
  kvals[P$padded] <- 0
  dim(kvals) <- c(n, P$npairs)
  B <- rep(list(matrix(0, n, k)), k)
  for (j in seq_len(P$npairs)) {
    B[[P$qq[j]]][, P$pp[j]] <- kvals[, j]
    B[[P$pp[j]]][, P$qq[j]] <- kvals[, j]
  }
  L <- vector("list", k)
  for (j in seq_len(k)) {
    rows <- j:k
    col <- B[[j]][, rows, drop = FALSE]
    col[, 1L] <- 1 + g
    for (p in seq_len(j - 1L)) col <- col - L[[p]][, rows, drop = FALSE] * L[[p]][, j]
    if (!all(col[, 1L] > 0)) {
      abort_numeric("A neighbour block of the correlation matrix is not positive definite.")
    }
    diag_j <- sqrt(col[, 1L])
    lj <- matrix(0, n, k)
    lj[, rows] <- col / diag_j
    lj[, j] <- diag_j
    L[[j]] <- lj
  }
  L
}

# Forward solve L w = v in every block; v is an n x k matrix (one right-hand
# side per block).
block_forward <- function(L, v) {
  k <- length(L)
  w <- v
  for (r in seq_len(k)) {
    acc <- v[, r]
    for (p in seq_len(r - 1L)) acc <- acc - L[[p]][, r] * w[, p]
    w[, r] <- acc / L[[r]][, r]
  }
  w
}

# Back solve t(L[1:m, 1:m]) a = v[, 1:m] in every block (the neighbours' part).
block_backward <- function(L, v) {
  m <- length(L) - 1L
  a <- v
  for (r in rev(seq_len(m))) {
    acc <- v[, r]
    for (p in r + seq_len(m - r)) acc <- acc - L[[r]][, p] * a[, p]
    a[, r] <- acc / L[[r]][, r]
  }
  a
}

# The block values of vector v: an n x k matrix, pads at 0.
block_values <- function(P, v) {
  out <- matrix(v[P$idx], nrow(P$idx))
  out[P$pad] <- 0
  out
}

# The Vecchia counterpart of gp_objective(), with the same arguments and the
# same functions. Per run i with innovation e_i and conditional variance v_i
# (on the correlation scale), nll = sum(log v_i) / 2 + the s2 terms of q =
# sum(e_i^2 / v_i). With a_i = Sigma_N^-1 c (the kriging weights of the
# neighbours) and b_i = Sigma_N^-1 (y_N - mu), a change of the block entries
# moves v_i by u' dB u, u = (-a_i, 1), and e_i by -(dc - dSigma a)' b_i; so
# the gradient is the kernel's derivative weighted, pair by pair, by
# 2 alpha u_p u_q + beta (u_p w_q + u_q w_p) with w = (-b_i, 0),
# alpha = (1 - z_i^2 / s2) / (2 v_i) and beta = e_i / (v_i s2).
# The blocks are factorised chunk by chunk; the per-run quantities (the last
# column of each forward solution) are joined into vectors of all n runs
# before they are summed.
vecchia_objective <- function(y, P, mu_est = TRUE, profile = TRUE, g_est = FALSE,
                              fixed_g = sqrt(.Machine$double.eps), lambda = 0,
                              scad = TRUE, corr = corr_gaussian) {
  n <- length(y)
  d <- P$d
  k <- P$k
  it <- seq_len(d)
  q_min <- n * max(.Machine$double.eps * mean(y^2), .Machine$double.xmin)
  lambda <- if (is.null(lambda)) 0 else lambda
  penalised <- any(lambda > 0)
  i_g <- if (g_est) d + 1L else 0L
  i_s2 <- if (profile) 0L else d + 1L + g_est
  yb <- lapply(P$chunks, block_values, v = y)
  ob <- lapply(P$chunks, block_values, v = rep(1, n))
  last_column <- function(parts, name) {
    unlist(lapply(parts, function(p) p[[name]][, k]), use.names = FALSE)
  }
  last <- NULL

  evaluate <- function(par) {
    if (identical(par, last$par)) return(last)
    theta <- par[it]
    g <- if (g_est) exp(par[i_g]) else fixed_g
    parts <- Map(function(C, yc, oc) {
      kp <- corr(C, theta)
      L <- block_factors(C, kp$k, g)
      list(L = L, wy = block_forward(L, yc), wo = block_forward(L, oc), dtheta = kp$dtheta)
    }, P$chunks, yb, ob)
    wy <- last_column(parts, "wy")
    wo <- last_column(parts, "wo")
    mu <- if (mu_est) sum(wy * wo) / sum(wo^2) else 0
    z <- wy - mu * wo
    sd_i <- unlist(lapply(parts, function(p) p$L[[k]][, k]), use.names = FALSE)
    q <- max(sum(z * z), q_min)
    logdet <- 2 * sum(log(sd_i))
    lik <- nll_and_s2(n, q, logdet, if (!profile) par[i_s2])
    nll <- lik$nll
    s2 <- lik$s2
    pen <- if (penalised) n * penalty_value(theta, lambda, scad) else 0
    for (c in seq_along(parts)) {
      parts[[c]]$w <- parts[[c]]$wy - mu * parts[[c]]$wo
      parts[[c]]$wy <- parts[[c]]$wo <- NULL
    }
    last <<- list(par = par, value = nll + pen, nll = nll, mu = mu, s2 = s2, g = g, q = q,
                  jitter = 0, parts = parts, z = z, sd = sd_i)
    last
  }

  gradient <- function(par) {
    st <- evaluate(par)
    v <- st$sd^2
    e <- st$z * st$sd
    alpha <- (1 - st$z^2 / st$s2) / (2 * v)
    beta <- e / (v * st$s2)
    gtheta <- numeric(d)
    gnugget <- numeric(if (g_est) n else 0L)
    at <- 0L
    for (c in seq_along(st$parts)) {
      C <- P$chunks[[c]]
      rows <- at + seq_len(C$n)
      at <- at + C$n
      pw <- chunk_pair_weights(C, st$parts[[c]], alpha[rows], beta[rows])
      gtheta <- gtheta + st$parts[[c]]$dtheta(pw$wts)
      if (g_est) gnugget[rows] <- pw$nugget
    }
    grad <- numeric(length(par))
    grad[it] <- gtheta
    if (g_est) grad[i_g] <- st$g * sum(gnugget)
    if (!profile) grad[i_s2] <- 0.5 * (n - st$q / st$s2)
    if (penalised) grad[it] <- grad[it] + n * penalty_deriv(par[it], lambda, scad)
    grad
  }

  objective_functions(evaluate, gradient)
}

# The gradient's weights of one chunk's pairs (wts) and its runs' terms of
# the nugget's derivative, from the chunk's factors and solutions `part` and
# its runs' alpha and beta (see vecchia_objective()).
chunk_pair_weights <- function(C, part, alpha, beta) {
  k <- C$k
  m <- k - 1L
  L <- part$L
  lrow <- vapply(seq_len(m), function(p) L[[p]][, k], numeric(C$n))
  dim(lrow) <- c(C$n, m)
  ab <- block_backward(L, lrow)
  bb <- block_backward(L, part$w[, seq_len(m), drop = FALSE])
  u <- cbind(-ab, 1)
  w <- cbind(-bb, 0)
  # the pair weights as u_p (2 alpha u + beta w)_q + u_q (beta w)_p; they are 0
  # wherever a pad enters, since a pad's u and w are 0
  bw <- beta * w
  wts <- u[, C$pp, drop = FALSE] * (2 * alpha * u + bw)[, C$qq, drop = FALSE] +
    u[, C$qq, drop = FALSE] * bw[, C$pp, drop = FALSE]
  dim(wts) <- NULL
  list(wts = wts, nugget = alpha * rowSums(u * u) + beta * rowSums(u * w))
}
