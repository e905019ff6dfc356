# Exact zeros for negligible correlation parameters.
#
# A theta_k whose largest effect on the log-correlation, theta_k times the
# largest squared difference of input k, is below snap_effect is a candidate
# for an exact 0. Such a theta_k changes no correlation by more than 0.1%, far
# below what the data can resolve, so a 0 there is a different description of
# the same fit; the objective test decides whether it is accepted.
snap_effect <- 1e-3
# Without a penalty the zeroed fit may be worse than the optimum by at most
# snap_tol * max(1, |Q|), differences that the optimiser's stopping rule and the
# roughness of nearly singular correlation matrices leave unresolved anyway.
snap_tol <- 1e-8
# With a penalty (a model-selection fit) by snap_loss per zeroed input: the
# tiny theta_k of an inert input is often a genuine optimum, where it stands in
# for extra nugget, worth a few hundredths of a log-likelihood unit; 0.5 is
# what a likelihood-ratio test of theta_k = 0 would not reject (2 * 0.5 on one
# degree of freedom, p = 0.32).
snap_loss <- 0.5

# The unpenalised fits behind the nugget and family choices keep the test even
# though none of their zeros is reported: its re-optimisation with the zeros
# held can end at a better optimum than the run it started from, and the
# choices compare those likelihoods (without it, a nearly linear response
# could be given the family that predicts worse). The folds' fits skip it (see
# fold_path()).

# Candidates are zeroed together, and the result is accepted when Q is no worse
# than at the optimum by more than the allowance, either as it is or after
# re-optimising the remaining parameters with the zeros held. Along a penalty
# path (s$select) a zeroed fit within the allowance is taken as it is: the
# re-optimisation cost as much as the path step before it and moves the other
# theta by what the zeroed ones changed, under 0.1% of any correlation. If that fails,
# the candidates are tried one at a time, smallest effect first, by one
# evaluation each. A theta_k of visible effect is never touched. Returns the
# accepted fit and the evaluations spent.
snap_zeros <- function(s, obj, best) {
  none <- list(fit = best, evaluations = 0)
  if (!s$exact_zeros || s$a$theta_lower > 0) return(none)
  theta <- best$par[s$it]
  effect <- theta * s$dmax
  cand <- which(theta > 0 & effect < snap_effect)
  if (!length(cand)) return(none)
  spent <- 0
  allowance <- function(k) {
    tol <- snap_tol * max(1, abs(best$value))
    best$value + if (s$select) max(tol, snap_loss * k) else tol
  }
  evaluate <- function(zero) {
    spent <<- spent + 1
    p <- replace(best$par, zero, 0)
    c(list(par = p, convergence = best$convergence), obj$evaluate(p))
  }
  # inputs already at 0 stay there too: freed, they wander off to tiny values
  at_zero <- which(theta == 0)
  refit <- function(p, zero) {
    res <- tryCatch(optim_run(s, obj, from_par(p, s), setdiff(seq_along(p), c(zero, at_zero))),
                    tavrin_error_numeric = function(e) NULL)
    if (is.null(res)) return(NULL)
    spent <<- spent + res$evaluations
    res$fit$convergence <- best$convergence
    res$fit
  }
  done <- function(fit) list(fit = fit, evaluations = spent)

  trial <- evaluate(cand)
  if (s$select && trial$value <= allowance(length(cand))) return(done(trial))
  polished <- refit(trial$par, cand)
  if (trial$value <= allowance(length(cand))) {
    if (!is.null(polished) && polished$value <= trial$value) trial <- polished
    return(done(trial))
  }
  if (!is.null(polished) && polished$value <= allowance(length(cand))) return(done(polished))
  if (length(cand) == 1L) return(done(best))
  accepted <- integer(0)
  current <- best
  for (k in cand[order(effect[cand])]) {
    trial <- evaluate(c(accepted, k))
    if (trial$value <= allowance(length(accepted) + 1L)) {
      accepted <- c(accepted, k)
      current <- trial
    }
  }
  done(current)
}
