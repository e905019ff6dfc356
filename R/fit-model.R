# The model stage of pgp(): the correlation family, the nugget, and the
# unpenalised fit made with them, in three parts: the family (kernel =
# "auto"), the nugget (nugget = "auto"), and the starts of the first fit.

# kernel = "auto": the correlation family whose unpenalised fit to all the
# inputs has the higher likelihood. Both families have one parameter per
# input, so their likelihoods compare as they are, and the family so chosen
# usually also predicts better (bench/evidence.md, "The correlation family").
#
# The Gaussian family is fitted first, from cold starts and with the nugget
# chosen for it (fit-model.R). The Matern family starts from its solution, theta
# times 6/5 (near the diagonal the families fall off as 1 - c theta r^2 with
# c = 1 and 5/6, so theta means much the same in both), with the same nugget:
# one warm run (beside one cold start, see matern_from_gaussian()) in place
# of a second set of cold starts and a second nugget choice. With a fixed nugget it then walks the smaller nugget ladder of its
# own from its solution (warm runs): the Gaussian fit's rung can fail where
# the Matern fit's succeeds, and without its own ladder the Matern family
# lost designs it wins by hundreds of log-likelihood units. This mostly chose
# the family the two full choices chose, at about half their cost
# (bench/evidence.md, "Fewer evaluations per fit").
choose_pgp_model <- function(request, data) {
  if (request$kernel != "auto") {
    m <- model_for_kernel(request, data, request$kernel, need_ml = is.null(request$user_lambda))
    return(new_pgp_model(request, request$kernel, m$args, m$choice, m$ml))
  }
  models <- list(gaussian = model_for_kernel(request, data, "gaussian"))
  models$matern5_2 <- matern_from_gaussian(models$gaussian, request)
  if (is.null(models$matern5_2)) models$matern5_2 <- list(ml = list(loglik = -Inf))
  loglik <- vapply(models, function(m) m$ml$loglik[1L], numeric(1))
  # a tie keeps the Gaussian family, whose fits are cheaper
  best <- if (loglik[["matern5_2"]] > loglik[["gaussian"]]) "matern5_2" else "gaussian"
  m <- models[[best]]
  new_pgp_model(request, best, m$args, m$choice, m$ml, loglik)
}

# The model stage of pgp():
#   kernel         the family chosen (or requested)
#   args           the fitting core's arguments for all the runs with that
#                  family and the nugget chosen (new_fit_args(), the data's
#                  design in them)
#   choice         "fixed" or "estimate": the nugget choice
#   ml             the unpenalised fit with that family and nugget (NULL with
#                  a user grid when nothing needed it)
#   kernel_loglik  with kernel = "auto", each family's unpenalised
#                  log-likelihood (else NULL)
# The neighbours of an approximate fit, found so far in the rescaled input
# space, are found again (with the design of their blocks) in the space the
# unpenalised fit scales, when the automatic grid is built from that fit.
new_pgp_model <- function(request, kernel, args, choice, ml, kernel_loglik = NULL) {
  if (!is.null(args$approx) && is.null(request$user_lambda)) {
    args$approx <- approx_args(request, unname(ml$theta[1L, ]))
    args <- with_design(args)
  }
  list(kernel = kernel, args = args, choice = choice, ml = ml, kernel_loglik = kernel_loglik)
}

# The nugget chosen for one family (choose_pgp_nugget()) and the unpenalised fit
# made with it, fitted here when the nugget choice did not make it and `need_ml`.
model_for_kernel <- function(request, data, kernel, need_ml = TRUE) {
  request$kernel <- kernel
  a <- settings_fit_args(request, data$response, data$x, request$g_est, request$initialvals)
  a$design <- data$design
  m <- choose_pgp_nugget(a, request)
  if (need_ml && is.null(m$ml)) m$ml <- unpenalised_fit(m$args, request$user_initialvals)
  c(m, list(kernel = kernel))
}

# The Matern model from the Gaussian model `gauss` (see choose_pgp_model()):
# its unpenalised fit warm-started at the Gaussian solution, and, with a
# fixed nugget that the user left to nugget = "auto", the smaller nugget
# ladder from there. NULL when that fit fails: the choice
# is optional, and the Gaussian model stays. Beside the warm run, one cold
# start (matern_cold_start, fit-control.R).
matern_from_gaussian <- function(gauss, s) {
  margs <- gauss$args
  margs$kernel <- "matern5_2"
  ml <- gauss$ml
  cold <- margs
  cold$initialvals <- constant_starts(matern_cold_start, margs$d, margs$g)
  cold_task <- start_task(NROW(margs$y), margs$control, optional_fit, for_task(cold))
  on.exit(cold_task(discard = TRUE), add = TRUE)
  warm <- warm_points(ml$theta[1L, , drop = FALSE] * 6 / 5, ml$g[1L], margs$g)
  ml <- tryCatch(multi_fit(margs, penalty = FALSE, warm = warm),
                 tavrin_error_fit = function(e) NULL)
  from_cold <- cold_task()
  if (is.null(ml) || (!is.null(from_cold) && nugget_rung_gains(from_cold, ml, clearly = TRUE))) {
    other <- ml
    ml <- from_cold
  } else {
    other <- from_cold
  }
  if (is.null(ml)) return(NULL)
  # the path starts from the other end point as well: a warm run stopped at
  # its iteration limit can lead to a better optimum than the cold start
  if (!is.null(other)) ml$ends <- rbind(ml$ends, other$ends)
  if (s$nugget == "auto" && !margs$g && !s$fixed_g_given) {
    kept <- smallest_fixed_nugget(margs, ml)
    margs <- kept$args
    ml <- kept$ml
  }
  list(args = margs, choice = gauss$choice, ml = ml, kernel = "matern5_2")
}

# nugget = "auto": which nugget the data call for.
#
# First the fixed nugget. A correlation fitted to smooth noise-free responses
# wants long ranges, where the nugget, not the data, limits the fit: the
# user's fixed_g and a ladder of smaller ones (see smallest_fixed_nugget())
# are fitted without penalty, each warm-started from the last one's solution
# (one L-BFGS-B run, so it costs a fraction of the cold starts), and the
# smallest whose fit gained likelihood is kept. On data where a smaller
# nugget makes the likelihood too rough to optimise, its fit ends short of
# the larger one's, and the larger stays. Tried at every size of an exact
# fit: with a few hundred runs the nugget, not the runs, bounds the error of
# smooth responses, and the smaller rung's gain in accuracy outweighs the
# time its rougher likelihood costs in the path and the folds.
# Approximate fits keep fixed_g: with the neighbour blocks the ladder gained
# accuracy but kept inert inputs in the model and spoiled the calibration of
# the intervals (bench/evidence.md, "The smaller fixed nugget").
#
# Then the estimated nugget. Both unpenalised fits are made on all inputs: the
# one with the fixed nugget, and the one with the nugget estimated from the
# first fit's cold starts (with the nugget at start_nugget), which do not
# depend on the fixed fit and run beside it as a task of the future
# framework; one start missed the noise of a design where the three found it
# (bench/evidence.md, "Noise found from three starts"). A further fit from
# the fixed fit's solution changed no choice on the suite's designs: it
# seldom moves a small nugget far (the gradient in the log-nugget is of the
# nugget's size). It is made only where there are no cold starts
# (approximate fits, whose estimate starts from the fixed fit alone) or all
# of them failed. The estimate is chosen when
#   * the estimated nugget exceeds nugget_ratio times the fixed one, and
#   * the likelihood-ratio statistic 2 (loglik_est - loglik_fixed) exceeds the
#     95% quantile of chi-squared on one degree of freedom (conservative,
#     since the nugget's null value sits near the boundary of its range).
# On noise-free responses the estimated nugget runs to its lower bound, below
# the fixed one, so the fixed nugget stays; on noisy ones the estimate is
# hundreds of times larger and gains tens of log-likelihood units. The
# choice's constants (nugget_ratio, nugget_level, smaller_nugget_factor,
# smallest_nugget) are with the others in fit-control.R.

# margs: the argument list of multi() with g = FALSE (the fixed nugget), whose
# fixed_g may be lowered (try_smaller) or is used as it is; escape: its starts
# are the defaults (see first_fit());
# ml: multi(margs, penalty = FALSE) when already computed. Returns the choice,
# the two fits and the statistic.
choose_nugget <- function(margs, ml = NULL, try_smaller = TRUE, escape = FALSE) {
  est <- margs
  est$g <- TRUE
  est$initialvals <- cbind(margs$initialvals[, seq_len(margs$d), drop = FALSE], start_nugget)
  # An approximate fit is large: its estimate starts from the fixed fit only,
  # which saves a set of cold starts on all the data.
  estimated <- if (is.null(margs$approx)) {
    start_task(NROW(margs$y), margs$control, optional_fit, for_task(est))
  }
  if (!is.null(estimated)) on.exit(estimated(discard = TRUE), add = TRUE)
  if (is.null(ml)) ml <- first_fit(margs, escape)
  fixed <- if (try_smaller) smallest_fixed_nugget(margs, ml) else list(args = margs, ml = ml)
  margs <- fixed$args
  ml <- fixed$ml
  fit <- if (!is.null(estimated)) estimated()
  if (is.null(fit)) {
    g0 <- min(max(margs$fixed_g, est$g_lower), est$g_upper)
    fit <- multi_fit(est, penalty = FALSE,
                     warm = warm_points(ml$theta[1L, , drop = FALSE], g0, TRUE))
  }
  statistic <- 2 * (fit$loglik[1L] - ml$loglik[1L])
  estimate <- fit$g[1L] > nugget_ratio * margs$fixed_g &&
    statistic > stats::qchisq(nugget_level, 1)
  list(choice = if (estimate) "estimate" else "fixed", statistic = statistic,
       g_estimate = fit$g[1L], fixed_g = margs$fixed_g, fixed = ml, estimated = fit)
}

# The unpenalised fit of `a` from its cold starts, or NULL when it fails: the
# estimated-nugget fit from its cold starts is optional (the estimate then
# starts from the fixed fit's solution), and so is the Matern family's cold
# start beside its warm run.
optional_fit <- function(a) {
  tryCatch(multi_fit(a, penalty = FALSE), tavrin_error_fit = function(e) NULL)
}

# The fixed nugget: margs$fixed_g with its unpenalised fit ml, or (for an
# exact fit of up to control$smaller_nugget_max_n runs) the smallest of a ladder of
# nuggets, each smaller_nugget_factor times the last, down to smallest_nugget:
# a rung is taken when its fit, warm-started at the last rung's solution,
# reaches a higher likelihood (below the first rung, clearly higher: each
# rung costs two digits of the factorisation), and the ladder stops at the
# first rung that does not (or fails). The second rung serves linear or
# nearly linear responses, whose best ranges are longer than the larger
# nuggets allow (bench/evidence.md, "The second rung").
# Returns list(args, ml) for the nugget kept.
smallest_fixed_nugget <- function(margs, ml) {
  kept <- list(args = margs, ml = ml)
  if (!is.null(margs$approx) || NROW(margs$y) > margs$control$smaller_nugget_max_n) {
    return(kept)
  }
  repeat {
    smaller <- kept$args
    smaller$fixed_g <- kept$args$fixed_g * smaller_nugget_factor
    if (!(smaller$fixed_g > smallest_nugget * (1 - 1e-6))) return(kept)
    # optional, so a failure keeps the last rung rather than failing the fit
    fit <- tryCatch(multi_fit(smaller, penalty = FALSE, warm = matrix(kept$ml$theta[1L, ], 1L)),
                    tavrin_error_fit = function(e) NULL)
    first <- identical(kept$args$fixed_g, margs$fixed_g)
    if (!is.null(fit) && !nugget_rung_gains(fit, kept$ml, clearly = !first)) fit <- NULL
    if (is.null(fit)) return(kept)
    # The path starts from its solution alone. Cold starts at the smaller
    # nugget can reach a better optimum, but at the rough likelihood of a
    # small nugget they cost a large share of the path's evaluations, and the
    # path from the rung's solution predicted as well (bench/evidence.md,
    # "Fewer evaluations per fit").
    kept <- list(args = smaller, ml = fit)
  }
}

# Whether a rung's fit beats the last rung's. The first rung: it converged to
# a higher likelihood. A fit stopped short (L-BFGS-B's code 52) does not
# count there even when it gained: such a fit can win the family choice for
# a family that predicts worse (bench/evidence.md, "The second rung"). Deeper rungs
# (`clearly`): a likelihood higher by more than a likelihood-ratio test on
# one parameter would call chance, converged or not. Their likelihoods are
# rougher still, and whether the line search ends with code 0 or 52 there
# turns on rounding: two fits of the same data in other units took
# different rungs when convergence counted.
nugget_rung_gains <- function(fit, last, clearly = FALSE) {
  gain <- fit$loglik[1L] - last$loglik[1L]
  if (clearly) 2 * gain > stats::qchisq(nugget_level, 1) else
    fit$convergence[1L] == 0L && gain > 0
}

# pgp()'s nugget = "auto": multi()'s argument list for the chosen nugget (with
# starts of the right width: the user's `starts`, NULL for the defaults, may
# carry a nugget column), the choice, and the unpenalised fit made with it.
resolve_nugget <- function(args, starts, try_smaller = TRUE) {
  d <- args$d
  fixed <- args
  fixed$g <- FALSE
  fixed$initialvals <- if (is.null(starts)) default_initialvals(d, FALSE) else
    starts[, seq_len(d), drop = FALSE]
  unpenalised <- fixed
  unpenalised$initialvals <- first_fit_initialvals(fixed, starts)
  ch <- choose_nugget(unpenalised, try_smaller = try_smaller, escape = is.null(starts))
  fixed$fixed_g <- ch$fixed_g
  if (ch$choice == "fixed") return(list(args = fixed, choice = "fixed", ml = ch$fixed))
  est <- fixed
  est$g <- TRUE
  est$initialvals <- if (is.null(starts)) default_initialvals(d, TRUE) else
    if (ncol(starts) == d + 1L) starts else cbind(starts, start_nugget)
  list(args = est, choice = "estimate", ml = ch$estimated)
}

# pgp()'s nugget: multi()'s argument list for the nugget given or chosen by
# nugget = "auto", the choice, and the unpenalised fit made on the way (NULL
# when the nugget was given).
choose_pgp_nugget <- function(args, s) {
  if (s$nugget != "auto") return(list(args = args, choice = s$nugget, ml = NULL))
  resolve_nugget(args, s$user_initialvals, try_smaller = !s$fixed_g_given)
}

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
