# One step of a penalty path: an L-BFGS-B run (with its restart) from a given
# point for one penalty value, followed by the exact-zero test.
#
# theta_k is optimised as phi_k = log(1 + theta_k / c_k): a bijection of
# [0, theta_upper] with positive derivative everywhere, so theta_k = 0 stays a
# reachable bound and the stationary points are those of Q in theta, while for
# theta_k >> c_k the scale is logarithmic, which the quasi-Newton steps handle
# far better than the raw scale (fewer evaluations, fewer starts stuck on flat
# ridges). c_k = 0.01 / max squared difference of input k, the size below which
# theta_k hardly changes the correlations. The nugget and a free s2 are on the
# log scale already (see gp_objective()).

# Everything a path step needs for one data set: the checked arguments `a`, the
# squared differences of its pairs `P` (pair_design()), the scales and bounds
# on both scales. `exact_zeros`: whether path steps test negligible theta for
# an exact 0 (see snap_zeros()).
fit_setup <- function(a, P, select = TRUE, exact_zeros = TRUE) {
  d <- a$d
  dmax <- P$smax
  lower <- rep(a$theta_lower, d)
  upper <- rep(a$theta_upper, d)
  if (a$g) {
    lower <- c(lower, log(a$g_lower))
    upper <- c(upper, log(a$g_upper))
  }
  if (!a$profile) {
    lower <- c(lower, -Inf)
    upper <- c(upper, Inf)
  }
  setup <- list(a = a, P = P, d = d, n = NROW(a$y), it = seq_len(d), dmax = dmax,
                cscale = 0.01 / ifelse(dmax > 0, dmax, 1), lower = lower, upper = upper,
                select = select, exact_zeros = exact_zeros,
                cache = new.env(parent = emptyenv()), control = optim_control(NROW(a$y)))
  setup$ulower <- from_par(lower, setup)
  setup$uupper <- from_par(upper, setup)
  setup
}

# Stopping rules of L-BFGS-B. With the small nuggets of noise-free data the
# correlation matrix is badly conditioned, and the objective carries
# rounding noise (from the log determinant and the quadratic form). A relative
# tolerance at that noise lets runs go on until the line search can no longer
# find a decrease it can tell from the noise, and end with a line-search
# failure (code 52) at the optimum. factr = 1e7 stops well above the noise
# and far below what matters statistically. pgtol stops once no coordinate of
# the projected gradient (per unit of the log-like scale) exceeds 1e-5 per
# observation. The memory of 20 pairs keeps runs from crawling along the flat
# ridges of the likelihood, which the default 5 does.
optim_control <- function(n) list(lmm = 20, factr = 1e7, maxit = 500, pgtol = 1e-5 * n)

# A fit setup with looser stopping rules (factr, and pgtol per observation).
loosened <- function(setup, factr, pgtol = NULL) {
  setup$control$factr <- factr
  if (!is.null(pgtol)) setup$control$pgtol <- pgtol * setup$n
  setup
}

# Points in the optimiser's layout, one per row of theta: theta, then the
# log-nugget when it is estimated (`g_est`), as warm starts and end points
# have them; s2, when it is not profiled out, follows (complete_start()).
# Cold starts (initialvals) carry the nugget itself in place of its log.
warm_points <- function(theta, g, g_est) unname(cbind(theta, if (g_est) log(g)))

# The optimiser's scale u (see above) and the model's, p.
to_par <- function(u, setup) {
  theta <- setup$cscale * expm1(u[setup$it])
  u[setup$it] <- pmin(pmax(theta, setup$a$theta_lower), setup$a$theta_upper)
  u
}

from_par <- function(p, setup) {
  p[setup$it] <- log1p(p[setup$it] / setup$cscale)
  p
}

clip_par <- function(p, setup) pmin(pmax(p, setup$lower), setup$upper)

objective_for <- function(setup, lambda) {
  a <- setup$a
  if (!is.null(a$field)) {
    return(field_objective(a$y, setup$P, a$field, mu_est = a$mu, g_est = a$g,
                           fixed_g = a$fixed_g, lambda = lambda, scad = a$scad,
                           corr = kernel_family(a$kernel)))
  }
  objective <- if (inherits(setup$P, "vecchia_design")) vecchia_objective else gp_objective
  objective(a$y, setup$P, mu_est = a$mu, profile = a$profile, g_est = a$g,
               fixed_g = a$fixed_g, lambda = lambda, scad = a$scad,
               corr = kernel_family(a$kernel))
}

# The objective at p (clipped into the bounds), Inf where it cannot be formed.
value_at <- function(setup, lambda, p) {
  tryCatch(objective_for(setup, lambda)$fn(clip_par(p, setup)),
           tavrin_error_numeric = function(e) Inf)
}

# Two solutions are the same when they zero the same inputs and agree within
# 0.1 on the optimiser's scale (10% for theta well above its scale c_k).
same_solution <- function(setup, p, q) {
  identical(p[setup$it] == 0, q[setup$it] == 0) &&
    max(abs(from_par(p, setup) - from_par(q, setup))) < 0.1
}

# The distinct starts of the rows of initialvals, clipped into the bounds, with
# the nugget start (start_nugget unless given) and, when s2 is free, the s2 that the
# profile likelihood gives for them.
start_points <- function(setup) {
  a <- setup$a
  starts <- lapply(seq_len(nrow(a$initialvals)), function(i) {
    p <- a$initialvals[i, setup$it]
    if (a$g) {
      g0 <- if (ncol(a$initialvals) > setup$d) a$initialvals[i, setup$d + 1L] else start_nugget
      p <- c(p, log(max(g0, a$g_lower)))
    }
    complete_start(setup, p)
  })
  unique(starts)
}

# A start on the optimiser's parameters from theta (and the log-nugget when it
# is estimated), clipped into the bounds; s2, when not profiled out, starts
# where the profile likelihood puts it.
complete_start <- function(setup, p) {
  if (!setup$a$profile) {
    p <- clip_par(c(p, 0), setup)
    p[length(p)] <- log(objective_for(setup, 0)$evaluate(p)$q / setup$n)
  }
  clip_par(p, setup)
}

# L-BFGS-B over the coordinates `free` of the optimiser's scale from u0, the
# others held at their values in u0. Returns the solution on the model's scale
# with its evaluation, and the number of evaluations spent. A non-finite value
# or gradient ends the run as a numerical failure: optim() would stop it with
# an unclassed error, at the value or at the non-finite step the gradient gives.
optim_run <- function(setup, obj, u0, free = seq_along(u0)) {
  full <- function(v) replace(u0, free, v)
  fn <- function(v) finite_or_abort(obj$fn(to_par(full(v), setup)), "value")
  gr <- function(v) {
    u <- full(v)
    grad <- obj$gr(to_par(u, setup))
    grad[setup$it] <- grad[setup$it] * setup$cscale * exp(u[setup$it])
    finite_or_abort(grad[free], "gradient")
  }
  run <- function(start) {
    tryCatch(stats::optim(start, fn, gr, method = "L-BFGS-B", lower = setup$ulower[free],
                          upper = setup$uupper[free], control = setup$control),
             error = abort_optimiser_error)
  }
  o <- run(u0[free])
  evaluations <- o$counts[[1L]]
  # A line-search failure often only means the memory went stale near the
  # optimum; one fresh restart from the end point settles it cheaply. A run
  # that failed without leaving its start was such a fresh start already: the
  # restart would repeat it step for step, and such runs are a large share of
  # the restarts of a default fit.
  if (o$convergence %in% c(51L, 52L) && !identical(o$par, u0[free])) {
    o2 <- run(o$par)
    evaluations <- evaluations + o2$counts[[1L]]
    if (o2$value <= o$value) o <- o2
  }
  par <- clip_par(to_par(full(o$par), setup), setup)
  list(fit = c(list(par = par, convergence = o$convergence), obj$evaluate(par)),
       evaluations = evaluations)
}

# optim() itself stops, unclassed, when a step overflows to a non-finite point
# (a near-singular likelihood whose gradient is huge): a numerical failure of
# the run like any other. Errors raised inside fn or gr keep their own class.
abort_optimiser_error <- function(e) {
  if (inherits(e, "tavrin_error") || !is_optim_call(conditionCall(e))) stop(e)
  abort_numeric(paste0("The optimiser stepped to a non-finite point: ", conditionMessage(e)))
}

is_optim_call <- function(call) {
  is.call(call) && identical(deparse(call[[1L]]), "stats::optim")
}

finite_or_abort <- function(v, what) {
  if (!all(is.finite(v))) abort_numeric(paste0("The objective's ", what, " is not finite."))
  v
}

# One path step: the fit for `lambda` from `from` (model scale), then exact
# zeros. Along a path (`hold`), inputs zeroed at a smaller penalty stay at 0:
# the penalty of any theta_k > 0 only grows with lambda, and without the hold
# the optimiser would climb back out to the same negligible value first.
# A run that fails numerically returns list(failure = message, evaluations = 0).
path_step <- function(setup, lambda, from, hold = FALSE) {
  obj <- objective_for(setup, lambda)
  from <- clip_par(from, setup)
  held <- if (hold && setup$select && setup$a$theta_lower == 0) which(from[setup$it] == 0) else
    integer(0)
  run <- tryCatch(optim_run(setup, obj, from_par(from, setup), setdiff(seq_along(from), held)),
                  tavrin_error_numeric = function(e) e)
  if (inherits(run, "tavrin_error_numeric")) {
    return(list(failure = conditionMessage(run), evaluations = 0))
  }
  snapped <- snap_zeros(setup, obj, run$fit)
  fit <- snapped$fit
  fit$evaluations <- run$evaluations + snapped$evaluations
  fit
}

# Exact zeros for negligible correlation parameters (snap_zeros()); its
# thresholds snap_effect, snap_tol and snap_loss are with the other constants
# in fit-control.R.

# The unpenalised fits behind the nugget and family choices keep the test even
# though none of their zeros is reported: its re-optimisation with the zeros
# held can end at a better optimum than the run it started from, and the
# choices compare those likelihoods (without it, a nearly linear response
# could be given the family that predicts worse). The folds' fits skip it (see
# fold_path()).

# Candidates are zeroed together, and the result is accepted when Q is no worse
# than at the optimum by more than the allowance, either as it is or after
# re-optimising the remaining parameters with the zeros held. Along a penalty
# path (setup$select) a zeroed fit within the allowance is taken as it is: the
# re-optimisation cost as much as the path step before it and moves the other
# theta by what the zeroed ones changed, under 0.1% of any correlation. If that fails,
# the candidates are tried one at a time, smallest effect first, by one
# evaluation each. A theta_k of visible effect is never touched. Returns the
# accepted fit and the evaluations spent.
snap_zeros <- function(setup, obj, best) {
  none <- list(fit = best, evaluations = 0)
  if (!setup$exact_zeros || setup$a$theta_lower > 0) return(none)
  theta <- best$par[setup$it]
  effect <- theta * setup$dmax
  cand <- which(theta > 0 & effect < snap_effect)
  if (!length(cand)) return(none)
  spent <- 0
  allowance <- function(k) {
    tol <- snap_tol * max(1, abs(best$value))
    best$value + if (setup$select) max(tol, snap_loss * k) else tol
  }
  evaluate <- function(zero) {
    spent <<- spent + 1
    p <- replace(best$par, zero, 0)
    c(list(par = p, convergence = best$convergence), obj$evaluate(p))
  }
  # inputs already at 0 stay there too: freed, they wander off to tiny values
  at_zero <- which(theta == 0)
  refit <- function(p, zero) {
    free <- setdiff(seq_along(p), c(zero, at_zero))
    res <- tryCatch(optim_run(setup, obj, from_par(p, setup), free),
                    tavrin_error_numeric = function(e) NULL)
    if (is.null(res)) return(NULL)
    spent <<- spent + res$evaluations
    res$fit$convergence <- best$convergence
    res$fit
  }
  done <- function(fit) list(fit = fit, evaluations = spent)

  trial <- evaluate(cand)
  if (setup$select && trial$value <= allowance(length(cand))) return(done(trial))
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
