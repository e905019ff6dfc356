# Optimiser starts of the fits.

# Starts spread over the scales of theta that matter for inputs in the unit cube.
default_initialvals <- function(d, g = FALSE) constant_starts(c(0.5, 5), d, g)

# The first fit from cold starts (the unpenalised fit that the automatic grid
# is built from, and that the path and every fold start from; with a user's
# grid, the path) gets a third start between the two. The likelihood can have
# a second mode far below the best, whose basin catches a constant start about
# half the time; a third start misses the best mode far less often
# (bench/evidence.md, "Three starts for the first fit").
unpenalised_initialvals <- function(d, g = FALSE) constant_starts(c(0.5, 2, 5), d, g)

constant_starts <- function(values, d, g) {
  starts <- matrix(rep(values, each = d), nrow = length(values), byrow = TRUE)
  if (isTRUE(g)) starts <- cbind(starts, start_nugget)
  starts
}

# Starts of the first fit made from cold starts: the user's, or else
# unpenalised_initialvals().
first_fit_initialvals <- function(args, user_starts) {
  if (is.null(user_starts)) unpenalised_initialvals(args$d, args$g) else args$initialvals
}

# The white-noise corner: every theta above 0 at its upper bound, where the
# design runs are all but uncorrelated and the fit predicts the mean everywhere
# but at the runs. A rough response can pull every moderate start there, far
# below the fit that a start at long theta reaches (bench/evidence.md, "Three
# starts for the first fit"). When the first fit ends there, it is made again
# from these starts as well, and the better kept.
corner_initialvals <- function(d, g = FALSE) constant_starts(c(20, 30), d, g)

in_noise_corner <- function(fit, a) {
  theta <- fit$theta[1L, ]
  any(theta > 0) && all(theta[theta > 0] >= a$theta_upper)
}

# The unpenalised first fit from a$initialvals, and, when it ends in the
# white-noise corner and `escape` (the starts are the defaults), from
# corner_initialvals() too; ties keep the first.
first_fit <- function(a, escape = TRUE) {
  fit <- multi_fit(a, penalty = FALSE)
  if (!escape || !in_noise_corner(fit, a)) return(fit)
  a$initialvals <- corner_initialvals(a$d, a$g)
  other <- multi_fit(a, penalty = FALSE)
  if (other$objective[1L] < fit$objective[1L]) other else fit
}
