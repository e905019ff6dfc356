# The automatic penalty grid: 0, then nlambda - 1 values evenly spaced on the
# log scale from lambda_min_ratio * lambda_max to lambda_max. The unpenalised
# maximum-likelihood fit fixes lambda_max and starts the fits along the grid:
# the folds from its solution, the path from its distinct end points (`solved`,
# when it reached them from cold starts), which the path only polishes at the
# first value, 0, instead of repeating the cold starts that found them; else
# from the cold starts and its solution. So it is returned too (`ml`).
automatic_grid <- function(args, nlambda, lambda_min_ratio, ml = NULL) {
  if (is.null(ml)) ml <- multi_fit(args, penalty = FALSE)
  lambda_max <- grid_top(ml, args$y, args$mu, args$scad, args$field)
  lambda <- c(0, exp(seq(log(lambda_min_ratio * lambda_max), log(lambda_max),
                         length.out = nlambda - 1L)))
  starts <- rbind(args$initialvals, c(ml$theta[1, ], if (args$g) ml$g[1]),
                  deparse.level = 0)
  list(lambda = lambda, lambda_max = lambda_max, initialvals = starts, solved = ml$ends,
       ml = ml)
}

# Top of the automatic grid: the penalty at which n * sum(p_lambda(theta_ml))
# equals the log-likelihood gained by the maximum-likelihood fit over the model
# with every theta at 0.
grid_top <- function(ml, ys, mu, scad, field = NULL) {
  n <- NROW(ys)
  theta <- ml$theta[1, ]
  g <- max(ml$g[1], nugget_lower)
  null <- if (is.null(field)) null_loglik(ys, g, mu) else null_loglik_field(ys, g, mu, field)
  gain <- ml$loglik[1] - null
  if (!is.finite(gain) || gain <= 0 || sum(theta) <= 0) return(1)
  excess <- function(lam) n * penalty_value(theta, lam, scad) - gain
  # The penalty of fixed theta grows without bound in lambda, so a root exists.
  upper <- 1
  while (excess(upper) < 0) upper <- upper * 10
  stats::uniroot(excess, c(0, upper), tol = 1e-8 * upper)$root
}

# Profile log-likelihood with every theta at 0: R = 1 1' + g I, whose inverse
# and determinant are known in closed form.
null_loglik <- function(y, g, mu) {
  n <- length(y)
  q <- if (mu) sum((y - mean(y))^2) / g else (sum(y^2) - sum(y)^2 / (n + g)) / g
  logdet <- (n - 1) * log(g) + log(n + g)
  -0.5 * (n * log(2 * pi) + n * log(q / n) + logdet + n)
}

# The unpenalised fit of a given nugget, from first_fit_initialvals() (see
# first_fit()).
unpenalised_fit <- function(args, user_starts) {
  args$initialvals <- first_fit_initialvals(args, user_starts)
  first_fit(args, escape = is.null(user_starts))
}

# The grid stage of pgp(): the user's grid, or the automatic grid from the
# model's unpenalised fit, with the starts of the path. Fields: lambda,
# lambda_max (NA for a user grid), initialvals (the path's cold starts), and
# for the automatic grid `solved` and `ml` (automatic_grid()).
penalty_grid <- function(request, model) {
  if (!is.null(request$user_lambda)) {
    return(list(lambda = request$user_lambda, lambda_max = NA_real_,
                initialvals = first_fit_initialvals(model$args, request$user_initialvals)))
  }
  automatic_grid(model$args, request$nlambda, request$lambda_min_ratio, model$ml)
}
