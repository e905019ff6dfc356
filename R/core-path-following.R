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
  s <- fit_setup(a, design, select = penalty, exact_zeros = exact_zeros)
  if (!is.null(stopping)) s <- loosened(s, stopping$factr, stopping$pgtol)
  fits <- if (!is.null(solved)) solved_grid(s, lambda, solved, call) else
    if (is.null(warm)) cold_grid(s, lambda, call) else warm_grid(s, lambda, warm, call)
  collect_fits(fits, lambda, a)
}

# Cold starts at the first value (the tasks that may run in parallel), then the
# distinct solutions followed along the grid, each warm-started from its
# solution at the previous value. Paths that reach the same solution merge, so
# a later value usually costs one warm run.
cold_grid <- function(s, lambda, call) {
  starts <- start_points(s)
  cand <- if (inherits(s$P, "vecchia_design")) {
    approximate_cold_steps(s, lambda[1L], starts)
  } else if (length(starts) > 1L && tasks_in_parallel(s$n, s$a$control)) {
    run_tasks(starts, cold_start_task, s$n, s$a$control, recipe = setup_recipe(s),
              lambda = lambda[1L])
  } else {
    lapply(starts, function(p) cold_step(s, lambda[1L], p))
  }
  follow_grid(s, lambda, cand, call)
}

# Starts that already solve the problem at the first value up to its
# selection (the distinct end points of the unpenalised fit, for a path whose
# grid starts at 0), one per row in the layout of warm starts: each is
# polished there, which takes a few evaluations where a cold start takes
# hundreds, and the distinct solutions are followed along the grid.
solved_grid <- function(s, lambda, solved, call) {
  starts <- lapply(seq_len(nrow(solved)), function(i) complete_start(s, solved[i, ]))
  # Under the approximation the solutions come from fewer runs (choice_runs()),
  # and a polish on all of them costs what a cold start costs there: only the
  # best of them on all the runs is polished, as of the cold starts
  # (approximate_cold_steps()).
  if (inherits(s$P, "vecchia_design") && length(starts) > 1L) {
    values <- vapply(starts, function(p) value_at(s, lambda[1L], p), numeric(1))
    starts <- starts[which.min(values)]
  }
  cand <- lapply(starts, function(p) path_step(s, lambda[1L], p))
  follow_grid(s, lambda, cand, call)
}

# The fits along the grid from the candidates at its first value, each later
# value's under the looser stopping rule step_factr unless the setup has a
# looser one. Returns the
# best fit at every value, with the distinct end points at the last value as
# the attribute "ends" (the starts of a later path, see solved_grid()).
follow_grid <- function(s, lambda, cand, call) {
  fits <- vector("list", length(lambda))
  along <- loosened(s, max(s$control$factr, step_factr))
  for (j in seq_along(lambda)) {
    if (j > 1L) cand <- lapply(ends, function(f) path_step(along, lambda[j], f$par, hold = TRUE))
    fits[[j]] <- best_fit(cand, lambda[j], call)
    ends <- distinct_fits(s, Filter(function(f) !is.null(f$par), cand))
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
warm_grid <- function(s, lambda, warm, call) {
  fits <- vector("list", length(lambda))
  prev <- NULL
  for (j in seq_along(lambda)) {
    w <- release_zeros(s, complete_start(s, warm[j, ]))
    cand <- list(if (is.null(prev)) path_step(s, lambda[j], w) else
                   path_step(s, lambda[j], prev, hold = TRUE))
    if (!is.null(prev)) {
      cand[[1L]]$evaluations <- cand[[1L]]$evaluations + 1
      found <- if (is.null(cand[[1L]]$par)) Inf else cand[[1L]]$value
      if (value_at(s, lambda[j], w) < found) {
        cand <- c(cand, list(path_step(s, lambda[j], w)))
      }
    }
    if (all(vapply(cand, function(f) is.null(f$par), logical(1)))) {
      cand <- c(cand, list(cold_step(s, lambda[j], w)))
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
release_zeros <- function(s, p) {
  zero <- which(p[s$it] == 0)
  if (s$a$theta_lower == 0) p[zero] <- s$cscale[zero]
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
distinct_fits <- function(s, fits) {
  keep <- list()
  for (f in fits[by_value(fits)]) {
    if (!any(vapply(keep, function(k) same_solution(s, k$par, f$par), logical(1)))) {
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
