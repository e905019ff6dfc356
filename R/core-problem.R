# The likelihood problem of one data set: the fitting core's arguments
# (new_fit_args(): the data, the kernel, the nugget, the bounds, the control)
# and the design of its likelihood, built once per data set and carried in
# the arguments (`design`) to every fit of the same data. Which likelihood a
# data set gets is decided here: the exact one, over the pairs of its runs
# (pair_design()), or, for the large data sets of an approximate fit, the
# nearest-neighbour approximation (core-vecchia.R). The optimiser's vector is
# packed and unpacked in core-optim-step.R.

# The design of the likelihood of one data set: its pairs for the exact
# likelihood, its neighbour blocks for the approximate one.
likelihood_design <- function(a, budget = pair_budget_bytes(a$control)) {
  if (!uses_neighbours(a$approx, NROW(a$y))) return(pair_design(a$x, budget))
  theta <- a$approx$theta
  if (is.null(theta)) theta <- rep(1, a$d)
  vecchia_design(a$x, theta, a$approx$m, budget)
}

# Whether a data set of n runs is fitted by the approximation (and, in the
# folds, its held-out points predicted from neighbours; see
# predicts_by_neighbours() for the predictions of a fit).
uses_neighbours <- function(approx, n) !is.null(approx) && n > approx$dense_max

# The arguments `a` with the design of their data built in, marked with the
# inputs and neighbour sets it was built for (see design_of()).
with_design <- function(a) {
  a$design <- NULL
  design <- likelihood_design(a)
  attr(design, "built_for") <- list(x = a$x, approx = a$approx)
  a$design <- design
  a
}

# The design of a's likelihood: the one `a` carries when it was built for a's
# inputs and neighbour sets, else built here. Arguments copied for other data
# (a fold, a subset) may still carry the design of the data they came from.
design_of <- function(a) {
  built_for <- attr(a$design, "built_for")
  if (!is.null(built_for) && identical(built_for$x, a$x) &&
      identical(built_for$approx, a$approx)) {
    return(a$design)
  }
  likelihood_design(a)
}

# The arguments of a task without their design when the task goes to a worker
# that would receive a copy of it (O(n^2 d) bytes, where rebuilding it there is
# cheap). Forked workers share the caller's memory, and tasks run in the
# calling process use the design as it is.
for_task <- function(a) {
  if (!is.null(a$design) && tasks_in_parallel(NROW(a$y), a$control) &&
      !inherits(future::plan(), "multicore")) {
    a$design <- NULL
  }
  a
}
