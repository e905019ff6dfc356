# Small fixtures for the model tests: input 3 is inert, inputs 1 and 2 are active.
model_data <- function(n = 12, d = 3, seed = 1) {
  x <- withr::with_seed(seed, matrix(stats::runif(n * d), n, d))
  list(x = x, y = sin(5 * x[, 1]) + 0.5 * x[, 2])
}

model_args <- function(dat = model_data(), ...) {
  d <- ncol(dat$x)
  args <- list(y = dat$y, x = dat$x, d = d, mu = TRUE, g = FALSE, fixed_g = 1e-6,
               profile = TRUE, scad = TRUE, initialvals = matrix(0.5, 1, d),
               lambda = c(0, 0.1), theta_upper = 100, theta_lower = 0, ncores = 1L)
  utils::modifyList(args, list(...))
}

# Negative log-likelihood by dense linear algebra, independent of the package's code.
dense_nll <- function(y, x, theta, g, mu_est = TRUE, s2 = NULL) {
  n <- length(y)
  K <- exp(-as.matrix(stats::dist(sweep(x, 2, sqrt(theta), "*")))^2)
  R <- K + diag(g, n)
  mu <- if (mu_est) sum(solve(R, y)) / sum(solve(R, rep(1, n))) else 0
  e <- y - mu
  q <- drop(crossprod(e, solve(R, e)))
  if (is.null(s2)) s2 <- q / n
  0.5 * (n * log(2 * pi) + n * log(s2) +
           as.numeric(determinant(R, logarithm = TRUE)$modulus) + q / s2)
}

# Central finite differences of f at p.
fd_gradient <- function(f, p, h = 1e-6) {
  vapply(seq_along(p), function(i) {
    e <- replace(numeric(length(p)), i, h)
    (f(p + e) - f(p - e)) / (2 * h)
  }, numeric(1))
}

# The fitting core's argument list for model_args(...), as multi() builds it.
core_args <- function(...) {
  Tavrin:::check_multi_args(model_args(...), penalty = TRUE, kernel = "gaussian", call = NULL)
}
