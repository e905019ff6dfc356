# Which likelihood a fit uses: the exact one, or the nearest-neighbour
# approximation of core-vecchia.R for large designs, where the exact one's n x n
# factorisations cost too much time and memory.

# Above control$vecchia_min_n runs approx = "auto" takes the approximation.
# Data sets of an approximate fit of up to control$vecchia_dense_max runs (the
# subsets of its cold starts) are still fitted exactly: there the exact
# likelihood is cheap.
resolve_approx <- function(approx, n, engine, control, call) {
  if (approx == "auto") approx <- if (n > control$vecchia_min_n) "vecchia" else "none"
  if (approx == "vecchia" && engine == "compiled") {
    abort_input("`approx = \"vecchia\"` cannot be used with `cv_engine = \"compiled\"`.", call)
  }
  approx
}

# The approximation's part of the fitting core's arguments, from the settings
# of a fit: the neighbours per run and the scaling of the space they are
# found in (the theta of the settings once a fit has set it, all inputs alike
# before).
approx_args <- function(s) {
  if (!identical(s$approx, "vecchia")) return(NULL)
  list(m = s$control$vecchia_m, theta = s$order_theta, dense_max = s$control$vecchia_dense_max)
}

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

# The runs the cross-validation of an approximate fit sees: all of them up to
# cv_max runs (control$vecchia_cv_max), a random subset of that size above (drawn from R's
# generator, so set.seed() fixes it). Each fold fits its share of the subset
# along the whole grid; the penalty is n times a per-run penalty, so the same
# lambda means the same there as on all the runs, and the subset bounds the
# cost of the folds, which would otherwise be nfolds fits of nearly all the
# data. The held-out runs outside the subset have no held-out predictions.
cv_subsample <- function(n, approx, cv_max) {
  if (approx != "vecchia" || n <= cv_max) return(NULL)
  sort(sample.int(n, cv_max))
}

# Predictions of an approximate fit krige each point from its neighbours only
# above control$vecchia_exact_predict_max runs. Up to it one factorisation of
# the n x n correlation matrix is affordable (krige_marginal() keeps the rest
# to blocks), and exact kriging with the fitted parameters is far more
# accurate than neighbour predictions where the fitted ranges are long. The
# held-out predictions of the folds stay neighbour predictions, so the
# calibration they give errs on the wide side for exact ones
# (bench/evidence.md, "Predictions past 3000 runs").
predicts_by_neighbours <- function(s, n) {
  uses_neighbours(approx_args(s), n) && n > s$control$vecchia_exact_predict_max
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
  exact$approx <- NULL
  exact$y <- if (is.matrix(args$y)) args$y[runs, , drop = FALSE] else args$y[runs]
  exact$x <- args$x[runs, , drop = FALSE]
  exact$lambda <- path$lambda[index]
  setup <- fit_setup(exact, likelihood_design(exact))
  from <- complete_start(setup, c(path$theta[index, ], if (exact$g) log(path$g[index])))
  step <- path_step(setup, exact$lambda, from, hold = TRUE)
  if (is.null(step$par)) return(path)
  if (length(runs) < n) {
    whole <- fit_setup(args, likelihood_design(args))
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
# for 0. Controls made before the field existed refined all the runs of fits
# that predicted exactly.
refinement_runs <- function(s, n) {
  m <- s$control$vecchia_refine_max
  if (is.null(m)) m <- if (predicts_by_neighbours(s, n)) 0 else n
  if (m >= n) return(seq_len(n))
  sort(order((seq_len(n) * 0.6180339887498949) %% 1)[seq_len(m)])
}
