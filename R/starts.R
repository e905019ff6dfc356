# Optimiser starts of the fits.

# Starts spread over the scales of theta that matter for inputs in the unit cube.
default_initialvals <- function(d, g = FALSE) constant_starts(c(0.5, 5), d, g)

# The first fit from cold starts (the unpenalised fit that the automatic grid
# is built from, and that the path and every fold start from; with a user's
# grid, the path) gets a third start between the two. The likelihood can have
# a second mode far below the best, whose basin catches a constant start about
# half the time: on Welch's 24-input function at n = 120 it lies 160
# log-likelihood units lower and predicts 13 times worse. Two starts missed the
# best mode in 3 of 15 designs there, three in 1 (bench/starts-results.md).
unpenalised_initialvals <- function(d, g = FALSE) constant_starts(c(0.5, 2, 5), d, g)

constant_starts <- function(values, d, g) {
  starts <- matrix(rep(values, each = d), nrow = length(values), byrow = TRUE)
  if (isTRUE(g)) starts <- cbind(starts, 1e-4)
  starts
}

# Starts of the first fit made from cold starts: the user's, or else
# unpenalised_initialvals().
first_fit_initialvals <- function(args, user_starts) {
  if (is.null(user_starts)) unpenalised_initialvals(args$d, args$g) else args$initialvals
}

# The white-noise corner: every theta above 0 at its upper bound, where the
# design runs are all but uncorrelated and the fit predicts the mean everywhere
# but at the runs. A rough response can pull every start there: on the
# robot-arm function (8 inputs and 2 inert ones, n = 300) the starts 0.5, 2, 5
# and 10 all ended in it, 157 log-likelihood units below the fit that a start
# at 20 reached (theta 0 for the first angle, to which the response is
# invariant, 6 to 13 for the other angles). When the first fit ends there, it
# is made again from these starts as well, and the better kept.
corner_initialvals <- function(d, g = FALSE) constant_starts(c(20, 30), d, g)

in_noise_corner <- function(fit, a) {
  theta <- fit$theta[1L, ]
  any(theta > 0) && all(theta[theta > 0] >= a$theta_upper)
}

# The unpenalised first fit from a$initialvals, and, when it ends in the
# white-noise corner and `escape` (the starts are the defaults), from
# corner_initialvals() too; ties keep the first. `design`: see multi_fit().
first_fit <- function(a, escape = TRUE, design = NULL) {
  fit <- multi_fit(a, penalty = FALSE, design = design)
  if (!escape || !in_noise_corner(fit, a)) return(fit)
  a$initialvals <- corner_initialvals(a$d, a$g)
  other <- multi_fit(a, penalty = FALSE, design = design)
  if (other$objective[1L] < fit$objective[1L]) other else fit
}
