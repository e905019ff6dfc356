# Fixtures shared by the test files, and the test level.

# The slowest blocks (worker processes, repeated calls measuring memory growth, C++
# compiled in a test) run only when TAVRIN_TEST_LEVEL is "full". tools/run-tests.R
# and tools/sanitize.sh set it, so CI runs every block; a quick loop leaves it unset.
skip_unless_full_tests <- function() {
  skip_if_not(identical(Sys.getenv("TAVRIN_TEST_LEVEL"), "full"),
              "slow block: set TAVRIN_TEST_LEVEL=full")
}

# Test functions of the rows of a design in [0, 1]^d: input 1 enters strongly, input 2
# weakly and any further input not at all, so a fit should give the others theta 0.
test_functions <- list(
  sine = function(x) sin(5 * x[, 1]) + 0.5 * x[, 2],
  square = function(x) sin(5 * x[, 1]) + x[, 2]^2,
  slow_square = function(x) sin(4 * x[, 1]) + x[, 2]^2,
  interaction = function(x) sin(5 * x[, 1]) + 0.7 * x[, 2] + 2 * x[, 1] * x[, 2],
  # far from 0 and on a large scale, to exercise the standardisation of y
  offset = function(x) 100 + 40 * sin(6 * x[, 1]) + 20 * x[, 2]
)

# The data generator: n runs uniform on [0, 1]^d, the test function f (a name in
# test_functions or a function of the design) at them and, with noise > 0, that many
# standard normal draws, taken after the design. seed = NULL draws from the session's
# stream, for a fixture that goes on drawing from it.
model_data <- function(n = 12, d = 3, seed = 1, f = "sine", noise = 0, names = NULL) {
  if (is.character(f)) f <- test_functions[[f]]
  draw <- function() {
    x <- matrix(stats::runif(n * d), n, d, dimnames = if (!is.null(names)) list(NULL, names))
    y <- f(x)
    if (noise > 0) y <- y + noise * stats::rnorm(n)
    list(x = x, y = y)
  }
  if (is.null(seed)) draw() else withr::with_seed(seed, draw())
}

# The Gaussian correlation of the rows of x, in plain R.
dense_gaussian <- function(x, theta) {
  exp(-as.matrix(stats::dist(sweep(x, 2, sqrt(theta), "*")))^2)
}

# Negative log-likelihood of y under N(mu 1, s2 (R + g I)) by dense linear algebra,
# independent of the package's code: R = corr(x, theta); mu = TRUE takes the generalised
# least-squares mean, FALSE 0, a number itself; s2 = NULL takes the profiled variance.
dense_nll <- function(y, x, theta, g, mu = TRUE, s2 = NULL, corr = dense_gaussian) {
  n <- length(y)
  R <- corr(x, theta) + diag(g, n)
  if (isTRUE(mu)) {
    mu <- sum(solve(R, y)) / sum(solve(R, rep(1, n)))
  } else if (isFALSE(mu)) {
    mu <- 0
  }
  e <- y - mu
  q <- drop(crossprod(e, solve(R, e)))
  if (is.null(s2)) s2 <- q / n
  0.5 * (n * log(2 * pi) + n * log(s2) +
           as.numeric(determinant(R, logarithm = TRUE)$modulus) + q / s2)
}
