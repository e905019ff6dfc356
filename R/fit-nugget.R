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
# hundreds of times larger and gains tens of log-likelihood units.
nugget_ratio <- 10
nugget_level <- 0.95
smaller_nugget_factor <- 1e-2
# The ladder's floor. At 1e-12 the fits of smooth responses predicted better
# still, but the factorisation kept too few digits for the rest of the fit:
# the log-likelihood no longer agreed closely with a direct computation, fits
# of rescaled data differed in theta, and the Sobol indices carried visible
# rounding errors (bench/evidence.md, "The second rung").
smallest_nugget <- 1e-10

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
