# Path following along the penalty grid: cold starts at the first value (or
# solutions found before, polished there), the distinct solutions followed value
# by value from warm starts, the best end point kept at each value.

# The fitting core behind multi(), for an argument list from new_fit_args(),
# trusted as it is: the fit along a$lambda (or the unpenalised fit), from cold
# starts, the warm starts or the `solved` starts (see solved_grid()), under the
# caller's plan. `call` is the user's call that a failure names; `design`,
# when given, is likelihood_design(a) (by default the one `a` carries, see
# design_of());
# `stopping`, when given, the looser stopping rules list(factr, pgtol) of
# every step (see loosened()).
multi_fit <- function(a, penalty = TRUE, warm = NULL, call = NULL, solved = NULL,
                      design = NULL, exact_zeros = TRUE, stopping = NULL) {
  lambda <- if (penalty) a$lambda else 0
  if (is.null(design)) design <- design_of(a)
  setup <- fit_setup(a, design, select = penalty, exact_zeros = exact_zeros)
  if (!is.null(stopping)) setup <- loosened(setup, stopping$factr, stopping$pgtol)
  fits <- if (!is.null(solved)) solved_grid(setup, lambda, solved, call) else
    if (is.null(warm)) cold_grid(setup, lambda, call) else warm_grid(setup, lambda, warm, call)
  collect_fits(fits, lambda, a)
}

# Cold starts at the first value (the tasks that may run in parallel), then the
# distinct solutions followed along the grid, each warm-started from its
# solution at the previous value. Paths that reach the same solution merge, so
# a later value usually costs one warm run.
cold_grid <- function(setup, lambda, call) {
  starts <- start_points(setup)
  cand <- if (inherits(setup$P, "vecchia_design")) {
    approximate_cold_steps(setup, lambda[1L], starts)
  } else if (length(starts) > 1L && tasks_in_parallel(setup$n, setup$a$control)) {
    run_tasks(starts, cold_start_task, setup$n, setup$a$control, recipe = setup_recipe(setup),
              lambda = lambda[1L])
  } else {
    lapply(starts, function(p) cold_step(setup, lambda[1L], p))
  }
  follow_grid(setup, lambda, cand, call)
}

# Starts that already solve the problem at the first value up to its
# selection (the distinct end points of the unpenalised fit, for a path whose
# grid starts at 0), one per row in the layout of warm starts: each is
# polished there, which takes a few evaluations where a cold start takes
# hundreds, and the distinct solutions are followed along the grid.
solved_grid <- function(setup, lambda, solved, call) {
  starts <- lapply(seq_len(nrow(solved)), function(i) complete_start(setup, solved[i, ]))
  # Under the approximation the solutions come from fewer runs (choice_runs()),
  # and a polish on all of them costs what a cold start costs there: only the
  # best of them on all the runs is polished, as of the cold starts
  # (approximate_cold_steps()).
  if (inherits(setup$P, "vecchia_design") && length(starts) > 1L) {
    values <- vapply(starts, function(p) value_at(setup, lambda[1L], p), numeric(1))
    starts <- starts[which.min(values)]
  }
  cand <- lapply(starts, function(p) path_step(setup, lambda[1L], p))
  follow_grid(setup, lambda, cand, call)
}

# The fits along the grid from the candidates at its first value, each later
# value's under the looser stopping rule step_factr unless the setup has a
# looser one. Returns the
# best fit at every value, with the distinct end points at the last value as
# the attribute "ends" (the starts of a later path, see solved_grid()).
follow_grid <- function(setup, lambda, cand, call) {
  fits <- vector("list", length(lambda))
  along <- loosened(setup, max(setup$control$factr, step_factr))
  for (j in seq_along(lambda)) {
    if (j > 1L) cand <- lapply(ends, function(f) path_step(along, lambda[j], f$par, hold = TRUE))
    fits[[j]] <- best_fit(cand, lambda[j], call)
    ends <- distinct_fits(setup, Filter(function(f) !is.null(f$par), cand))
  }
  structure(fits, ends = ends)
}

# Warm starts: a path from warm[1, ], each later value started from the
# previous solution (with its zeros held, as along any path); warm[j, ] is run
# as well whenever the objective there is below the solution so found. Started
# from the all-data path, a fold's own path is the cheaper start and as good.
# The zeros of a warm start are not held: they were decided on data that
# include the fold's held-out points, and holding them would let the
# cross-validation see the selection it is meant to judge.
warm_grid <- function(setup, lambda, warm, call) {
  fits <- vector("list", length(lambda))
  prev <- NULL
  for (j in seq_along(lambda)) {
    w <- release_zeros(setup, complete_start(setup, warm[j, ]))
    cand <- list(if (is.null(prev)) path_step(setup, lambda[j], w) else
                   path_step(setup, lambda[j], prev, hold = TRUE))
    if (!is.null(prev)) {
      cand[[1L]]$evaluations <- cand[[1L]]$evaluations + 1
      found <- if (is.null(cand[[1L]]$par)) Inf else cand[[1L]]$value
      if (value_at(setup, lambda[j], w) < found) {
        cand <- c(cand, list(path_step(setup, lambda[j], w)))
      }
    }
    if (all(vapply(cand, function(f) is.null(f$par), logical(1)))) {
      cand <- c(cand, list(cold_step(setup, lambda[j], w)))
    }
    fits[[j]] <- best_fit(cand, lambda[j], call)
    prev <- fits[[j]]$par
  }
  structure(fits, ends = list(fits[[length(fits)]]))
}

# A warm start's zeros moved to c_k, the size below which theta_k hardly
# changes the correlations: from there the optimiser can take the input up or
# down (a start on the bound 0 itself tends to stall), and the exact-zero test
# zeroes it again when it stays negligible.
release_zeros <- function(setup, p) {
  zero <- which(p[setup$it] == 0)
  if (setup$a$theta_lower == 0) p[zero] <- setup$cscale[zero]
  p
}

# The best of the fits at one value, carrying the evaluations of them all.
best_fit <- function(cand, lambda, call) {
  ok <- Filter(function(f) !is.null(f$par), cand)
  if (!length(ok)) {
    abort_fit(paste0("The fit failed from every start at lambda = ", format(lambda),
                     ": ", cand[[1L]]$failure), call)
  }
  best <- ok[[by_value(ok)[1L]]]
  best$evaluations <- sum(vapply(cand, `[[`, numeric(1), "evaluations"))
  best
}

# Fits in order of their objective values, where values within the optimiser's
# stopping tolerance of the best count as ties and the earliest fit among them
# comes first. Runs from different starts end at slightly different points of
# the same optimum (theta differing in the sixth digit); without the tie rule,
# rounding, of a rescaled response for instance, would switch between them.
by_value <- function(fits) {
  values <- vapply(fits, `[[`, numeric(1), "value")
  best <- min(values)
  tol <- optim_control(1L)$factr * .Machine$double.eps * max(abs(best), 1)
  first <- which(values <= best + tol)[1L]
  c(first, setdiff(order(values), first))
}

# The fits that did not reach the same solution as a better one.
distinct_fits <- function(setup, fits) {
  keep <- list()
  for (f in fits[by_value(fits)]) {
    if (!any(vapply(keep, function(k) same_solution(setup, k$par, f$par), logical(1)))) {
      keep <- c(keep, list(f))
    }
  }
  keep
}

# The fits as multi() returns them, plus `ends`: the distinct end points at the
# last value, best first, one per row in the layout of warm starts (theta, then
# the log-nugget when it is estimated).
collect_fits <- function(fits, lambda, a) {
  pick <- function(name) vapply(fits, function(f) f[[name]], numeric(1))
  theta <- matrix(t(vapply(fits, function(f) f$par[seq_len(a$d)], numeric(a$d))),
                  ncol = a$d, dimnames = list(NULL, colnames(a$x)))
  layout <- seq_len(a$d + a$g)
  ends <- do.call(rbind, lapply(attr(fits, "ends"), function(f) f$par[layout]))
  # a field's fits have a mean (and a variance) per output: one row per value
  per_output <- function(name) {
    if (is.null(a$field)) pick(name) else do.call(rbind, lapply(fits, `[[`, name))
  }
  list(theta = theta, s2 = per_output("s2"), mu = per_output("mu"), g = pick("g"),
       loglik = -pick("nll"), objective = pick("value"),
       convergence = as.integer(pick("convergence")), jitter = pick("jitter"),
       evaluations = as.integer(pick("evaluations")), lambda = as.numeric(lambda),
       ends = ends)
}

# Cold starts: the long walk from a generic start to an optimum, taken on
# nested space-filling subsets of the data where evaluations are cheap.
#
# A cold start is fitted first on a sixteenth or a quarter of the data (each
# subset at least cascade_min points, each a prefix of one space-filling order
# so that the subsets are nested), each started from the previous one's
# solution; the data set itself then sees only the final polish. The penalty is
# n times a per-observation penalty, so the same lambda means the same on a
# subset. Below 4 * cascade_min observations (fit-control.R) there is no subset.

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
space_filling_order <- function(setup, m) {
  if (inherits(setup$P, "vecchia_design")) return(setup$P$order[seq_len(m)])
  spread_order(setup$a$x, m)
}

# Fit setups for the subsets, built once per data set.
subset_setups <- function(setup) {
  if (is.null(setup$cache$subsets)) {
    a <- setup$a
    sizes <- cascade_sizes(setup$n)
    ord <- if (length(sizes)) space_filling_order(setup, max(sizes))
    setup$cache$subsets <- lapply(sizes, function(m) {
      keep <- sort(ord[seq_len(m)])
      b <- a
      b$design <- NULL
      b$y <- run_rows(a$y, keep)
      b$x <- a$x[keep, , drop = FALSE]
      fit_setup(b, likelihood_design(b), setup$select)
    })
  }
  setup$cache$subsets
}

# One cold start at `lambda`: the subsets in turn, then all the data.
cold_step <- function(setup, lambda, start) {
  from <- start
  spent <- 0
  for (sub in subset_setups(setup)) {
    f <- path_step(sub, lambda, from)
    spent <- spent + f$evaluations
    if (!is.null(f$par)) from <- f$par
  }
  # A start that is already better on all the data than where the subsets led
  # (the unpenalised solution among the path's starts) is polished as it is: on
  # a small subset a rough response can pull it into the white-noise corner.
  if (!identical(from, start)) {
    spent <- spent + 2
    if (value_at(setup, lambda, start) < value_at(setup, lambda, from)) from <- start
  }
  f <- path_step(setup, lambda, from)
  f$evaluations <- f$evaluations + spent
  f
}

# The cold starts of an approximate (large) fit: every start walks the subsets,
# and only the best end point on the largest subset is polished on all the
# data, where an evaluation costs most (a polish per start would dominate the
# unpenalised fit's time).
approximate_cold_steps <- function(setup, lambda, starts) {
  subsets <- subset_setups(setup)
  if (!length(subsets)) return(lapply(starts, function(p) cold_step(setup, lambda, p)))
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
  f <- path_step(setup, lambda, best$from)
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
setup_recipe <- function(setup) {
  a <- setup$a
  a$design <- NULL
  list(a = a, select = setup$select, exact_zeros = setup$exact_zeros,
       keep_pairs = !is.null(setup$P$S))
}

from_recipe <- function(r) {
  fit_setup(r$a, likelihood_design(r$a, budget = if (r$keep_pairs) Inf else 0), r$select,
            r$exact_zeros)
}
