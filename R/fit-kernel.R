# kernel = "auto": the correlation family whose unpenalised fit to all the
# inputs has the higher likelihood. Both families have one parameter per
# input, so their likelihoods compare as they are, and the family so chosen
# usually also predicts better (bench/evidence.md, "The correlation family").
#
# The Gaussian family is fitted first, from cold starts and with the nugget
# chosen for it (fit-nugget.R). The Matern family starts from its solution, theta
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
# is optional, and the Gaussian model stays.
#
# Beside the warm run, one cold start with every theta at matern_cold_start
# (a task of the future framework), kept where the warm run fails or where it
# gains clearly (as a deeper rung of the ladder must): where the Gaussian
# family fits poorly its solution can lie in a basin of the Matern likelihood
# far below the best, which the long ranges of that start reach. Near-ties
# keep the warm run, whose end point the ladder was measured from; the path
# polishes both end points (bench/evidence.md, "A cold start for the Matern
# family").
matern_cold_start <- 0.5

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
