# Cold starts: the long walk from a generic start to an optimum, taken on
# nested space-filling subsets of the data where evaluations are cheap.
#
# A cold start is fitted first on a sixteenth or a quarter of the data (each
# subset at least cascade_min points, each a prefix of one space-filling order
# so that the subsets are nested), each started from the previous one's
# solution; the data set itself then sees only the final polish. The penalty is
# n times a per-observation penalty, so the same lambda means the same on a
# subset. Below 4 * cascade_min observations there is no subset.
cascade_min <- 60

cascade_sizes <- function(n) {
  sizes <- integer(0)
  m <- as.integer(n) %/% 4L
  while (m >= cascade_min) {
    sizes <- c(m, sizes)
    m <- m %/% 4L
  }
  sizes
}

# The first m rows of x in a space-filling order: the row nearest the centre,
# then repeatedly the row farthest from those already taken. Deterministic, so
# fits do not depend on the random number stream.
spread_order <- function(x, m) {
  tx <- t(x)
  dist_to <- function(p) colSums((tx - p)^2)
  taken <- which.min(dist_to(colMeans(x)))
  dmin <- dist_to(x[taken, ])
  for (k in seq_len(m - 1L)) {
    # rows taken get -1, so that repeated rows come before taken ones
    dmin[taken] <- -1
    nxt <- which.max(dmin)
    taken <- c(taken, nxt)
    dmin <- pmin(dmin, dist_to(x[nxt, ]))
  }
  taken
}

# The first m runs of a space-filling order: for the approximation, the
# maxmin order its design has found already (spread_order() is quadratic in
# the runs), else spread_order().
space_filling_order <- function(s, m) {
  if (inherits(s$P, "vecchia_design")) return(s$P$order[seq_len(m)])
  spread_order(s$a$x, m)
}

# Fit setups for the subsets, built once per data set.
subset_setups <- function(s) {
  if (is.null(s$cache$subsets)) {
    a <- s$a
    sizes <- cascade_sizes(s$n)
    ord <- if (length(sizes)) space_filling_order(s, max(sizes))
    s$cache$subsets <- lapply(sizes, function(m) {
      keep <- sort(ord[seq_len(m)])
      b <- a
      b$design <- NULL
      b$y <- run_rows(a$y, keep)
      b$x <- a$x[keep, , drop = FALSE]
      fit_setup(b, likelihood_design(b), s$select)
    })
  }
  s$cache$subsets
}

# One cold start at `lambda`: the subsets in turn, then all the data.
cold_step <- function(s, lambda, start) {
  from <- start
  spent <- 0
  for (sub in subset_setups(s)) {
    f <- path_step(sub, lambda, from)
    spent <- spent + f$evaluations
    if (!is.null(f$par)) from <- f$par
  }
  # A start that is already better on all the data than where the subsets led
  # (the unpenalised solution among the path's starts) is polished as it is: on
  # a small subset a rough response can pull it into the white-noise corner.
  if (!identical(from, start)) {
    spent <- spent + 2
    if (value_at(s, lambda, start) < value_at(s, lambda, from)) from <- start
  }
  f <- path_step(s, lambda, from)
  f$evaluations <- f$evaluations + spent
  f
}

# The cold starts of an approximate (large) fit: every start walks the subsets,
# and only the best end point on the largest subset is polished on all the
# data, where an evaluation costs most (a polish per start would dominate the
# unpenalised fit's time).
approximate_cold_steps <- function(s, lambda, starts) {
  subsets <- subset_setups(s)
  if (!length(subsets)) return(lapply(starts, function(p) cold_step(s, lambda, p)))
  walks <- lapply(starts, function(start) {
    from <- start
    spent <- 0
    value <- Inf
    for (sub in subsets) {
      f <- path_step(sub, lambda, from)
      spent <- spent + f$evaluations
      value <- if (is.null(f$par)) Inf else f$value
      if (!is.null(f$par)) from <- f$par
    }
    list(from = from, value = value, spent = spent)
  })
  best <- walks[[which.min(vapply(walks, `[[`, numeric(1), "value"))]]
  f <- path_step(s, lambda, best$from)
  f$evaluations <- f$evaluations + sum(vapply(walks, `[[`, numeric(1), "spent"))
  list(f)
}

# One cold start as a task of the future framework: the fit setup travels as its
# recipe, its data and options, and the worker rebuilds it, so that the squared
# differences of the pairs (O(n^2 d) bytes) are computed there, not shipped.
cold_start_task <- function(start, recipe, lambda) {
  cold_step(from_recipe(recipe), lambda, start)
}

# Whether the setup kept the squared differences of its pairs is part of the
# recipe: pair_design() decided it by the caller's memory budget, and the
# rebuilt setup must compute the likelihood the same way.
setup_recipe <- function(s) {
  a <- s$a
  a$design <- NULL
  list(a = a, select = s$select, exact_zeros = s$exact_zeros, keep_pairs = !is.null(s$P$S))
}

from_recipe <- function(r) {
  fit_setup(r$a, likelihood_design(r$a, budget = if (r$keep_pairs) Inf else 0), r$select,
            r$exact_zeros)
}
