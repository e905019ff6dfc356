#' Penalised maximum-likelihood fit over a grid of penalty values
#'
#' @description
#' The fitting engine of [pgp()]: fits the Gaussian-process model by
#' penalised maximum likelihood at every value of a grid of penalties,
#' following the solutions along the grid from a few cold starts, or from
#' given warm starts. An input whose \eqn{\theta_k}{theta_k} is 0 has no
#' influence on the fit: it is inert. [cv()] calls this once per fold.
#'
#' **What should I set?** Most users call [pgp()], which builds `args`, the
#' grid and the starts. Called directly: `penalty = FALSE` for one plain
#' maximum-likelihood fit; one row of `args$initialvals` per cold start,
#' such as all `theta` at 0.5 and all at 5 (the starts of [pgp()]'s path);
#' `warm` to refit from a previous path, as a cross-validation fold does;
#' and, in code that calls `multi()` repeatedly, a [future::plan()] set once
#' with `args$ncores = 1`, since `ncores` starts its workers anew on every
#' call.
#'
#' @details
#' **The model.**
#' \deqn{y = \mu 1 + Z,\quad Z \sim N(0, s^2 R),\quad R = K(\theta) + g I,}{y = mu 1 + Z, Z ~ N(0, s2 R), R = K(theta) + g I,}
#' with \eqn{K_{ij} = \exp(-\sum_k \theta_k (x_{ik} - x_{jk})^2)}{K[i, j] = exp(-sum_k theta_k (x[i, k] - x[j, k])^2)}
#' (see [kernel_exp()]) for the Gaussian family, fitted by minimising the
#' penalised negative log-likelihood
#' \deqn{Q(\theta, g) = -\log L + n \sum_k p_\lambda(\theta_k)}{Q(theta, g) = -log L + n sum_k p_lambda(theta_k)}
#' for every value of `lambda`, with each \eqn{\theta_k}{theta_k} kept in
#' `[theta_lower, theta_upper]`.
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
#' **Optimisation.** `stats::optim(method = "L-BFGS-B")` with the analytic
#' gradient minimises Q along the grid by path following. Every row of
#' `initialvals` is a cold start at the first `lambda` only (large data sets
#' fit it on nested space-filling subsets first); the distinct solutions are
#' then followed along the grid, each warm-started from its solution at the
#' previous value, and the best end point is kept for each `lambda`. When a
#' correlation matrix is numerically singular, a small jitter is added to its
#' diagonal; the amount used at the reported solution is returned in
#' `jitter`.
#'
#' **Warm starts.** With `warm`, no cold search is made and `initialvals` is
#' unused: the fit at the first value starts from `warm[1, ]`, and each later
#' value from the solution at the previous one, as along any path; `warm[j, ]`
#' is run as well whenever its Q is below the solution so found, and the
#' better is kept. The inputs at 0 in a warm start are free to leave 0 (and
#' are zeroed again only by the fit's own exact-zero test), so that a
#' cross-validation fold started from the path of all the data decides its
#' inputs on its own data; along the fold's own path its zeros are held.
#'
#' **Parallel fitting.** The cold starts are independent tasks of the
#' future framework under the caller's [future::plan()]; the path along the
#' grid then runs in the calling process. With a sequential plan and
#' `ncores > 1`, `multi()` starts local workers for this call only, as
#' [pgp()] does; code calling it repeatedly sets a plan once instead and
#' passes `ncores = 1`. Small fits keep their starts in the calling process.
#' Every step is deterministic, so the results do not depend on the plan or on
#' `ncores`.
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
#'   `sqrt(.Machine$double.eps)` and 1), and `control`, the tuning of
#'   [pgp_control()] (default `pgp_control()`, read once per call).
#' @param penalty `TRUE` to fit the penalised model for every value of
#'   `args$lambda`; `FALSE` for plain maximum likelihood (one fit, `lambda`
#'   ignored).
#' @param warm `NULL` (the default) for cold starts from `initialvals`, or a
#'   numeric matrix of warm starts (see Warm starts) with one row per penalty
#'   value (one row when `penalty = FALSE`) and the optimiser's layout: `d`
#'   columns of \eqn{\theta}{theta}, then, when `g` is `TRUE`, a column of
#'   \eqn{\log g}{log g}. The `theta` and `log(g)` of a previous fit's path,
#'   `cbind(fit$theta, log(fit$g))`, is such a matrix.
#' @param kernel The correlation family: `"gaussian"` (the default, the
#'   correlation above) or `"matern5_2"`, the product over the inputs of
#'   \eqn{(1 + \sqrt{5} r_k + 5 r_k^2 / 3) \exp(-\sqrt{5} r_k)}{(1 + sqrt(5) r_k + 5 r_k^2 / 3) exp(-sqrt(5) r_k)}
#'   with \eqn{r_k = \sqrt{\theta_k} |x_{ik} - x_{jk}|}{r_k = sqrt(theta_k) |x[i, k] - x[j, k]|},
#'   whose sample paths are twice differentiable instead of infinitely smooth.
#'   In both families \eqn{\theta_k = 0}{theta_k = 0} makes input k inert, and
#'   near the diagonal both fall off as \eqn{1 - c \theta_k (x_{ik} - x_{jk})^2}{1 - c theta_k (x[i, k] - x[j, k])^2}
#'   (c = 1 and 5/6), so `theta` means much the same in both. [cv()] always
#'   fits the Gaussian family.
#' @return A list with one element (or row) per penalty value:
#'   * `theta`: L x d matrix of fitted correlation parameters;
#'   * `s2`, `mu`, `g`: process variance, mean and nugget;
#'   * `loglik`: the (unpenalised) log-likelihood at the solution;
#'   * `objective`: the minimised penalised negative log-likelihood Q;
#'   * `convergence`: the `optim()` code of the best start (0 is success, 1 the
#'     iteration limit, 51 and 52 warnings and errors of the line search);
#'   * `jitter`: diagonal jitter needed at the solution (0 almost always);
#'   * `evaluations`: likelihood evaluations spent at that value, over all
#'     paths (the cold starts, their subsets included, count at the first
#'     value);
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
#' # a cross-validation fold, started from the path of all the data
#' fold <- modifyList(args, list(y = y[-(1:4)], x = x[-(1:4), ]))
#' multi(fold, warm = fit$theta)$evaluations
#' @export
multi <- function(args, penalty = TRUE, warm = NULL, kernel = "gaussian") {
  call <- user_call(sys.call())
  # An argument list may carry its kernel, as pgp()'s do; the compiled cv()
  # never sets it.
  if (is.list(args) && !is.null(args$kernel)) {
    if (missing(kernel)) kernel <- args$kernel
    args$kernel <- NULL
  }
  a <- check_multi_args(args, penalty, kernel, call)
  warm <- check_warm(warm, a, if (penalty) length(a$lambda) else 1L, call)
  if (is.null(warm) && nrow(a$initialvals) > 1L) {
    local_fit_workers(min(a$ncores, nrow(a$initialvals)), length(a$y), a$control)
  }
  fit <- multi_fit(a, penalty, warm, call)
  fit$ends <- NULL
  fit
}

multi_arg_names <- c("y", "x", "d", "mu", "g", "fixed_g", "profile", "scad",
                     "initialvals", "lambda", "theta_upper", "theta_lower",
                     "ncores")

# Validates the argument list of multi() and returns the core's argument list
# (new_fit_args()). Messages name the elements as the user wrote them: args$y.
check_multi_args <- function(args, penalty, kernel, call) {
  check_flag(penalty, call = call)
  if (!is.list(args) || is.data.frame(args)) {
    abort_input(paste0("`args` must be a list", not_value(args)), call)
  }
  nm <- names(args)
  if (is.null(nm) || any(nm == "")) abort_input("Every element of `args` must be named.", call)
  missing_nm <- setdiff(multi_arg_names, nm)
  if (length(missing_nm)) {
    abort_input(paste0("`args` lacks element(s) ", paste(missing_nm, collapse = ", "), "."),
                call)
  }
  unknown <- setdiff(nm, c(multi_arg_names, "g_lower", "g_upper", "control"))
  if (length(unknown)) {
    abort_input(paste0("`args` has unknown element(s) ", paste(unknown, collapse = ", "),
                       "."), call)
  }
  el <- function(name) paste0("args$", name)
  if (is.numeric(args$y) && length(args$y) == 0L) {
    abort_input("`args$y` must hold at least one response, not none.", call)
  }
  y <- check_response(args$y, length(args$y), el("y"), call, constant = TRUE)
  n <- length(y)
  x <- check_input_matrix(args$x, el("x"), call)
  if (nrow(x) != n) {
    abort_input(paste0("`args$x` must have one row per response (", n, "), not ",
                       nrow(x), "."), call)
  }
  d <- check_whole(args$d, 1, Inf, el("d"), call)
  if (d != ncol(x)) {
    abort_input(paste0("`args$d` must equal the number of columns of `args$x` (", ncol(x),
                       "), not ", d, "."), call)
  }
  for (flag in c("mu", "g", "profile", "scad")) check_flag(args[[flag]], el(flag), call)
  g_lower <- if (is.null(args$g_lower)) nugget_lower else args$g_lower
  g_upper <- if (is.null(args$g_upper)) nugget_upper else args$g_upper
  g_lower <- check_number(g_lower, 0, Inf, "left", el("g_lower"), call)
  g_upper <- check_number(g_upper, g_lower, Inf, arg = el("g_upper"), call = call)
  fixed_g <- args$fixed_g
  if (!args$g) fixed_g <- check_number(fixed_g, 0, Inf, arg = el("fixed_g"), call = call)
  lo <- check_number(args$theta_lower, 0, Inf, arg = el("theta_lower"), call = call)
  up <- check_number(args$theta_upper, lo, Inf, arg = el("theta_upper"), call = call)
  iv <- check_initialvals(args$initialvals, d, args$g, el("initialvals"), call,
                          nugget_optional = TRUE)
  lambda <- args$lambda
  if (penalty) check_penalty_grid(lambda, "args$lambda", call)
  ncores <- check_whole(args$ncores, 1, Inf, el("ncores"), call)
  kernel <- check_choice(kernel, kernel_choices, call = call)
  warn_degenerate(y, lo, up, call)
  new_fit_args(y, x, mu = args$mu, g = args$g, fixed_g = fixed_g, profile = args$profile,
               scad = args$scad, initialvals = iv, lambda = lambda, theta_lower = lo,
               theta_upper = up, kernel = kernel, ncores = ncores, g_lower = g_lower,
               g_upper = g_upper,
               control = if (is.null(args$control)) pgp_control() else
                 check_control(args$control, call, el("control")))
}

# Data or bounds that leave nothing to estimate still give a fit, but say so.
warn_degenerate <- function(y, lo, up, call) {
  if (length(y) < 2L) {
    tavrin_warn("One observation cannot inform the correlation parameters; theta stays at its start.",
                call = call)
  } else if (all(y == y[1L])) {
    tavrin_warn("`args$y` is constant: the correlation parameters are not identified.",
                call = call)
  }
  if (lo == up) {
    tavrin_warn(paste0("`args$theta_lower` equals `args$theta_upper`: every theta is fixed at ",
                       format(lo), "."), call = call)
  }
}

# Warm starts of multi(): one row per penalty value, d theta columns and, when
# the nugget is estimated, a log-nugget column.
check_warm <- function(warm, a, L, call) {
  if (is.null(warm)) return(NULL)
  if (is.data.frame(warm)) warm <- as.matrix(warm)
  if (is.numeric(warm) && is.null(dim(warm)) && L == 1L) warm <- matrix(warm, nrow = 1L)
  cols <- a$d + a$g
  if (!is.numeric(warm) || !is.matrix(warm) || nrow(warm) != L || ncol(warm) != cols ||
      !all(is.finite(warm))) {
    abort_input(paste0("`warm` must be a matrix of finite numbers with one row per penalty ",
                       "value (", L, ") and ", cols, " columns (theta",
                       if (a$g) ", then the log-nugget", ")",
                       if (is.matrix(warm)) paste0(", not ", nrow(warm), " x ", ncol(warm)),
                       "."), call)
  }
  storage.mode(warm) <- "double"
  warm
}
