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
#               every fit of the same data (with_design(), core-problem.R)
new_fit_args <- function(y, x, mu, g, fixed_g, profile, scad, initialvals, lambda,
                         theta_lower, theta_upper, kernel = "gaussian", ncores = 1L,
                         g_lower = nugget_lower, g_upper = nugget_upper, approx = NULL,
                         field = NULL, control = pgp_control()) {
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
