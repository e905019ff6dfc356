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

# The argument list of the fitting core, multi_fit(): what multi() builds from a
# user's list once it is checked, and what pgp() and add_runs() build from their
# settings. Every fit of the package reads its data and options from one.
#   y, x        responses and the (rescaled) input matrix
#   mu, g       estimate a constant mean; estimate the nugget (else fixed_g)
#   profile     concentrate s2 out of the likelihood
#   scad        SCAD penalty (else L1)
#   initialvals cold starts, one per row: theta, then optionally a nugget
#   lambda      the penalty grid
#   kernel      the correlation family (see core-correlation.R)
#   ncores      local workers multi() may start for its cold starts
#   g_lower, g_upper  bounds of an estimated nugget
#   approx      NULL for the exact likelihood; for the nearest-neighbour one
#               (core-vecchia.R) a list of m, the neighbours per run, and theta, the
#               scaling of the space its neighbours are found in
#   field       NULL for one output; for an output field (y an n x r matrix)
#               list(k, shared) of field_objective()
#   control     the fit's pgp_control(), which travels with every task (the
#               package's fits pass their own; the default serves direct calls)
#   design      optional: the design of the likelihood of x, built once for
#               every fit of the same data (with_design())
new_fit_args <- function(y, x, mu, g, fixed_g, profile, scad, initialvals, lambda,
                         theta_lower, theta_upper, kernel = "gaussian", ncores = 1L,
                         g_lower = nugget_lower, g_upper = nugget_upper, approx = NULL,
                         field = NULL, control = pgp_control(), design = NULL) {
  storage.mode(x) <- "double"
  if (is.null(dim(initialvals))) initialvals <- matrix(initialvals, nrow = 1L)
  storage.mode(initialvals) <- "double"
  a <- list(y = if (is.null(field)) as.numeric(y) else y, x = x, d = ncol(x), mu = mu, g = g,
            fixed_g = as.numeric(fixed_g), profile = profile, scad = scad,
            initialvals = unname(initialvals), lambda = as.numeric(lambda),
            theta_upper = theta_upper, theta_lower = theta_lower, ncores = ncores,
            g_lower = g_lower, g_upper = g_upper, kernel = kernel, control = control)
  # multi() takes lists without it: an exact fit's list has no such element
  if (!is.null(approx)) a$approx <- approx
  if (!is.null(field)) a$field <- field
  if (!is.null(design)) a$design <- design
  a
}

# The same from the settings of a pgp() fit (its checked options, or the
# `settings` of a fitted object), for data y and x on the standardised scale.
settings_fit_args <- function(s, y, x, g, initialvals, lambda = 0) {
  new_fit_args(y, x, mu = s$mu, g = g, fixed_g = s$fixed_g, profile = s$profile,
               scad = s$penalty == "scad", initialvals = initialvals, lambda = lambda,
               theta_lower = s$theta_bounds[1], theta_upper = s$theta_bounds[2],
               kernel = s$kernel, approx = approx_args(s), field = s$field,
               control = s$control)
}

# Rows `i` of the responses of a fit: a vector's elements, a field's rows.
run_rows <- function(y, i) if (is.matrix(y)) y[i, , drop = FALSE] else y[i]
