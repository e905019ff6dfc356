# Diagnostics of a fit: conditions under which pgp() returns a valid fit whose
# screening or intervals can mislead. Each is a warning of class
# "tavrin_warning_diagnostic" with a subclass naming it, raised once at the
# end of pgp() and kept in the fit (`diagnostics`) for summary() and print().
#
#   outlier         a run's closed-form leave-one-out residual lies far outside
#                   the others': one gross error can move every theta
#   theta_bound     a theta at its upper bound: the correlation is shorter than
#                   the design resolves, typically noise or an unrecorded input
#                   taken for an effect
#   nugget_bound    an estimated nugget at its upper bound
#   noise           the estimated noise variance exceeds noise_share of the
#                   response's
#   unstable        the inputs set to 0 change non-monotonically between the
#                   chosen penalty and its neighbours

# The diagnostics of a fitted object: a named character vector of messages,
# named by subclass (empty when all is well).
fit_diagnostics <- function(fit) {
  c(outlier_diagnostic(fit), theta_bound_diagnostic(fit), nugget_diagnostic(fit),
    unstable_diagnostic(fit))
}

# Raises the fit's diagnostics as warnings.
warn_diagnostics <- function(fit, user = call("pgp")) {
  for (k in names(fit$diagnostics)) {
    tavrin_warn(fit$diagnostics[[k]], c(paste0("tavrin_warning_diagnostic_", k),
                                        "tavrin_warning_diagnostic"), user)
  }
}

outlier_diagnostic <- function(fit) {
  # one output's leave-one-out errors; a field's outputs would need a rule each
  if (n_outputs(fit) > 1L) return(NULL)
  loo <- loo_errors(fit)
  spread <- stats::mad(fit$y)
  if (is.null(loo) || !is.finite(spread) || spread <= 0) return(NULL)
  far <- abs(loo$error) / spread
  runs <- which(far > outlier_mads & abs(loo$z) > outlier_z)
  if (!length(runs)) return(NULL)
  runs <- runs[order(-far[runs])]
  far <- far[runs]
  runs <- loo$runs[runs]
  shown <- utils::head(runs, 5L)
  one <- length(runs) == 1L
  c(outlier = paste0(
    if (one) "Run " else "Runs ", paste(shown, collapse = ", "),
    if (length(runs) > length(shown)) paste0(" and ", length(runs) - length(shown), " more"),
    if (one) " has a response " else " (largest first) have responses ",
    format(max(far), digits = 3), if (!one) " and more", " robust sd (MAD of y) from what ",
    "the other runs predict: a gross error can change which inputs are screened out ",
    "and the intervals. Check ", if (one) "that run" else "those runs",
    ", or refit without ", if (one) "it" else "them", " to compare."))
}

# The closed-form leave-one-out errors of the chosen fit on the scale of y,
# and standardised by their plug-in standard errors (z), at the runs `runs`;
# NULL where the fit predicts from neighbours or cannot be factorised. An
# approximate fit of more runs than its exact refinement sees checks those
# runs among themselves: all of them need an n x n inverse, which took as
# long as the rest of the fit (bench/evidence.md, "Kriging weights kept by the
# fit").
loo_errors <- function(fit) {
  n <- length(fit$y)
  if (predicts_by_neighbours(fit$settings, n)) return(NULL)
  runs <- if (identical(fit$settings$approx, "vecchia")) refinement_runs(fit$settings, n) else
    seq_len(n)
  if (!length(runs)) runs <- seq_len(n)
  at <- pgp_at(fit, call = NULL)
  sc <- fit$scaling
  ys <- standardise_response(fit$y[runs], sc)
  loo <- tryCatch(loo_standardised(ys, fit$x[runs, , drop = FALSE], at$theta, at$g, at$s2,
                                   mu = fit$settings$mu, kernel = fit$settings$kernel),
                  tavrin_error = function(e) NULL)
  if (is.null(loo)) return(NULL)
  err <- ys - loo$mean
  z <- err / sqrt(loo$var)
  if (all(is.finite(z))) list(error = sc$y_scale * err, z = z, runs = runs)
}

theta_bound_diagnostic <- function(fit) {
  upper <- fit$settings$theta_bounds[2L]
  at <- fit$theta >= upper * (1 - 1e-6)
  if (!any(at)) return(NULL)
  c(theta_bound = paste0(
    "theta of ", paste(names(fit$theta)[at], collapse = ", "), " is at its upper bound ",
    format(upper), ": a correlation shorter than the runs can resolve, often noise or ",
    "an unrecorded input taken for an effect. Look at the nugget (nugget = \"estimate\" ",
    "lets the fit call it noise) before reading ",
    if (sum(at) == 1L) "that input" else "those inputs", " as active."))
}

nugget_diagnostic <- function(fit) {
  if (!identical(fit$settings$nugget_choice, "estimate")) return(NULL)
  if (fit$g >= nugget_upper * (1 - 1e-6)) {
    return(c(nugget_bound = paste0(
      "The estimated nugget is at its upper bound 1: the fit finds as much noise as ",
      "signal. Check the response for gross errors or a missing input.")))
  }
  if (n_outputs(fit) > 1L) return(NULL)
  if (n_outputs(fit) > 1L) return(NULL)
  share <- fit$s2 * fit$g / stats::var(fit$y)
  if (!is.finite(share) || share <= noise_share) return(NULL)
  c(noise = paste0(
    "The estimated noise variance is ", round(100 * share), "% of the response's: ",
    "most of the response is not explained by the inputs. Check for an unrecorded ",
    "input or gross errors; screening by so noisy a fit can miss weak effects."))
}

# Not for a fit whose chosen row was refined by another likelihood than its
# neighbours'.
unstable_diagnostic <- function(fit) {
  if (!is.null(fit$path$refined)) return(NULL)
  j <- fit$index_opt
  near <- max(1L, j - 1L):min(length(fit$lambda), j + 1L)
  zero <- fit$path$theta[near, , drop = FALSE] == 0
  # along an increasing penalty an input, once 0, stays 0
  back <- colSums(zero[-nrow(zero), , drop = FALSE] & !zero[-1L, , drop = FALSE]) > 0
  if (!any(back)) return(NULL)
  c(unstable = paste0(
    "The inputs set to 0 change back and forth around the chosen penalty (",
    paste(names(fit$theta)[back], collapse = ", "), " return", if (sum(back) == 1L) "s",
    " at a larger one): the screening rests on a near-tie. Compare ",
    "coef(fit, s = ...) at the neighbouring penalties, plot(fit), or refit with ",
    "nrepeats = 3."))
}

# The diagnostics as print() and summary() show them.
diagnostic_lines <- function(x, brief = FALSE) {
  d <- x$diagnostics
  if (!length(d)) return(NULL)
  if (brief) {
    return(paste0("Diagnostics: ", paste(names(d), collapse = ", "),
                  " (see summary() for what to look at)"))
  }
  c("Diagnostics:", paste0("  ", names(d), ": ", d))
}
