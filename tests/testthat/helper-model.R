# The fitting core's arguments for the fixtures' data (helper-fixtures.R).
model_args <- function(dat = model_data(), ...) {
  d <- ncol(dat$x)
  args <- list(y = dat$y, x = dat$x, d = d, mu = TRUE, g = FALSE, fixed_g = 1e-6,
               profile = TRUE, scad = TRUE, initialvals = matrix(0.5, 1, d),
               lambda = c(0, 0.1), theta_upper = 100, theta_lower = 0, ncores = 1L)
  utils::modifyList(args, list(...))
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
