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
#' **Optimisation.** For each `lambda`, `stats::optim(method = "L-BFGS-B")`
#' (memory 20, `factr = 1e5`, at most 500 iterations) with the analytic
#' gradient is started from every row of `initialvals` and from the solution
#' for the previous `lambda` (a warm start), and the best end point is kept.
#' \eqn{\theta}{theta} is optimised on its own scale, so that the bound 0 can be
#' reached exactly; the nugget and, when not profiled out, \eqn{s^2}{s2} are
#' optimised on the log scale. End points are clipped into the bounds. When a
#' correlation matrix is numerically singular, a small jitter is added to its
#' diagonal (from 1e-10 times its mean diagonal, growing by factors of 10); the
#' amount used at the reported solution is returned in `jitter`.
#'
#' **Parallel fitting.** The grid is cut into consecutive chunks of three
#' values, always the same way; warm starts run along each chunk only, and the
#' chunks are fitted independently through [future.apply::future_lapply()].
#' The user's [future::plan()] therefore decides where they run (local workers,
#' a cluster, a batch scheduler); with the default sequential plan,
#' `ncores > 1` uses that many local worker processes for this call only.
#' Since the chunking never changes, the results do not depend on the plan or
#' on `ncores`. Starting local workers takes about a second, so for repeated
#' calls (as in [cv()]) set a plan once instead of using `ncores`.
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
#'   * `evaluations`: likelihood evaluations spent, over all starts;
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
  D <- dist_columns(a$x)

  chunks <- split(seq_len(L), (seq_len(L) - 1L) %/% multi_chunk_length)
  fit_chunk <- function(idx) {
    out <- vector("list", length(idx))
    warm <- NULL
    for (j in seq_along(idx)) {
      out[[j]] <- fit_one_lambda(a, D, lambda[idx[j]], warm)
      warm <- out[[j]]$par
    }
    out
  }
  fits <- unlist(unname(run_chunks(chunks, fit_chunk, a$ncores)), recursive = FALSE)

  pick <- function(name) vapply(fits, function(f) f[[name]], numeric(1))
  theta <- t(vapply(fits, function(f) f$par[seq_len(a$d)], numeric(a$d)))
  if (a$d == 1L) theta <- matrix(theta, ncol = 1L)
  dimnames(theta) <- list(NULL, colnames(a$x))
  list(theta = theta, s2 = pick("s2"), mu = pick("mu"), g = pick("g"),
       loglik = -pick("nll"), objective = pick("value"),
       convergence = as.integer(pick("convergence")), jitter = pick("jitter"),
       evaluations = as.integer(pick("evaluations")), lambda = as.numeric(lambda))
}

# Warm starts run along chunks of this many consecutive grid values; fixed so
# that results never depend on how many workers there are.
multi_chunk_length <- 3L

# Fits the chunks sequentially or through the future framework. With the
# default sequential plan and ncores > 1, local workers are started for this
# call and the previous plan is restored afterwards.
run_chunks <- function(chunks, f, ncores) {
  if (length(chunks) == 1L) return(lapply(chunks, f))
  if (inherits(future::plan(), "sequential")) {
    if (ncores <= 1L) return(lapply(chunks, f))
    old <- future::plan(future::multisession,
                        workers = min(ncores, length(chunks)))
    on.exit(future::plan(old), add = TRUE)
  }
  future.apply::future_lapply(chunks, f, future.seed = TRUE)
}

# Best of the L-BFGS-B runs from every start (rows of initialvals, then the
# warm start) for one penalty value.
#
# theta_k is optimised as phi_k = log(1 + theta_k / c_k): a bijection of
# [0, theta_upper] with positive derivative everywhere, so theta_k = 0 stays a
# reachable bound and the stationary points are those of Q in theta, while for
# theta_k >> c_k the scale is logarithmic, which the quasi-Newton steps handle
# far better than the raw scale (fewer evaluations, fewer starts stuck on flat
# ridges). c_k = 0.01 / max squared difference of input k, the size below which
# theta_k hardly changes the correlations.
fit_one_lambda <- function(a, D, lambda, warm = NULL) {
  d <- a$d
  obj <- gp_objective(a$y, D, mu_est = a$mu, profile = a$profile, g_est = a$g,
                      fixed_g = a$fixed_g, lambda = lambda, scad = a$scad)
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
  fn <- function(u) obj$fn(to_par(u))
  gr <- function(u) {
    grad <- obj$gr(to_par(u))
    grad[it] <- grad[it] * cscale * exp(u[it])
    grad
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

  starts <- lapply(seq_len(nrow(a$initialvals)), function(i) {
    s <- a$initialvals[i, it]
    if (a$g) {
      g0 <- if (ncol(a$initialvals) > d) a$initialvals[i, d + 1L] else 1e-4
      s <- c(s, log(max(g0, a$g_lower)))
    }
    if (!a$profile) {
      # Start s2 where the profile likelihood puts it for these theta and g.
      s <- clip(c(s, 0))
      s[length(s)] <- log(obj$evaluate(s)$q / length(a$y))
    }
    clip(s)
  })
  if (!is.null(warm)) starts <- c(starts, list(warm))
  starts <- unique(starts)

  # pgtol: stop once no coordinate of the projected gradient (per unit of the
  # log-like scale) exceeds 1e-5 per observation. Near the optimum the tiny
  # nuggets of noise-free data make the objective rough at the 1e-9 level, and
  # without this test the line search ends such runs with code 52 even though
  # they sit at the optimum.
  control <- list(lmm = 20, factr = 1e5, maxit = 500, pgtol = 1e-5 * length(a$y))
  run <- function(u0) {
    stats::optim(u0, fn, gr, method = "L-BFGS-B", lower = ulower, upper = uupper,
                 control = control)
  }
  best <- NULL
  failure <- NULL
  evaluations <- 0L
  for (s in starts) {
    o <- tryCatch({
      o <- run(from_par(s))
      evaluations <- evaluations + o$counts[[1]]
      # A line-search failure often only means the memory went stale near the
      # optimum; one fresh restart from the end point settles it cheaply.
      if (o$convergence %in% c(51L, 52L)) {
        o2 <- run(o$par)
        evaluations <- evaluations + o2$counts[[1]]
        if (o2$value <= o$value) o <- o2
      }
      o
    }, error = function(e) e)
    if (inherits(o, "error")) {
      failure <- conditionMessage(o)
      next
    }
    par <- clip(to_par(o$par))
    ev <- obj$evaluate(par)
    if (is.null(best) || ev$value < best$value) {
      best <- c(list(par = par, convergence = o$convergence), ev)
    }
  }
  if (is.null(best)) {
    stop("the fit failed from every start at lambda = ", format(lambda), ": ",
         failure, call. = FALSE)
  }
  best$evaluations <- evaluations
  best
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
