# The runs each stage of a large approximate fit sees: the nugget and family
# choice on the runs of the exact refinement, the path (with its folds and its
# refinement) on at most control$vecchia_fit_max spread runs, and the
# calibration of neighbour predictions on runs the path did not see. For
# every other fit each of these is all the runs, and the stages run as they
# are. Then the refinement stage (refine_chosen()) and the kriging weights such
# a fit keeps for its predictions (kept_kriging_weights()).

# The runs the nugget choice and the unpenalised fit of a fit with settings s
# see among its n: for an approximate fit the runs its exact refinement sees
# (refinement_runs()), all of them otherwise. The choice's likelihood-ratio
# test decides as well on them (bench/evidence.md, "The nugget choice of large
# fits"), and the fit from their solution to all the runs is the path's first
# step, which polishes it there anyway: the choice on all the runs cost most of
# a large fit's time.
choice_runs <- function(s, n) {
  if (!identical(s$approx, "vecchia")) return(seq_len(n))
  runs <- refinement_runs(s, n)
  if (length(runs)) runs else seq_len(n)
}

# The runs the path of a fit with settings s sees among its n: for an
# approximate fit of more than control$vecchia_fit_max runs, that many spread
# over the design (spread_runs()), else all of them. The penalty is n times a
# per-run penalty, so a lambda means the same on them as on all the runs; the
# chosen fit is refined exactly on a part of them anyway, and the predictions
# krige from all the runs (bench/evidence.md, "The path of large fits").
# Output fields keep all their runs.
fit_runs <- function(s, n) {
  m <- s$control$vecchia_fit_max
  if (!identical(s$approx, "vecchia") || n <= m || !is.null(s$field)) return(seq_len(n))
  spread_runs(n, m)
}

# m of n runs spread evenly over their positions, by the golden ratio: a
# deterministic stand-in for a random subset, which leaves the random stream
# alone. The first m of one order, so that a smaller subset lies within a
# larger one.
spread_runs <- function(n, m) sort(order((seq_len(n) * 0.6180339887498949) %% 1)[seq_len(m)])

# The data stage restricted to the runs `runs`, without a design (the fits
# of those runs build their own).
data_on_runs <- function(data, runs) {
  if (length(runs) == NROW(data$y)) return(data)
  data$x <- data$x[runs, , drop = FALSE]
  data$y <- run_rows(data$y, runs)
  data$response <- run_rows(data$response, runs)
  data$design <- NULL
  data
}

# The model with its arguments on the runs `runs` of the data (its nugget and
# family chosen on choice_runs()), with the design of their likelihood.
model_on_runs <- function(model, data, runs) {
  a <- model$args
  if (NROW(a$y) == length(runs)) return(model)
  sub <- data_on_runs(data, runs)
  a$y <- sub$response
  a$x <- sub$x
  model$args <- with_design(a)
  model
}

# The cross-validation stage on the runs `runs` of the data, laid out for all
# the runs: the folds keep their assignment, the held-out predictions of the
# runs outside are NA, and the path records how many runs it saw (fit_runs).
cross_validate_on_runs <- function(request, data, model, grid, runs) {
  n <- NROW(data$y)
  if (length(runs) == n) return(cross_validate(request, data, model, grid))
  sub <- request
  sub$foldid <- request$foldid[runs, , drop = FALSE]
  sub$sites <- request$sites[runs]
  sub$cv_runs <- match(request$cv_runs, runs)
  cv <- cross_validate(sub, data_on_runs(data, runs), model, grid)
  cv$path$fit_runs <- length(runs)
  cv$foldid <- request$foldid
  widen <- function(a) {
    out <- array(NA_real_, c(n, dim(a)[-1L]))
    out[runs, , ] <- a
    out
  }
  if (!is.null(cv$predictions)) cv$predictions <- lapply(cv$predictions, widen)
  cv
}

# The calibration of a fit that predicts from neighbours (predicts_by_neighbours()),
# measured on what predict() does: at the chosen position, whose fit the
# refinement changed after the folds had calibrated their own neighbour
# predictions (of fewer, sparser runs, with the unrefined theta), the factor
# comes from control$vecchia_cv_max runs outside those the path (or, when it
# saw all, the exact refinement) saw, each predicted from its nearest other
# runs with the chosen fit, as krige_vecchia() predicts a new point
# (coverage_scale(); the nugget's variance included, since the runs carry its
# noise). bench/evidence.md, "The calibration of neighbour predictions".
neighbour_calibration <- function(calibration, path, index, data, s, kernel) {
  ys <- data$response
  n <- NROW(ys)
  if (!predicts_by_neighbours(s, n) || !is.null(s$field)) return(calibration)
  fitted <- fit_runs(s, n)
  used <- if (length(fitted) < n) fitted else refinement_runs(s, n)
  held <- setdiff(spread_runs(n, min(n, length(used) + s$control$vecchia_cv_max)), used)
  if (!length(held)) return(calibration)
  p <- krige_vecchia_loo(ys, data$x, held, path$s2[index], unname(path$theta[index, ]),
                         path$mu[index], path$g[index], kernel,
                         prediction_neighbours(s$control$vecchia_m))
  calibration$scale[index] <- coverage_scale((ys[held] - p$mup) / sqrt(p$var), calibration$df)
  calibration
}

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

# The kriging weights that such a fit keeps at its chosen position, NULL for
# other fits (a factorisation of all the runs at the chosen fit, made once).
# With `calibrate`, also the calibration factor of weighted_prediction() at
# that position (weights_calibration()) as `scale`.
kept_kriging_weights <- function(fit, calibrate = FALSE) {
  s <- fit$settings
  n <- length(fit$y)
  if (!identical(s$approx, "vecchia") || !is.null(s$field) || predicts_by_neighbours(s, n) ||
      length(refinement_runs(s, n)) >= n) {
    return(NULL)
  }
  at <- pgp_at(fit, call = NULL)
  ys <- standardise_response(fit$y, fit$scaling)
  # the runs that calibrate go last in the factor (see weights_calibration())
  used <- refinement_runs(s, n)
  held <- setdiff(spread_runs(n, min(n, length(used) + weights_calibration_runs)), used)
  last <- c(setdiff(seq_len(n), held), held)
  f <- tryCatch(kriging_factor(ys[last], fit$x[last, , drop = FALSE], unname(at$theta), at$mu,
                               at$g, s$kernel),
                tavrin_error = function(e) NULL)
  if (is.null(f)) return(NULL)
  alpha <- numeric(n)
  alpha[last] <- f$alpha
  list(index = at$index, alpha = alpha,
       scale = if (calibrate && length(held)) {
         weights_calibration(f, held, ys, fit$x, s, at, fit$calibration$df)
       })
}

weights_calibration <- function(f, held, ys, x, s, at, df) {
  h <- length(held)
  tail <- f$n - h + seq_len(h)
  rinv <- colSums(forwardsolve(f$L[tail, tail, drop = FALSE], diag(h))^2)
  err <- f$alpha[tail] / rinv
  nb <- krige_vecchia_loo(ys, x, held, at$s2, unname(at$theta), at$mu, at$g, s$kernel,
                          prediction_neighbours(s$control$vecchia_m))
  coverage_scale(err / sqrt(nb$var), df)
}
