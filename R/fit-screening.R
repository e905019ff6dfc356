# Which inputs a fit reports as active.
#
# An input with theta > 0 is reported active only when the fit's predictions
# depend on it and the data support it; otherwise it is negligible: its theta
# is positive, but it should not be read as mattering. The two thresholds,
# negligible_total and support_loss, are with the other constants in
# fit-control.R.

# The total Sobol indices at the chosen fit, named by input, as the object keeps
# them for print(); NA when rounding makes them unreliable (importance() warns
# then), and the support alone decides.
chosen_importance <- function(fit) {
  imp <- tryCatch(importance_at(fit, pgp_at(fit), NULL),
                  tavrin_warning_fit = function(w) NULL)
  if (is.null(imp)) return(stats::setNames(rep(NA_real_, length(fit$theta)), names(fit$theta)))
  stats::setNames(imp$total, imp$input)
}

# The support of each input for summary().
support_of <- function(x) unname(x$theta_support)

# "active", "negligible" or "inactive" (theta = 0) for each input of the chosen
# fit, named by input.
input_status <- function(x) {
  status <- ifelse(x$theta > 0, "active", "inactive")
  status[which(x$theta > 0 & x$total_importance < negligible_total)] <- "negligible"
  # A support that could not be computed (NaN: the chosen fit itself could not
  # be factorised) is no evidence either way.
  status[which(x$theta > 0 & x$theta_support < support_loss)] <- "negligible"
  stats::setNames(status, names(x$theta))
}

# Whether grid position `index` of a fit was refined by the exact likelihood
# of all its runs (refine_chosen_exactly()).
refined_on_all_runs <- function(fit, index) {
  identical(fit$path$refined, index) &&
    (is.null(fit$path$refined_runs) || fit$path$refined_runs == length(fit$y))
}

# The log-likelihood lost at the chosen fit when each theta > 0 alone is set
# to 0, named by input (NA where theta is 0 already), under the likelihood the
# fit was made with: exact, or the nearest-neighbour approximation on its
# neighbour sets. A parameter set that cannot be factorised loses Inf; all are
# NA when the chosen fit itself cannot be. `design`: the design of the fit's
# likelihood of all its runs, when the caller has it (see design_of()).
chosen_support <- function(fit, design = NULL) {
  at <- pgp_at(fit, call = NULL)
  theta <- unname(at$theta)
  # the runs the path saw (fit_runs()), whose likelihood chose the zeros
  runs <- if (is.null(fit$path$fit_runs)) seq_len(NROW(fit$y)) else
    fit_runs(fit$settings, NROW(fit$y))
  y <- run_rows(fit_response(fit), runs)
  # the fitting core's arguments for an unpenalised fit at the chosen nugget
  st <- fit$settings
  a <- new_fit_args(y, fit$x[runs, , drop = FALSE], mu = st$mu, g = FALSE, fixed_g = at$g,
                    profile = TRUE, scad = TRUE, initialvals = theta, lambda = 0,
                    theta_lower = st$theta_bounds[1], theta_upper = st$theta_bounds[2],
                    kernel = st$kernel,
                    approx = if (!refined_on_all_runs(fit, at$index)) approx_args(st),
                    field = st$field, control = st$control, design = design)
  obj <- objective_for(list(a = a, P = design_of(a)), lambda = 0)
  nll <- function(th) {
    tryCatch(obj$evaluate(th)$nll, tavrin_error_numeric = function(e) Inf)
  }
  base <- nll(theta)
  loss <- rep(NA_real_, length(theta))
  if (!is.finite(base)) return(stats::setNames(loss, names(at$theta)))
  for (k in which(theta > 0)) loss[k] <- nll(replace(theta, k, 0)) - base
  stats::setNames(loss, names(at$theta))
}
