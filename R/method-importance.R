#' How much each input matters: Sobol indices of the emulator
#'
#' @description
#' Main-effect (first-order) and total Sobol indices of the predictive mean
#' m(x) of a [pgp()] fit, one pair per input, with the inputs independent and
#' uniform over their training ranges (uniform on `[0, 1]^d` on the rescaled
#' inputs that `theta` refers to). The main-effect index of an input is the
#' share of the variance of m(x) explained by that input alone,
#' Var(E\[m | x_k\]) / Var(m); the total index adds every interaction it takes
#' part in, E\[Var(m | x_-k)\] / Var(m). Both lie in `[0, 1]`; main effects
#' summing to nearly 1 mean an almost additive response, and an input whose
#' total index is small can be fixed at any value of its range with little
#' change. An inert input (`theta = 0`) gets exactly 0.
#'
#' The indices are computed exactly, not sampled: with the product
#' correlation, m(x) is a constant plus a weighted sum of products of
#' one-dimensional correlation functions, and every integral the indices need
#' factors into one-dimensional integrals over `[0, 1]` with closed forms (the
#' error function for the Gaussian family, incomplete gamma and beta functions
#' for Matern 5/2). The cost is of order n^2 d operations, in memory for a
#' few million numbers whatever n.
#'
#' They describe the emulator's mean, not the simulator: where the emulator
#' is poor, so are they. They ignore the emulator's uncertainty (no spread
#' over [simulate.pgp()] draws is given), and the ranges of the training runs
#' define the input distribution (runs added by [add_runs()] outside those
#' ranges still count in the mean, but the ranges are not widened).
#'
#' @details
#' **Accuracy.** The variance of m(x) is summed over pairs of runs. When the
#' correlation matrix is nearly singular and the fit nearly interpolates data
#' it cannot explain smoothly (a tiny nugget, or inputs set inert that the
#' response depends on), the terms are large and cancel, and rounding errors
#' grow with them; `importance()` warns when they may exceed 1% of the
#' variance. Otherwise they agree with a fine quadrature of [predict.pgp()] to
#' far more digits than are printed.
#'
#' **Large fits.** The closed form costs O(n^3) operations for the weights and
#' O(n^2 d) for the integrals; for a fit of more than 2000 runs the indices are
#' those of the exact emulator of 2000 space-filling runs of the fit, with
#' its fitted parameters.
#'
#' @param object A `"pgp"` object from [pgp()].
#' @param s,criterion The grid position of the model, as for [predict.pgp()]:
#'   by default the fit's own choice.
#' @param ... Must be empty.
#' @return A data frame of class `"pgp_importance"`, one row per input in
#'   the fit's order, with columns `input`, `theta` (on the rescaled inputs),
#'   `main` and `total`, and attributes `mean` and `variance` (of m(x) over
#'   the inputs, on the scale of the response), `lambda` (the penalty of the
#'   grid position) and `kernel`. When m(x) is constant (every input inert)
#'   all indices are 0.
#' @seealso [pgp()], [plot.pgp()] (`type = "importance"`), [coef.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(90), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2] + x[, 1] * x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.01), nfolds = 3)
#' importance(fit)
#' @export
importance <- function(object, ...) UseMethod("importance")

#' @rdname importance
#' @export
importance.default <- function(object, ...) {
  abort_input(paste0("`object` must be a fit from pgp(), not ", describe_value(object), "."),
              call("importance"))
}

#' @rdname importance
#' @export
importance.pgp <- function(object, s = "chosen", criterion = object$criterion, ...) {
  check_pgp_object(object, call("importance"))
  user <- call("importance")
  check_dots_empty(..., call = user)
  importance_at(object, pgp_at(object, s, criterion, call = user), user)
}

importance_runs <- function(x) {
  if (nrow(x) <= importance_max_runs) return(seq_len(nrow(x)))
  sort(spread_order(x, importance_max_runs))
}

# importance() at the grid position `at` of pgp_at().
importance_at <- function(object, at, call) {
  if (!is.null(object$settings$field)) return(field_importance(object, at, call))
  sc <- object$scaling
  theta <- unname(at$theta)
  runs <- importance_runs(object$x)
  ys <- standardise_response(object$y, sc)
  parts <- sobol_parts(ys[runs], object$x[runs, , drop = FALSE], theta, at$mu, at$g,
                       object$settings$kernel, call)
  check_rounding(parts, call)
  # Rounding can leave a main effect a hair below 0; a constant mean has none.
  per_variance <- if (parts$variance > 0) 1 / parts$variance else 0
  out <- data.frame(input = names(at$theta), theta = theta,
                    main = pmax(parts$main, 0) * per_variance,
                    total = pmax(parts$total, 0) * per_variance)
  structure(out, class = c("pgp_importance", "data.frame"),
            mean = sc$y_center + sc$y_scale * parts$mean,
            variance = sc$y_scale^2 * parts$variance, lambda = at$lambda,
            kernel = object$settings$kernel)
}

#' @rdname importance
#' @param x A `"pgp_importance"` object.
#' @param digits Digits to print.
#' @export
print.pgp_importance <- function(x, digits = 3L, ...) {
  check_dots_empty(..., call = call("print"))
  # A selection of columns is printed as the data frame it is.
  if (!all(c("input", "theta", "main", "total") %in% names(x))) return(NextMethod())
  kernel <- kernel_names[[attr(x, "kernel")]]
  cat("Sobol indices of the predictive mean (", kernel, " correlation, lambda = ",
      format(attr(x, "lambda"), digits = digits), "),\n",
      "the inputs independent and uniform over their training ranges:\n\n", sep = "")
  table <- data.frame(theta = signif(x$theta, digits), main = round(x$main, digits),
                      total = round(x$total, digits), row.names = x$input)
  print(table)
  per_output <- attr(x, "per_output")
  if (!is.null(per_output)) {
    cat("\nIndices of the whole field of ", nrow(per_output$total), " outputs, each output ",
        "weighted by its variance\n(per output: attr(, \"per_output\")). The main effects ",
        "sum to ", format(round(sum(x$main), digits), nsmall = digits), ".\n", sep = "")
    return(invisible(x))
  }
  cat("\nOver the inputs the predictive mean has mean ",
      format(attr(x, "mean"), digits = digits), " and variance ",
      format(attr(x, "variance"), digits = digits), ".\nThe main effects sum to ",
      format(round(sum(x$main), digits), nsmall = digits),
      " (1 when the inputs do not interact).\n", sep = "")
  invisible(x)
}

# A warning when rounding errors may spoil the indices. The variance is summed
# from terms whose absolute values add up to `magnitude`; with a nearly
# singular correlation matrix these are large and cancel, and each carries a
# relative error of a few units of double precision (the estimate below is
# deliberately pessimistic against the error seen against quadrature).
check_rounding <- function(parts, call) {
  error <- .Machine$double.eps * parts$magnitude / parts$variance
  if (parts$magnitude == 0 || error < 0.01) return(invisible())
  share <- if (is.finite(error) && error < 1) paste0("about ", signif(100 * error, 2), "%")
           else "more than all"
  tavrin_warn(paste0(
    "The Sobol indices are unreliable: the correlation matrix is nearly singular, and ",
    "rounding errors may reach ", share, " of the variance of the predictive mean. A fit ",
    "with a larger nugget (`fixed_g`) avoids this."), call = call)
}

# The pieces of the Sobol decomposition of the kriging mean at the rows of
# [0, 1]^d, on the standardised scale: its mean, variance, and per input the
# variance of its main effect, Var(E[m | x_k]), and its total effect,
# E[Var(m | x_-k)].
#
# With w = R^-1 (y - mu) and u_i = w_i prod_k I_k(i), where I_k(i) is the
# integral of the correlation with run i over input k and J_k(i, j) that of the
# product of two, let D_k = log(J_k(i, j) / (I_k(i) I_k(j))). Then
#   variance = u' expm1(sum_k D_k) u,   main_k = u' expm1(D_k) u,
#   total_k  = u' (expm1(D_k) * exp(sum_{l != k} D_l)) u,
# entrywise in i, j. expm1 keeps the relative accuracy of covariances that are
# small against the means (small theta), and an inert input has D_k = 0 and
# drops out exactly. Rows are taken in blocks so that the matrices of a block
# hold at most about `cells` entries in all, whatever n and d.
sobol_parts <- function(y, x, theta, mu, g, kernel = "gaussian", call = NULL,
                        cells = 2^22) {
  d <- ncol(x)
  C <- chol_jitter(correlation_matrix(x, x, theta, kernel, g), call = call)
  w <- backsolve(C, backsolve(C, y - mu, transpose = TRUE))
  active <- which(theta > 0)
  ints <- kernel_integrals(kernel)
  log_single <- vapply(active, function(k) ints$log_single(x[, k], theta[k]),
                       numeric(nrow(x)))
  dim(log_single) <- c(nrow(x), length(active))
  u <- w * exp(rowSums(log_single))
  main <- total <- numeric(d)
  variance <- magnitude <- 0
  if (length(active) == 0L) {
    return(list(mean = mu + sum(u), variance = 0, main = main, total = total, magnitude = 0))
  }
  # A run whose correlation has no mass on [0, 1] (u underflows) adds nothing.
  keep <- u != 0
  xa <- x[keep, active, drop = FALSE]
  log_single <- log_single[keep, , drop = FALSE]
  uk <- u[keep]
  n <- length(uk)
  per_block <- max(1L, floor(cells / (n * (length(active) + 3))))
  for (rows in split(seq_len(n), (seq_len(n) - 1L) %/% per_block)) {
    # The matrices are symmetric: a block of rows meets only the columns from
    # its first row on, those beyond the block counted twice.
    cols <- rows[1L]:n
    weight <- uk[cols] * ifelse(cols > rows[length(rows)], 2, 1)
    D <- lapply(seq_along(active), function(j) {
      ints$log_pair(xa[rows, j], xa[cols, j], theta[active[j]]) - log_single[rows, j] -
        rep(log_single[cols, j], each = length(rows))
    })
    Dsum <- Reduce(`+`, D)
    quad <- function(M) sum(uk[rows] * (M %*% weight))
    variance <- variance + quad(expm1(Dsum))
    magnitude <- magnitude + sum(abs(uk[rows]) * (exp(Dsum) %*% abs(weight)))
    for (j in seq_along(active)) {
      E <- expm1(D[[j]])
      main[active[j]] <- main[active[j]] + quad(E)
      total[active[j]] <- total[active[j]] + quad(E * exp(Dsum - D[[j]]))
    }
  }
  list(mean = mu + sum(u), variance = max(variance, 0), main = main, total = total,
       magnitude = magnitude)
}

# The one-dimensional integrals over [0, 1] of a correlation family, on the
# log scale: log_single(a, theta) = log int k(x - a) dx, elementwise, and
# log_pair(a, b, theta) = log int k(x - a_i) k(x - b_j) dx, a length(a) x
# length(b) matrix.
kernel_integrals <- function(kernel) {
  switch(kernel,
         gaussian = list(log_single = gauss_log_single, log_pair = gauss_log_pair),
         matern5_2 = list(log_single = matern_log_single, log_pair = matern_log_pair))
}

# int_0^1 exp(-theta (x - a)^2) dx = sqrt(pi) / (2 r) (erf(r (1 - a)) + erf(r a)),
# r = sqrt(theta).
gauss_log_single <- function(a, theta) {
  r <- sqrt(theta)
  log(sqrt(pi) / (2 * r)) + log(erf_between(-r * a, r * (1 - a)))
}

# exp(-theta (x - a)^2 - theta (x - b)^2) = exp(-theta (a - b)^2 / 2)
# exp(-2 theta (x - (a + b) / 2)^2).
gauss_log_pair <- function(a, b, theta) {
  -theta * outer(a, b, "-")^2 / 2 + gauss_log_single(outer(a, b, "+") / 2, 2 * theta)
}

# erf(hi) - erf(lo) for lo <= hi, elementwise, with relative accuracy: as a
# sum of two positive terms across 0, and from the upper tails beyond 0.5.
erf_between <- function(lo, hi) {
  flip <- hi <= 0
  l <- ifelse(flip, -hi, lo)
  h <- ifelse(flip, -lo, hi)
  out <- l
  across <- l <= 0
  out[across] <- erf_positive(-l[across]) + erf_positive(h[across])
  tail <- !across & l >= 0.5
  out[tail] <- 2 * (stats::pnorm(-sqrt(2) * l[tail]) - stats::pnorm(-sqrt(2) * h[tail]))
  near <- !across & !tail
  out[near] <- erf_positive(h[near]) - erf_positive(l[near])
  out
}

# erf(z) for z >= 0: from pnorm() where it is at least 0.52, and below that from
# the series (2 / sqrt(pi)) exp(-z^2) sum_n (2 z^2)^n z / (1 3 ... (2n + 1)),
# whose positive terms keep the relative accuracy that 2 pnorm() - 1 loses;
# 12 terms reach double precision for z < 0.5.
erf_positive <- function(z) {
  out <- 1 - 2 * stats::pnorm(-sqrt(2) * z)
  small <- z < 0.5
  if (any(small)) {
    s <- z[small]
    term <- sum <- s
    for (n in 1:12) {
      term <- term * 2 * s * s / (2 * n + 1)
      sum <- sum + term
    }
    out[small] <- 2 / sqrt(pi) * exp(-s * s) * sum
  }
  out
}

# Matern 5/2 is p(s) exp(-s) with p(s) = 1 + s + s^2 / 3 and s = c |x - a|,
# c = sqrt(5 theta). int_0^S p(s) exp(-s) ds = P(S, 1) + P(S, 2) + 2/3 P(S, 3),
# P the regularised lower incomplete gamma function.
matern_log_single <- function(a, theta) {
  cc <- sqrt(5 * theta)
  lo <- -cc * a
  hi <- cc * (1 - a)
  flip <- hi <= 0
  l <- ifelse(flip, -hi, lo)
  h <- ifelse(flip, -lo, hi)
  across <- l <= 0
  pl <- gamma_pq(abs(l), 3L)
  ph <- gamma_pq(h, 3L)
  weights <- c(1, 1, 2 / 3)
  total <- 0
  for (k in 1:3) {
    part <- gamma_between(pl, ph, k)
    part[across] <- pl$P[[k]][across] + ph$P[[k]][across]
    total <- total + weights[k] * part
  }
  log(total) - log(cc)
}

# For a <= b (taken pairwise) and Delta = c (b - a), the product of the two
# correlations is exp(-Delta) times
#   p(s) p(s + Delta) exp(-2 s), s = c (a - x), left of a;
#   p(s) p(Delta - s),           s = c (x - a), between a and b;
#   p(s) p(s + Delta) exp(-2 s), s = c (x - b), right of b;
# each integrated over its part of [0, 1]: incomplete gamma functions for the
# outer parts, an incomplete beta function (the full beta function when both
# runs lie in [0, 1]) for the middle one. Every term is positive.
matern_log_pair <- function(a, b, theta) {
  cc <- sqrt(5 * theta)
  lo <- outer(a, b, pmin)
  hi <- outer(a, b, pmax)
  delta <- cc * (hi - lo)
  # p(s) p(s + Delta) = sum_j gamma_j s^j.
  beta0 <- 1 + delta + delta^2 / 3
  beta1 <- 1 + 2 * delta / 3
  gam <- list(beta0, beta0 + beta1, beta0 / 3 + beta1 + 1 / 3, beta1 / 3 + 1 / 3, 1 / 9)
  # int_{s0}^{s1} s^j exp(-2 s) ds = j! / 2^(j + 1) (P(2 s1, j + 1) - P(2 s0, j + 1)).
  outer_part <- function(s0, s1) {
    p0 <- gamma_pq(2 * s0, 5L)
    p1 <- gamma_pq(2 * s1, 5L)
    out <- 0
    for (j in 0:4) {
      out <- out + gam[[j + 1L]] * factorial(j) / 2^(j + 1) * gamma_between(p0, p1, j + 1L)
    }
    out
  }
  left <- outer_part(cc * pmax(lo - 1, 0), cc * pmax(lo, 0))
  right <- outer_part(cc * pmax(-hi, 0), cc * pmax(1 - hi, 0))
  # The middle, as fractions z0 <= z1 of [a, b] (empty when a = b or outside [0, 1]).
  span <- hi - lo
  z0 <- pmin(pmax(-lo, 0) / span, 1)
  z1 <- pmax((pmin(hi, 1) - lo) / span, 0)
  z0[span == 0] <- z1[span == 0] <- 0
  partial <- z0 > 0 | z1 < 1
  alpha <- c(1, 1, 1 / 3)
  middle <- 0
  for (i in 0:2) for (j in 0:2) {
    frac <- z1 - z0
    frac[partial] <- stats::pbeta(z1[partial], i + 1, j + 1) -
      stats::pbeta(z0[partial], i + 1, j + 1)
    middle <- middle + alpha[i + 1] * alpha[j + 1] * delta^(i + j + 1) * beta(i + 1, j + 1) *
      frac
  }
  -delta - log(cc) + log(left + middle + right)
}

# Regularised lower and upper incomplete gamma functions P(x, k) and Q(x, k)
# for shapes k = 1..K, each with relative accuracy, from the positive terms
# t_k = exp(-x) x^k / k!: Q summed upwards from exp(-x), P downwards from
# P(x, K), which is 1 - Q(x, K) where that is at least P(2, K), and below
# t_K sum_n x^n K! / (K + n)! (20 terms reach double precision for x < 2 and
# K <= 5).
gamma_pq <- function(x, K) {
  terms <- vector("list", K)
  terms[[1L]] <- exp(-x)
  for (k in seq_len(K - 1L)) terms[[k + 1L]] <- terms[[k]] * x / k
  Q <- Reduce(`+`, terms, accumulate = TRUE)
  P <- vector("list", K)
  P[[K]] <- 1 - Q[[K]]
  small <- x < 2
  if (any(small)) {
    xs <- x[small]
    term <- sum <- terms[[K]][small] * xs / K
    for (n in 1:20) {
      term <- term * xs / (K + n)
      sum <- sum + term
    }
    P[[K]][small] <- sum
  }
  for (k in rev(seq_len(K - 1L))) P[[k]] <- P[[k + 1L]] + terms[[k + 1L]]
  list(P = P, Q = Q)
}

# P(x1, k) - P(x0, k) for x0 <= x1 from the two gamma_pq() results, taken as
# Q(x0, k) - Q(x1, k) where P(x0, k) is past 1/2, so that the difference of
# the smaller tails is formed.
gamma_between <- function(g0, g1, k) {
  out <- g1$P[[k]] - g0$P[[k]]
  upper <- g0$P[[k]] > 0.5
  out[upper] <- (g0$Q[[k]] - g1$Q[[k]])[upper]
  out
}
