# The "pgp" object: cross-validation results, the all-data path and the fit at
# the chosen position on the original scale of y.
new_pgp <- function(s, curves, path, grid, scaling, xs, foldid, call) {
  lambda <- grid$lambda
  index_opt <- curves$index[s$rule, s$criterion]
  n <- nrow(xs)
  theta <- path$theta[index_opt, ]
  structure(list(
    lambda = lambda, cvm = curves$cvm, cvsd = curves$cvsd, cv_values = curves$values,
    index = curves$index,
    lambda_min = stats::setNames(lambda[curves$index["min", ]], criteria),
    lambda_1se = stats::setNames(lambda[curves$index["1se", ]], criteria),
    foldid = foldid, nfolds = max(foldid), nrepeats = ncol(foldid),
    criterion = s$criterion, rule = s$rule, index_opt = index_opt,
    lambda_opt = lambda[index_opt], path = path, theta = theta,
    mu = scaling$y_center + scaling$y_scale * path$mu[index_opt],
    s2 = scaling$y_scale^2 * path$s2[index_opt], g = path$g[index_opt],
    loglik = path$loglik[index_opt] - n * log(scaling$y_scale),
    convergence = path$convergence[index_opt], lambda_max = grid$lambda_max,
    x = xs, y = s$y, scaling = scaling,
    settings = list(penalty = s$penalty, mu = s$mu, nugget = s$nugget,
                    fixed_g = s$fixed_g, profile = s$profile,
                    theta_bounds = s$theta_bounds, default_names = s$default_names,
                    cv_engine = s$cv_engine,
                    standardised = list(mu = path$mu[index_opt], s2 = path$s2[index_opt])),
    call = call, terms = NULL
  ), class = "pgp")
}
