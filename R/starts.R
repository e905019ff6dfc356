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
