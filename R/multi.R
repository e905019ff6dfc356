#' Penalised maximum-likelihood fit over a grid of penalty values
#'
#' Fits the Gaussian-process model
#' \deqn{y = \mu 1 + Z,\quad Z \sim N(0, s^2 R),\quad R = K(\theta) + g I,}{y = mu 1 + Z, Z ~ N(0, s2 R), R = K(theta) + g I,}
#' with \eqn{K_{ij} = \exp(-\sum_k \theta_k (x_{ik} - x_{jk})^2)}{K[i, j] = exp(-sum_k theta_k (x[i, k] - x[j, k])^2)}
#' (see [kernel_exp()]), by minimising the penalised negative log-likelihood
#' \deqn{Q(\theta, g) = -\log L + n \sum_k p_\lambda(\theta_k)}{Q(theta, g) = -log L + n sum_k p_lambda(theta_k)}
#' for every value of `lambda`, with each \eqn{\theta_k}{theta_k} kept in
#' `[theta_lower, theta_upper]`. An input whose \eqn{\theta_k}{theta_k} is 0
#' has no influence on the fit: it is inert. [cv()] calls this once per fold.
#'
#' **Penalties.** L1 (`scad = FALSE`): \eqn{p(t) = \lambda t}{p(t) = lambda t}.
#' SCAD (`scad = TRUE`, a = 3.7): \eqn{\lambda t}{lambda t} up to
#' \eqn{\lambda}{lambda}, then \eqn{(2 a \lambda t - t^2 - \lambda^2) / (2 (a - 1))}{(2 a lambda t - t^2 - lambda^2) / (2 (a - 1))}
#' up to \eqn{a \lambda}{a lambda}, and constant \eqn{(a + 1) \lambda^2 / 2}{(a + 1) lambda^2 / 2}
#' above, so large correlation parameters are not shrunk. The penalty is
#' multiplied by the number of observations n, which puts `lambda` on the scale
#' of the per-observation log-likelihood: the same grid suits data sets of
#' different sizes.
#'
#' **Optimisation.** `stats::optim(method = "L-BFGS-B")` (memory 20,
#' `factr = 1e5`, at most 500 iterations) with the analytic gradient minimises
#' Q along the grid by path following: every row of `initialvals` is a cold
#' start at the first `lambda` only, and at each later value every start
#' continues its own path from its solution at the previous value. The best
#' solution so far is continued too (when it is not already one of the path
#' end points), and the best end point is kept for each `lambda`. Several
#' basins stay explored while each value costs only a few warm-started runs.
#' A run that ends on a line-search failure (code 51 or 52) is restarted once
#' from its end point. \eqn{\theta}{theta} is optimised on a scale that keeps
#' the bound 0 reachable; the nugget and, when not profiled out,
#' \eqn{s^2}{s2} on the log scale. End points are clipped into the bounds.
#' When a correlation matrix is numerically singular, a small jitter is added
#' to its diagonal (from 1e-10 times its mean diagonal, growing by factors of
#' 10); the amount used at the reported solution is returned in `jitter`.
#'
#' **Exact zeros.** After each run (when `theta_lower` is 0), every
#' \eqn{\theta_k > 0}{theta_k > 0} whose largest effect on the log-correlation,
#' \eqn{\theta_k \max_{i,j} (x_{ik} - x_{jk})^2}{theta_k max (x[i, k] - x[j, k])^2},
#' is below 1e-3 is a candidate for an exact 0. The candidates are zeroed
#' together (and, if that is rejected, with the other parameters
#' re-optimised, then one at a time, smallest effect first). With a tiny
#' nugget such a \eqn{\theta_k}{theta_k} often sits at a genuine but
#' negligible optimum around 1e-6, where the input only mimics a little extra
#' nugget; no penalty of sensible size removes it, since the likelihood rises
#' steeply from 0 there.
#' * `penalty = TRUE`: a zeroed point is accepted when its Q exceeds the
#'   optimum by at most 0.5 per zeroed input, a log-likelihood loss that a
#'   likelihood-ratio test of \eqn{\theta_k = 0}{theta_k = 0} would not
#'   reject (p > 0.3 per input). Along a path, inputs that are 0 at one
#'   value of `lambda` stay 0 at the next (the penalty of any
#'   \eqn{\theta_k > 0}{theta_k > 0} only grows with `lambda`); every cold
#'   start re-decides them at the first value.
#' * `penalty = FALSE`: a zeroed point is accepted only when its Q (the
#'   negative log-likelihood) exceeds the optimum by at most
#'   `1e-8 * max(1, |Q|)`, the optimiser's own resolution, so this fit stays
#'   the maximum-likelihood fit.
#'
#' Inputs with a visible effect are never zeroed.
#'
#' **Parallel fitting.** The paths of the rows of `initialvals` are
#' independent and run through [future.apply::future_lapply()], one task per
#' start; the continuation of the best solution then runs sequentially. The
#' user's [future::plan()] therefore decides where they run (local workers, a
#' cluster, a batch scheduler); with the default sequential plan,
#' `ncores > 1` uses that many local worker processes for this call only.
#' Each path covers the whole grid whatever the plan, so the results do not
#' depend on the plan or on `ncores`, and the path is never cut; the
#' parallelism is at most the number of starts. Starting local workers takes
#' about a second, so for repeated calls (as in [cv()]) set a plan once
#' instead of using `ncores`.
#'
#' @param args A named list with the elements
#'   * `y`: numeric vector of n responses (n >= 1);
#'   * `x`: numeric matrix of inputs, n rows and `d` columns;
#'   * `d`: the number of inputs, equal to `ncol(x)`;
#'   * `mu`: `TRUE` for a constant mean estimated by generalised least squares,
#'     `FALSE` for mean 0;
#'   * `g`: `TRUE` to estimate the nugget within `[g_lower, g_upper]`, `FALSE`
#'     to fix it at `fixed_g`;
#'   * `fixed_g`: the nugget used when `g` is `FALSE` (>= 0);
#'   * `profile`: `TRUE` to concentrate the process variance out of the
#'     likelihood (\eqn{s^2 = q / n}{s2 = q / n}), `FALSE` to optimise it jointly;
#'   * `scad`: `TRUE` for the SCAD penalty, `FALSE` for L1;
#'   * `initialvals`: numeric matrix of optimiser starts, one per row: `d`
#'     columns of \eqn{\theta}{theta}, plus (only when `g` is `TRUE`) a column
#'     of nugget starts (otherwise the nugget starts at 1e-4). Starts outside
#'     the bounds are moved onto them;
#'   * `lambda`: numeric vector of penalty values (>= 0), the grid;
#'   * `theta_upper`, `theta_lower`: bounds for every \eqn{\theta_k}{theta_k},
#'     `0 <= theta_lower <= theta_upper < Inf`;
#'   * `ncores`: number of local worker processes (see Parallel fitting);
#'
#'   and optionally `g_lower` and `g_upper`, the nugget bounds (default
#'   `sqrt(.Machine$double.eps)` and 1).
#' @param penalty `TRUE` to fit the penalised model for every value of
#'   `args$lambda`; `FALSE` for plain maximum likelihood (one fit, `lambda`
#'   ignored).
#' @return A list with one element (or row) per penalty value:
#'   * `theta`: L x d matrix of fitted correlation parameters;
#'   * `s2`, `mu`, `g`: process variance, mean and nugget;
#'   * `loglik`: the (unpenalised) log-likelihood at the solution;
#'   * `objective`: the minimised penalised negative log-likelihood Q;
#'   * `convergence`: the `optim()` code of the best start (0 is success, 1 the
#'     iteration limit, 51 and 52 warnings and errors of the line search);
#'   * `jitter`: diagonal jitter needed at the solution (0 almost always);
#'   * `evaluations`: likelihood evaluations spent at that value, over all
#'     paths (the cold starts count at the first value);
#'   * `lambda`: the penalty values (0 when `penalty = FALSE`).
#' @seealso [cv()], [kriging()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]
#' args <- list(y = y, x = x, d = 3L, mu = TRUE, g = FALSE,
#'              fixed_g = 1e-6, profile = TRUE, scad = TRUE,
#'              initialvals = rbind(rep(0.5, 3), rep(5, 3)),
#'              lambda = c(0, 0.01, 0.1), theta_upper = 100,
#'              theta_lower = 0, ncores = 1L)
#' fit <- multi(args)
#' round(fit$theta, 3)
#' @export
multi <- function(args, penalty = TRUE) {
  a <- check_multi_args(args, penalty)
  lambda <- if (penalty) a$lambda else 0
  L <- length(lambda)
  fitter <- make_fitter(a, dist_columns(a$x), select = penalty)
  starts <- fitter$starts

  # Each start follows its own path along the whole grid, cold only at the first
  # value. The paths are independent, so they are what runs in parallel.
  follow <- function(i) {
    out <- vector("list", L)
    from <- starts[[i]]
    for (j in seq_len(L)) {
      out[[j]] <- fitter$fit(lambda[j], from, hold = j > 1L)
      # after a failure the path starts again from its own start
      from <- if (is.null(out[[j]]$par)) starts[[i]] else out[[j]]$par
    }
    out
  }
  paths <- run_paths(seq_along(starts), follow, a$ncores)

  # The best solution so far is continued as well, unless it is the end point of
  # one of the paths (whose continuation is already there).
  fits <- vector("list", L)
  best <- NULL
  for (j in seq_len(L)) {
    cand <- lapply(paths, `[[`, j)
    prev_ends <- if (j > 1L) lapply(paths, function(p) p[[j - 1L]]$par)
    if (!is.null(best) && !any(vapply(prev_ends, identical, logical(1), best$par))) {
      cand <- c(cand, list(fitter$fit(lambda[j], best$par, hold = TRUE)))
    }
    ok <- Filter(function(f) !is.null(f$par), cand)
    if (!length(ok)) {
      stop("the fit failed from every start at lambda = ", format(lambda[j]), ": ",
           cand[[1]]$failure, call. = FALSE)
    }
    best <- ok[[which.min(vapply(ok, `[[`, numeric(1), "value"))]]
    best$evaluations <- sum(vapply(cand, `[[`, numeric(1), "evaluations"))
    fits[[j]] <- best
  }

  pick <- function(name) vapply(fits, function(f) f[[name]], numeric(1))
  theta <- t(vapply(fits, function(f) f$par[seq_len(a$d)], numeric(a$d)))
  if (a$d == 1L) theta <- matrix(theta, ncol = 1L)
  dimnames(theta) <- list(NULL, colnames(a$x))
  list(theta = theta, s2 = pick("s2"), mu = pick("mu"), g = pick("g"),
       loglik = -pick("nll"), objective = pick("value"),
       convergence = as.integer(pick("convergence")), jitter = pick("jitter"),
       evaluations = as.integer(pick("evaluations")), lambda = as.numeric(lambda))
}

# Runs the start paths sequentially or through the future framework. With the
# default sequential plan and ncores > 1, local workers are started for this
# call and the previous plan is restored afterwards.
run_paths <- function(idx, f, ncores) {
  if (length(idx) == 1L) return(lapply(idx, f))
  if (inherits(future::plan(), "sequential")) {
    if (ncores <= 1L) return(lapply(idx, f))
    old <- future::plan(future::multisession, workers = min(ncores, length(idx)))
    on.exit(future::plan(old), add = TRUE)
  }
  future.apply::future_lapply(idx, f, future.seed = TRUE)
}

# A theta_k whose largest effect on the log-correlation, theta_k times the largest
# squared difference of input k, is below this is a candidate for an exact 0.
# Such a theta_k changes no correlation by more than 0.1%, far below what the
# data can resolve, so a 0 there is a different description of the same fit; the
# objective test below decides whether it is accepted.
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

# Builds, for one data set, the list of (clipped) starts and the function
# fit(lambda, from) that runs L-BFGS-B from `from` (theta on its own scale, the
# nugget and s2 on the log scale) for the penalty lambda, then tries exact zeros.
#
# theta_k is optimised as phi_k = log(1 + theta_k / c_k): a bijection of
# [0, theta_upper] with positive derivative everywhere, so theta_k = 0 stays a
# reachable bound and the stationary points are those of Q in theta, while for
# theta_k >> c_k the scale is logarithmic, which the quasi-Newton steps handle
# far better than the raw scale (fewer evaluations, fewer starts stuck on flat
# ridges). c_k = 0.01 / max squared difference of input k, the size below which
# theta_k hardly changes the correlations.
make_fitter <- function(a, D, select = TRUE) {
  d <- a$d
  n <- length(a$y)
  dmax <- apply(D, 2L, max)
  cscale <- 0.01 / ifelse(dmax > 0, dmax, 1)
  it <- seq_len(d)
  to_par <- function(p) {
    p[it] <- cscale * expm1(p[it])
    p[it] <- pmin(pmax(p[it], a$theta_lower), a$theta_upper)
    p
  }
  from_par <- function(p) {
    p[it] <- log1p(p[it] / cscale)
    p
  }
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
  clip <- function(p) pmin(pmax(p, lower), upper)
  ulower <- from_par(lower)
  uupper <- from_par(upper)
  objective <- function(lambda) {
    gp_objective(a$y, D, mu_est = a$mu, profile = a$profile, g_est = a$g,
                 fixed_g = a$fixed_g, lambda = lambda, scad = a$scad)
  }

  obj0 <- objective(0)
  starts <- lapply(seq_len(nrow(a$initialvals)), function(i) {
    s <- a$initialvals[i, it]
    if (a$g) {
      g0 <- if (ncol(a$initialvals) > d) a$initialvals[i, d + 1L] else 1e-4
      s <- c(s, log(max(g0, a$g_lower)))
    }
    if (!a$profile) {
      # Start s2 where the profile likelihood puts it for these theta and g.
      s <- clip(c(s, 0))
      s[length(s)] <- log(obj0$evaluate(s)$q / n)
    }
    clip(s)
  })
  starts <- unique(starts)

  # pgtol: stop once no coordinate of the projected gradient (per unit of the
  # log-like scale) exceeds 1e-5 per observation. Near the optimum the tiny
  # nuggets of noise-free data make the objective rough at the 1e-9 level, and
  # without this test the line search ends such runs with code 52 even though
  # they sit at the optimum.
  control <- list(lmm = 20, factr = 1e5, maxit = 500, pgtol = 1e-5 * n)

  fit <- function(lambda, from, hold = FALSE) {
    obj <- objective(lambda)
    evaluations <- 0
    # L-BFGS-B over the coordinates `free` of the optimiser's scale, the others
    # held at their values in u0.
    run <- function(u0, free = seq_along(u0)) {
      full <- function(v) replace(u0, free, v)
      fn <- function(v) obj$fn(to_par(full(v)))
      gr <- function(v) {
        u <- full(v)
        grad <- obj$gr(to_par(u))
        grad[it] <- grad[it] * cscale * exp(u[it])
        grad[free]
      }
      o <- stats::optim(u0[free], fn, gr, method = "L-BFGS-B", lower = ulower[free],
                        upper = uupper[free], control = control)
      evaluations <<- evaluations + o$counts[[1]]
      # A line-search failure often only means the memory went stale near the
      # optimum; one fresh restart from the end point settles it cheaply.
      if (o$convergence %in% c(51L, 52L)) {
        o2 <- stats::optim(o$par, fn, gr, method = "L-BFGS-B", lower = ulower[free],
                           upper = uupper[free], control = control)
        evaluations <<- evaluations + o2$counts[[1]]
        if (o2$value <= o$value) o <- o2
      }
      par <- clip(to_par(full(o$par)))
      c(list(par = par, convergence = o$convergence), obj$evaluate(par))
    }
    # Along a path, inputs zeroed at a smaller penalty stay at 0: the penalty
    # of any theta_k > 0 only grows with lambda, and without the hold the
    # optimiser would climb back out to the same negligible value first.
    from <- clip(from)
    held <- if (hold && select && a$theta_lower == 0) which(from[it] == 0) else integer(0)
    best <- tryCatch(run(from_par(from), setdiff(seq_along(from), held)),
                     error = function(e) e)
    if (inherits(best, "error")) {
      return(list(failure = conditionMessage(best), evaluations = evaluations))
    }
    best <- snap_zeros(best, run, obj, evaluations = function(k) evaluations <<- evaluations + k)
    best$evaluations <- evaluations
    best
  }

  # Exact zeros. Candidates are the theta_k with a negligible effect
  # (snap_effect); they are zeroed together, and the result is accepted when Q
  # is no worse than at the optimum by more than the allowance (snap_tol, or
  # snap_loss per zero with a penalty), either as it is or after re-optimising
  # the remaining parameters with the zeros held. If that fails, the candidates
  # are tried one at a time, smallest effect first, by one evaluation each. A
  # theta_k of visible effect is never touched.
  snap_zeros <- function(best, run, obj, evaluations) {
    if (a$theta_lower > 0) return(best)
    theta <- best$par[it]
    effect <- theta * dmax
    cand <- which(theta > 0 & effect < snap_effect)
    if (!length(cand)) return(best)
    tol <- snap_tol * max(1, abs(best$value))
    limit <- best$value + tol
    if (select) limit <- best$value + max(tol, snap_loss * length(cand))
    evaluate <- function(p) {
      evaluations(1)
      c(list(par = p, convergence = best$convergence), obj$evaluate(p))
    }
    # inputs already at 0 stay there too: freed, they wander off to tiny values
    at_zero <- which(theta == 0)
    refit <- function(p, zero) {
      res <- tryCatch(run(from_par(p), setdiff(seq_along(p), c(zero, at_zero))),
                      error = function(e) NULL)
      if (is.null(res)) return(NULL)
      res$convergence <- best$convergence
      res
    }
    zeroed <- function(zero) replace(best$par, zero, 0)

    trial <- evaluate(zeroed(cand))
    if (trial$value <= limit) {
      polished <- refit(trial$par, cand)
      if (!is.null(polished) && polished$value <= trial$value) trial <- polished
      return(trial)
    }
    polished <- refit(trial$par, cand)
    if (!is.null(polished) && polished$value <= limit) return(polished)
    if (length(cand) == 1L) return(best)
    accepted <- integer(0)
    current <- best
    for (k in cand[order(effect[cand])]) {
      trial <- evaluate(zeroed(c(accepted, k)))
      if (select) limit <- best$value + max(tol, snap_loss * (length(accepted) + 1))
      if (trial$value <= limit) {
        accepted <- c(accepted, k)
        current <- trial
      }
    }
    current
  }

  list(starts = starts, fit = fit)
}

multi_arg_names <- c("y", "x", "d", "mu", "g", "fixed_g", "profile", "scad",
                     "initialvals", "lambda", "theta_upper", "theta_lower",
                     "ncores")

# Validates the argument list of multi() and returns it normalised (numeric
# vector y, double matrix x, integer d and ncores, matrix initialvals, nugget
# bounds filled in).
check_multi_args <- function(args, penalty) {
  fail <- function(...) stop(..., call. = FALSE)
  is_flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)
  is_number <- function(v) is.numeric(v) && length(v) == 1L && is.finite(v)

  if (!is_flag(penalty)) fail("`penalty` must be TRUE or FALSE")
  if (!is.list(args)) fail("`args` must be a list, not ", class(args)[1])
  nm <- names(args)
  if (is.null(nm) || any(nm == "")) fail("every element of `args` must be named")
  missing_nm <- setdiff(multi_arg_names, nm)
  if (length(missing_nm)) {
    fail("`args` lacks element(s): ", paste(missing_nm, collapse = ", "))
  }
  unknown <- setdiff(nm, c(multi_arg_names, "g_lower", "g_upper"))
  if (length(unknown)) {
    fail("`args` has unknown element(s): ", paste(unknown, collapse = ", "))
  }

  y <- args$y
  if (!is.numeric(y) || (!is.null(dim(y)) && sum(dim(y) > 1L) > 1L)) {
    fail("args$y must be a numeric vector")
  }
  y <- as.numeric(y)
  n <- length(y)
  if (n == 0L) fail("args$y is empty: cannot fit a model to no observations")
  if (!all(is.finite(y))) fail("args$y must hold finite numbers only")

  x <- args$x
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !is.numeric(x)) fail("args$x must be a numeric matrix")
  if (nrow(x) != n) {
    fail("args$x must have one row per response: ", nrow(x), " rows for ",
         n, " responses")
  }
  if (!all(is.finite(x))) fail("args$x must hold finite numbers only")
  storage.mode(x) <- "double"

  d <- args$d
  if (!is_number(d) || d != round(d) || d < 1) {
    fail("args$d must be a positive whole number")
  }
  d <- as.integer(d)
  if (d != ncol(x)) fail("args$d (", d, ") must equal ncol(args$x) (", ncol(x), ")")

  for (flag in c("mu", "g", "profile", "scad")) {
    if (!is_flag(args[[flag]])) fail("args$", flag, " must be TRUE or FALSE")
  }

  g_lower <- if (is.null(args$g_lower)) sqrt(.Machine$double.eps) else args$g_lower
  g_upper <- if (is.null(args$g_upper)) 1 else args$g_upper
  if (!is_number(g_lower) || g_lower <= 0) fail("args$g_lower must be a positive number")
  if (!is_number(g_upper) || g_upper < g_lower) {
    fail("args$g_upper must be a number no smaller than args$g_lower")
  }
  if (!args$g && (!is_number(args$fixed_g) || args$fixed_g < 0)) {
    fail("args$fixed_g must be a non-negative number")
  }

  lo <- args$theta_lower
  up <- args$theta_upper
  if (!is_number(lo) || lo < 0) fail("args$theta_lower must be a non-negative number")
  if (!is_number(up) || up < lo) {
    fail("args$theta_upper must be a finite number no smaller than args$theta_lower")
  }

  iv <- args$initialvals
  if (is.data.frame(iv)) iv <- as.matrix(iv)
  if (is.numeric(iv) && is.null(dim(iv))) iv <- matrix(iv, nrow = 1L)
  if (!is.numeric(iv) || !is.matrix(iv)) fail("args$initialvals must be a numeric matrix")
  ok_cols <- if (args$g) c(d, d + 1L) else d
  if (!(ncol(iv) %in% ok_cols)) {
    fail("args$initialvals must have ", d, " columns (theta starts)",
         if (args$g) paste0(" or ", d + 1L, " (theta starts, then nugget starts)")
         else " when args$g is FALSE",
         ", not ", ncol(iv))
  }
  if (nrow(iv) == 0L) fail("args$initialvals must have at least one row (one per start)")
  if (!all(is.finite(iv))) fail("args$initialvals must hold finite numbers only")
  storage.mode(iv) <- "double"

  lambda <- args$lambda
  if (penalty) {
    if (!is.numeric(lambda) || length(lambda) == 0L) {
      fail("args$lambda must be a non-empty numeric vector")
    }
    if (!all(is.finite(lambda)) || any(lambda < 0)) {
      fail("args$lambda must hold finite non-negative numbers only")
    }
  }

  ncores <- args$ncores
  if (!is_number(ncores) || ncores != round(ncores) || ncores < 1) {
    fail("args$ncores must be a positive whole number")
  }

  list(y = y, x = x, d = d, mu = args$mu, g = args$g,
       fixed_g = as.numeric(args$fixed_g), profile = args$profile, scad = args$scad,
       initialvals = iv, lambda = as.numeric(lambda), theta_upper = as.numeric(up),
       theta_lower = as.numeric(lo), ncores = as.integer(ncores),
       g_lower = as.numeric(g_lower), g_upper = as.numeric(g_upper))
}
