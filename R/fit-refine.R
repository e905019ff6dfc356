# The refinement stage of pgp(): the path with its chosen position refined by
# the exact likelihood, for an approximate fit (see refine_chosen_exactly());
# the cross-validation's path as it is otherwise.
refine_chosen <- function(request, cv) {
  refine_chosen_exactly(cv$path, cv$index, cv$args, request)
}

# An approximate fit has its chosen fit refined by the exact likelihood: one
# path step at the chosen penalty from the approximate solution, its zeros
# held. The neighbour likelihood of a smooth response prefers longer ranges
# than the exact one, and predictions with its theta pay for them, exact ones
# and neighbour ones alike; the refinement brings the accuracy of the exact
# fit back for a few exact evaluations (bench/evidence.md, "The exact
# refinement" and "Predictions past 3000 runs"). Above
# control$vecchia_refine_max runs the exact likelihood sees that many of them
# (refinement_runs()), so the refinement costs what it costs there whatever n. The log-likelihood and
# objective of the refined row are then the approximation's on all the runs,
# as the other rows have them. Only the chosen grid value is refined; the
# others keep the approximate solution. Returns the path with that row
# replaced, `refined` = its position and `refined_runs` = the runs the exact
# likelihood saw, or the path as it was when the fit does not qualify or the
# refinement fails (it is optional).
refine_chosen_exactly <- function(path, index, args, s) {
  n <- NROW(args$y)
  if (!uses_neighbours(args$approx, n)) return(path)
  runs <- refinement_runs(s, n)
  if (!length(runs)) return(path)
  exact <- args
  exact[c("approx", "design")] <- list(NULL)
  exact$y <- if (is.matrix(args$y)) args$y[runs, , drop = FALSE] else args$y[runs]
  exact$x <- args$x[runs, , drop = FALSE]
  exact$lambda <- path$lambda[index]
  setup <- fit_setup(exact, likelihood_design(exact))
  from <- complete_start(setup, warm_points(path$theta[index, , drop = FALSE], path$g[index],
                                            exact$g)[1L, ])
  step <- path_step(setup, exact$lambda, from, hold = TRUE)
  if (is.null(step$par)) return(path)
  if (length(runs) < n) {
    whole <- fit_setup(args, design_of(args))
    at <- objective_for(whole, exact$lambda)$evaluate(clip_par(step$par, whole))
    step[c("nll", "value")] <- at[c("nll", "value")]
  }
  path$theta[index, ] <- step$par[seq_len(exact$d)]
  for (field in c("s2", "mu", "g", "convergence")) path[[field]][index] <- step[[field]]
  path$loglik[index] <- -step$nll
  path$objective[index] <- step$value
  path$nzero[index] <- sum(path$theta[index, ] > 0)
  path$refined <- index
  path$refined_runs <- length(runs)
  path
}

# The runs the exact refinement of a fit with settings s sees among its n:
# all of them up to control$vecchia_refine_max, above it that many spread
# evenly over the runs' positions (by the golden ratio: a deterministic
# stand-in for a random subset, which leaves the random stream alone), none
# for 0.
refinement_runs <- function(s, n) {
  m <- s$control$vecchia_refine_max
  if (m >= n) return(seq_len(n))
  spread_runs(n, m)
}
