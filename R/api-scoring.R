#' Scoring rule and Mahalanobis distance of a Gaussian prediction
#'
#' For held-out responses `y` with predictive mean `mu` and covariance `sigma`,
#' computes the Mahalanobis distance
#' \eqn{md = (y - \mu)' \Sigma^{-1} (y - \mu)}{md = (y - mu)' sigma^-1 (y - mu)}
#' and the score \eqn{-\log\det\Sigma - md}{-log det(sigma) - md}, the proper
#' scoring rule for a multivariate Gaussian prediction (Gneiting and Raftery,
#' 2007); up to a constant it is twice the log predictive density. Larger
#' scores are better.
#'
#' `sigma` is factorised by Cholesky; if it is numerically singular, a small
#' jitter is added to its diagonal (from 1e-10 times its mean diagonal, growing
#' by factors of 10). No held-out points (length 0) give score 0 and md 0.
#'
#' @param y Numeric vector of m observed responses.
#' @param mu Numeric vector of m predicted means.
#' @param sigma The m x m predictive covariance matrix, symmetric up to
#'   rounding (a single number when m = 1).
#' @param md `TRUE` to return the Mahalanobis distance as well.
#' @return The score, a single number; with `md = TRUE` a list with elements
#'   `score` and `md`.
#' @references Gneiting, T. and Raftery, A. E. (2007). Strictly proper scoring
#'   rules, prediction, and estimation. *Journal of the American Statistical
#'   Association* 102, 359-378.
#' @seealso [dpe()], [kriging()]
#' @examples
#' sigma <- matrix(c(1, 0.5, 0.5, 1), 2)
#' score(c(0.2, -0.1), c(0, 0), sigma, md = TRUE)
#' @export
score <- function(y, mu, sigma, md = FALSE) {
  call <- user_call(sys.call())
  check_flag(md, call = call)
  e <- prediction_error(y, mu, call)
  sigma <- as_square(sigma, length(e), "sigma", call)
  gaussian_score(e, sigma, md, call)
}

# score() of prediction errors e with covariance sigma, trusted as they are.
gaussian_score <- function(e, sigma, md = FALSE, call = NULL) {
  if (length(e) == 0L) {
    s <- 0
    dist <- 0
  } else {
    C <- chol_jitter(sigma, call = call)
    dist <- sum(backsolve(C, e, transpose = TRUE)^2)
    s <- -2 * sum(log(diag(C))) - dist
  }
  if (md) list(score = s, md = dist) else s
}

#' Decorrelated prediction error
#'
#' The sum of squared decorrelated prediction errors
#' \eqn{\|G^{-1} (y - \mu)\|^2 = (y - \mu)' R^{-1} (y - \mu)}{|G^-1 (y - mu)|^2 = (y - mu)' R^-1 (y - mu)},
#' where \eqn{R = G G'}{R = G G'} is the pivoted Cholesky factorisation of the
#' predictive correlation matrix (Bastos and O'Hagan, 2009). R does not depend
#' on the process variance, so this measures the error after removing the
#' correlation between the held-out predictions without being swayed by the
#' fitted variance. Like a squared-error sum it is a sum over the held-out
#' points, not a mean; smaller is better.
#'
#' A numerically rank-deficient `R` gets a small diagonal jitter (from 1e-10
#' times its mean diagonal, growing by factors of 10). No held-out points give
#' 0.
#'
#' @param y Numeric vector of m observed responses.
#' @param mu Numeric vector of m predicted means.
#' @param R The m x m predictive correlation matrix, as returned by
#'   [kriging()]: symmetric up to rounding (a single number when m = 1).
#' @return A single number.
#' @references Bastos, L. S. and O'Hagan, A. (2009). Diagnostics for Gaussian
#'   process emulators. *Technometrics* 51, 425-438.
#' @seealso [score()], [kriging()]
#' @examples
#' R <- matrix(c(1, 0.9, 0.9, 1), 2)
#' dpe(c(1, 1), c(0, 0), R)
#' @export
dpe <- function(y, mu, R) {
  call <- user_call(sys.call())
  e <- prediction_error(y, mu, call)
  R <- as_square(R, length(e), "R", call)
  decorrelated_error(e, R, call)
}

# dpe() of prediction errors e with correlation matrix R, trusted as they are.
decorrelated_error <- function(e, R, call = NULL) {
  if (length(e) == 0L) return(0)
  C <- chol_jitter(R, pivot = TRUE, call = call)
  piv <- attr(C, "pivot")
  sum(backsolve(C, e[piv], transpose = TRUE)^2)
}

prediction_error <- function(y, mu, call) {
  y <- check_response(y, length(y), call = call, constant = TRUE)
  mu <- check_response(mu, length(y), "mu", call, constant = TRUE, per = "response in `y`")
  y - mu
}

as_square <- function(S, m, arg, call) {
  if (is.numeric(S) && is.null(dim(S)) && length(S) == 1L && m == 1L) S <- matrix(S, 1L, 1L)
  if (!is.matrix(S) || !is.numeric(S) || nrow(S) != m || ncol(S) != m) {
    abort_input(paste0("`", arg, "` must be a ", m, " x ", m, " numeric matrix",
                       not_value(S)), call)
  }
  if (!all(is.finite(S))) {
    abort_input(paste0("`", arg, "` must hold finite numbers only (no NA, NaN or Inf)."), call)
  }
  storage.mode(S) <- "double"
  check_symmetric(S, arg, call)
}

# Only one triangle enters the factorisation, so the other would be ignored. kriging()
# symmetrises its matrices exactly; one built by hand may carry rounding.
check_symmetric <- function(S, arg, call) {
  gap <- abs(S - t(S))
  if (length(S) > 1L && max(gap) > 100 * .Machine$double.eps * max(abs(S))) {
    at <- sort(which(gap == max(gap), arr.ind = TRUE)[1L, ])
    element <- function(i, j) paste0("`", arg, "[", i, ", ", j, "]`")
    abort_input(paste0("`", arg, "` must be a symmetric matrix, but ", element(at[1], at[2]),
                       " and ", element(at[2], at[1]), " differ by ",
                       format(max(gap), digits = 3), "."), call)
  }
  S
}
