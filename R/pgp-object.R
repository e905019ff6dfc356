# The "pgp" object, built here and nowhere else. Fields (see also ?pgp):
#   lambda, cvm, cvsd, cv_values, index   the grid and the cross-validation
#       curves on the original scale of y (cv_curves()), positions per criterion
#   lambda_min, lambda_1se                penalties at those positions
#   foldid, nfolds, nrepeats              the folds (one column per repeat)
#   criterion, rule, index_opt, lambda_opt   the choice made
#   path                  the all-data fit at every grid value, a "pgp_path" on
#                         the standardised scale of y (new_pgp_path())
#   theta, mu, s2, g, loglik, convergence   the chosen fit, mu, s2 and loglik on
#                         the original scale of y (chosen_fit())
#   lambda_max            top of the automatic grid (NA for a user grid)
#   calibration           factors of the predictive standard errors
#   cv_predictions        the cross-validation's held-out predictions on the
#                         original scale of y, list(fit, se) of arrays runs x
#                         grid values x repeats (NULL from the compiled engine)
#   x, y, scaling         rescaled inputs, responses, and the maps between scales
#   settings              the options the fit was made with, the kernel and the
#                         nugget used among them (with kernel = "auto", the
#                         unpenalised log-likelihood of each family in
#                         kernel_loglik)
#   added_runs            runs added by add_runs() since the cross-validation
#   total_importance      total Sobol index of each input at the chosen fit and
#   theta_support         the log-likelihood lost by setting its theta alone to
#                         0, which decide the inputs print() reports active
#                         (screening.R)
#   call, terms           the call (data replaced by their description) and,
#                         for a fit by formula, its terms
new_pgp <- function(s, fits, grid, scaling, xs, model, call, terms = NULL) {
  curves <- fits$curves
  lambda <- grid$lambda
  index_opt <- curves$index[s$rule, s$criterion]
  fit <- list(
    lambda = lambda, cvm = curves$cvm, cvsd = curves$cvsd, cv_values = curves$values,
    index = curves$index,
    lambda_min = stats::setNames(lambda[curves$index["min", ]], criteria),
    lambda_1se = stats::setNames(lambda[curves$index["1se", ]], criteria),
    foldid = fits$foldid, nfolds = max(fits$foldid), nrepeats = ncol(fits$foldid),
    criterion = s$criterion, rule = s$rule, index_opt = index_opt,
    lambda_opt = lambda[index_opt], path = fits$path
  )
  fit <- c(fit, chosen_fit(fits$path, index_opt, scaling, length(s$y)), list(
    lambda_max = grid$lambda_max, calibration = fits$calibration,
    cv_predictions = original_scale_predictions(fits$predictions, scaling),
    x = xs, y = s$y, scaling = scaling,
    settings = list(penalty = s$penalty, mu = s$mu, nugget = s$nugget,
                    fixed_g = s$fixed_g, profile = s$profile,
                    theta_bounds = s$theta_bounds, default_names = s$default_names,
                    cv_engine = s$cv_engine, kernel = s$kernel,
                    kernel_loglik = model$kernel_loglik, nugget_choice = model$choice,
                    approx = s$approx, approx_given = s$approx_given,
                    neighbours = s$neighbours, dense_max = s$dense_max,
                    exact_predict_max = s$exact_predict_max,
                    refine_max = s$refine_max,
                    cv_runs = s$cv_runs,
                    order_theta = s$order_theta),
    added_runs = 0L, call = call, terms = terms
  ))
  fit <- structure(fit, class = "pgp")
  fit$total_importance <- chosen_importance(fit)
  fit$theta_support <- chosen_support(fit)
  fit
}

# Held-out means and standard errors from the standardised scale of y to its
# original scale.
original_scale_predictions <- function(predictions, scaling) {
  if (is.null(predictions)) return(NULL)
  list(fit = scaling$y_center + scaling$y_scale * predictions$mean,
       se = scaling$y_scale * predictions$se)
}

# The fit at grid position `index` of a path, mu, s2 and the log-likelihood on
# the original scale of y (n observations).
chosen_fit <- function(path, index, scaling, n) {
  list(theta = path$theta[index, ],
       mu = scaling$y_center + scaling$y_scale * path$mu[index],
       s2 = scaling$y_scale^2 * path$s2[index], g = path$g[index],
       loglik = path$loglik[index] - n * log(scaling$y_scale),
       convergence = path$convergence[index])
}

# A fit with runs added by add_runs(): its data and path replaced, the chosen
# fit read from the new path at the same position; the cross-validation and
# the calibration stay those of the original runs.
with_added_runs <- function(object, x, y, path, added, call) {
  object[c("x", "y", "path")] <- list(x, y, path)
  chosen <- chosen_fit(path, object$index_opt, object$scaling, length(y))
  object[names(chosen)] <- chosen
  object$added_runs <- sum(object$added_runs, added)
  object$call <- call
  object$total_importance <- chosen_importance(object)
  object$theta_support <- chosen_support(object)
  object
}
