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
#   kriging_weights       for an approximate fit that predicts its means from
#                         them, the chosen fit's R^-1 (y - mu) (predict.R)
#   settings              the options the fit was made with, the kernel and the
#                         nugget used among them (with kernel = "auto", the
#                         unpenalised log-likelihood of each family in
#                         kernel_loglik), and n_sites, the number of distinct
#                         design points (replicate_sites())
#   added_runs            runs added by add_runs() since the cross-validation
#   total_importance      total Sobol index of each input at the chosen fit and
#   theta_support         the log-likelihood lost by setting its theta alone to
#                         0, which decide the inputs print() reports active
#                         (fit-object.R)
#   diagnostics           warnings about the fit, named by kind (fit-diagnostics.R)
#   call, terms           the call (data replaced by their description) and,
#                         for a fit by formula, its terms
new_pgp <- function(request, data, model, grid, cv, path, call, terms = NULL) {
  s <- request
  curves <- cv$curves
  lambda <- grid$lambda
  index_opt <- cv$index
  scaling <- data$scaling
  fit <- list(
    lambda = lambda, cvm = curves$cvm, cvsd = curves$cvsd, cv_values = curves$values,
    index = curves$index,
    lambda_min = stats::setNames(lambda[curves$index["min", ]], criteria),
    lambda_1se = stats::setNames(lambda[curves$index["1se", ]], criteria),
    foldid = cv$foldid, nfolds = max(cv$foldid), nrepeats = ncol(cv$foldid),
    criterion = s$criterion, rule = s$rule, index_opt = index_opt,
    lambda_opt = lambda[index_opt], path = path
  )
  fit_n <- if (is.null(path$fit_runs)) NROW(s$y) else path$fit_runs
  fit <- c(fit, chosen_fit(path, index_opt, scaling, fit_n), list(
    lambda_max = grid$lambda_max,
    calibration = neighbour_calibration(cv$calibration, path, index_opt, data, s,
                                        model$kernel),
    cv_predictions = if (is.null(s$field)) original_scale_predictions(cv$predictions, scaling),
    x = data$x, y = s$y, scaling = scaling,
    settings = list(penalty = s$penalty, mu = s$mu, nugget = s$nugget,
                    fixed_g = model$args$fixed_g, profile = s$profile,
                    theta_bounds = s$theta_bounds, default_names = s$default_names,
                    cv_engine = s$cv_engine, kernel = model$kernel,
                    kernel_loglik = model$kernel_loglik, nugget_choice = model$choice,
                    approx = s$approx, approx_given = s$approx_given,
                    control = s$control, cv_runs = s$cv_runs,
                    order_theta = model$args$approx$theta, n_sites = max(s$sites),
                    field = s$field),
    added_runs = 0L, call = call, terms = terms
  ))
  fit <- structure(fit, class = "pgp")
  weights <- kept_kriging_weights(fit, calibrate = TRUE)
  if (!is.null(weights$scale)) fit$calibration$scale[weights$index] <- weights$scale
  fit$kriging_weights <- weights[c("index", "alpha")]
  fit$total_importance <- chosen_importance(fit)
  fit$theta_support <- chosen_support(fit, cv$args$design)
  fit$diagnostics <- fit_diagnostics(fit)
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
# the original scale of y (n observations). For a field the means and
# variances are per output, and the log-likelihood is the joint one (the path
# holds its average over the outputs).
chosen_fit <- function(path, index, scaling, n) {
  k <- NCOL(path$mu)
  loglik <- if (k == 1L) path$loglik[index] - n * log(scaling$y_scale) else
    k * path$loglik[index] - n * sum(log(scaling$y_scale))
  list(theta = path$theta[index, ],
       mu = scaling$y_center + scaling$y_scale * path_row(path$mu, index),
       s2 = scaling$y_scale^2 * path_row(path$s2, index), g = path$g[index],
       loglik = loglik,
       convergence = path$convergence[index])
}

# A fit with runs added by add_runs(): its data and path replaced, the chosen
# fit read from the new path at the same position; the cross-validation and
# the calibration stay those of the original runs.
with_added_runs <- function(object, x, y, path, added, call) {
  object[c("x", "y", "path")] <- list(x, y, path)
  object$kriging_weights <- kept_kriging_weights(object)[c("index", "alpha")]
  chosen <- chosen_fit(path, object$index_opt, object$scaling, length(y))
  object[names(chosen)] <- chosen
  object$added_runs <- sum(object$added_runs, added)
  object$call <- call
  object$total_importance <- chosen_importance(object)
  object$theta_support <- chosen_support(object)
  object$diagnostics <- fit_diagnostics(object)
  object
}

# The shape of a "pgp" object, checked where the methods take one from the
# user: an object edited or rebuilt by hand gets a classed error naming the
# first field that does not fit, never NaN results, negative standard errors
# or intervals upside down. Fields that only some fits have may be NULL.
check_pgp_object <- function(object, call, arg = deparse(substitute(object))) {
  bad <- pgp_object_problem(object)
  if (!is.null(bad)) {
    tavrin_abort(paste0("`", arg, "` is not a valid fit from pgp(): ", bad, ". Refit it with ",
                        "pgp() rather than editing it."),
                 c("tavrin_error_invalid_fit", "tavrin_error_input"), call)
  }
  invisible(object)
}

# The first problem of the object, as text, or NULL.
pgp_object_problem <- function(object) {
  if (!is.list(object) || !inherits(object, "pgp")) return("it is not a list of class \"pgp\"")
  nm <- names(object)
  if (is.null(nm) || anyNA(nm) || anyDuplicated(nm[nzchar(nm)])) {
    return("its fields are not uniquely named")
  }
  lambda <- object$lambda
  if (!is_finite_vector(lambda) || length(lambda) == 0L || any(lambda < 0) ||
      is.unsorted(lambda)) {
    return("`lambda` must be an increasing vector of non-negative numbers")
  }
  L <- length(lambda)
  path <- object$path
  if (!is.list(path)) return("`path` must be a list")
  d <- NCOL(path$theta)
  # a fit of an output field has k outputs, each with its own mean and variance
  k <- if (is.list(object$settings) && !is.null(object$settings$field)) object$settings$field$k
       else 1L
  if (!is_number(k) || k < 1) return("`settings$field` must give the number of outputs")
  # checked in order, each only once those before it hold
  checks <- alist(
    "`index_opt` must be a grid position" = is_position(object$index_opt, L),
    "`index` must hold grid positions" = is.matrix(object$index) &&
      has_sound_dims(object$index) &&
      all(is.na(object$index) & !is.nan(object$index) | object$index %in% seq_len(L)),
    "`lambda_opt` must be the penalty at `index_opt`" = is_finite_vector(object$lambda_opt, 1L),
    "`cvm` and `cvsd` must be matrices with one row per grid value and one column per criterion" =
      is_curve_matrix(object$cvm, L) && is_curve_matrix(object$cvsd, L),
    "`foldid` must be a matrix of fold numbers" = is.matrix(object$foldid) &&
      is_finite_vector(object$foldid) && all(object$foldid >= 1) &&
      all(object$foldid == round(object$foldid)),
    "`nfolds` and `nrepeats` must be whole numbers of at least 1" =
      is_count(object$nfolds) && is_count(object$nrepeats),
    "`path$loglik`, `path$convergence` and `path$nzero` must hold one number per grid value" =
      is_numbers(path$loglik, L) && is_numbers(path$convergence, L) &&
      is_numbers(path$nzero, L),
    "`loglik` and `convergence` must be single numbers" =
      is_numbers(object$loglik, 1L) && is_finite_vector(object$convergence, 1L),
    "`criterion` must be one of the criteria" = is_one_of(object$criterion, criteria),
    "`rule` must be \"1se\" or \"min\"" = is_one_of(object$rule, c("1se", "min")),
    "`path$theta` must be a matrix of non-negative numbers, one row per grid value" =
      is.matrix(path$theta) && is_finite_vector(path$theta) && nrow(path$theta) == L &&
      d >= 1L && all(path$theta >= 0),
    "`path$s2` must hold positive numbers, one per grid value and output" =
      is_finite_vector(path$s2, L * k) && all(path$s2 > 0),
    # on the standardised scale of y the mean is of the order of the responses' spread
    "`path$mu` must hold finite numbers, one per grid value and output" =
      is_finite_vector(path$mu, L * k) && all(abs(path$mu) < 1e10),
    "`path$g` must hold non-negative numbers, one per grid value" =
      is_finite_vector(path$g, L) && all(path$g >= 0),
    "`theta` must hold one non-negative number per input, named" =
      is_finite_vector(object$theta, d) && all(object$theta >= 0) &&
      !is.null(names(object$theta)) && !anyDuplicated(names(object$theta)),
    "`mu` must hold a finite number per output" = is_finite_vector(object$mu, k),
    # on the scale of y, s2 may underflow to 0 or overflow to Inf
    "`s2` must hold a non-negative number per output" = is.numeric(object$s2) &&
      length(object$s2) == k && !anyNA(object$s2) && all(object$s2 >= 0),
    "`g` must be a non-negative number" = is_finite_vector(object$g, 1L) && object$g >= 0,
    "`x` must be a finite matrix with one column per input" = is.matrix(object$x) &&
      is_finite_vector(object$x) && ncol(object$x) == d && nrow(object$x) >= 1L,
    "`y` must hold finite numbers, one row per row of `x` and one column per output" =
      is_finite_vector(object$y, NROW(object$x) * k) && NCOL(object$y) == k,
    "`scaling` must map each input by a finite minimum and a positive range, and y by a finite centre and a positive scale" =
      is_valid_scaling(object$scaling, d, k),
    "`y` must be of the order its `scaling` says" =
      all(abs(standardise_response(object$y, object$scaling)) < 1e10),
    "`settings` must hold the options of the fit" = is_valid_settings(object$settings),
    "`calibration` must hold positive factors and degrees of freedom" =
      is_valid_calibration(object$calibration, L),
    "`total_importance` must hold Sobol indices between 0 and 1" =
      is.numeric(object$total_importance) &&
      length(object$total_importance) == d &&
      all(is.na(object$total_importance) | object$total_importance >= 0 &
            object$total_importance <= 1),
    "`cv_predictions` must hold the held-out predictions" =
      !is.null(object$cv_predictions) || identical(object$settings$cv_engine, "compiled") ||
      !is.null(object$settings$field),
    "`theta_support` must hold one number per input" =
      is_numbers(object$theta_support, d),
    "`settings$kernel_loglik` must hold log-likelihoods" =
      is.null(object$settings$kernel_loglik) ||
      is_numbers(object$settings$kernel_loglik, length(kernel_choices)),
    "`settings$n_sites` must be a whole number of at least 1" =
      is_count(object$settings$n_sites),
    "`lambda_max` must be a single number (NA for a user grid)" =
      is_numbers(object$lambda_max, 1L),
    "`kriging_weights` must hold a grid position and one weight per run" =
      is.null(object$kriging_weights) ||
      is_position(object$kriging_weights$index, L) &&
      is_finite_vector(object$kriging_weights$alpha, NROW(object$x)),
    "`added_runs` must be a non-negative whole number" =
      is_number(object$added_runs) && object$added_runs >= 0 &&
      object$added_runs == round(object$added_runs)
  )
  # a check that cannot even be computed fails too
  failed <- NULL
  tryCatch(for (problem in names(checks)) {
    if (!isTRUE(eval(checks[[problem]]))) {
      failed <- problem
      break
    }
  }, error = function(e) failed <<- problem)
  failed
}

is_finite_vector <- function(v, n = NULL) {
  is.numeric(v) && has_sound_dims(v) && (is.null(n) || length(v) == n) && all(is.finite(v))
}

# Dims that agree with the length (unserialize() accepts objects where they do not).
has_sound_dims <- function(v) is.null(dim(v)) || prod(as.numeric(dim(v))) == length(v)

# Numbers (NA allowed, not NaN) of length n.
is_numbers <- function(v, n = NULL) {
  is.numeric(v) && has_sound_dims(v) && (is.null(n) || length(v) == n) && !any(is.nan(v)) &&
    all(is.na(v) | is.finite(v))
}

# Cross-validation curves may overflow (Inf, and NaN standard errors) for responses
# near the largest double.
is_curve_matrix <- function(m, L) {
  is.matrix(m) && is.numeric(m) && has_sound_dims(m) && nrow(m) == L &&
    ncol(m) == length(criteria)
}

is_count <- function(v) is_number(v) && v >= 1 && v == round(v)

is_position <- function(i, L) is_number(i) && i == round(i) && i >= 1 && i <= L

is_one_of <- function(x, choices) is.character(x) && length(x) == 1L && x %in% choices

is_valid_scaling <- function(sc, d, k) {
  is.list(sc) && is_finite_vector(sc$x_min, d) && is_finite_vector(sc$x_range, d) &&
    all(sc$x_range > 0) && is_finite_vector(sc$y_center, k) &&
    is_finite_vector(sc$y_scale, k) && all(sc$y_scale > 0) &&
    is.null(dim(sc$y_center)) && is.null(dim(sc$y_scale))
}

is_valid_settings <- function(s) {
  is.list(s) && is_flag(s$mu) && is_one_of(s$penalty, c("scad", "l1")) &&
    (is.null(s$kernel) || is_one_of(s$kernel, kernel_choices)) &&
    is_finite_vector(s$theta_bounds, 2L) && s$theta_bounds[1L] >= 0 &&
    s$theta_bounds[1L] < s$theta_bounds[2L] &&
    is_finite_vector(s$fixed_g, 1L) && s$fixed_g >= 0 &&
    is_valid_control(s$control)
}

is_valid_calibration <- function(cal, L) {
  if (is.null(cal)) return(TRUE)
  is.list(cal) && is.numeric(cal$scale) && length(cal$scale) %in% c(1L, L) &&
    # a factor beyond 1e100 says the calibration failed, and would overflow variances
    all(is.finite(cal$scale)) && all(cal$scale > 0 & cal$scale < 1e100) &&
    is.numeric(cal$df) &&
    length(cal$df) == 1L && !is.na(cal$df) && cal$df > 0
}

# Grid position i of a path quantity: an element, or a field's row.
path_row <- function(v, i) if (is.matrix(v)) v[i, ] else v[i]

# The number of outputs of a fit (1 for a response vector).
n_outputs <- function(fit) if (is.null(fit$settings$field)) 1L else fit$settings$field$k

# What the methods that handle one output only say of a field.
refuse_field <- function(object, what, call) {
  if (!is.list(object) || is.null(object$settings$field)) return(invisible())
  abort_input(paste0("`", what, "` handles fits of one output; this fit has ",
                     n_outputs(object), " outputs."), call)
}

# Which inputs a fit reports as active.
#
# An input with theta > 0 is reported active only when the fit's predictions
# depend on it and the data support it; otherwise it is negligible: its theta
# is positive, but it should not be read as mattering. The two thresholds,
# negligible_total and support_loss, are with the other constants in
# fit-control.R.

# The total Sobol indices at the chosen fit, named by input, as the object keeps
# them for print(); NA when rounding makes them unreliable (importance() warns
# then), and the support alone decides.
chosen_importance <- function(fit) {
  imp <- tryCatch(importance_at(fit, pgp_at(fit), NULL),
                  tavrin_warning_fit = function(w) NULL)
  if (is.null(imp)) return(stats::setNames(rep(NA_real_, length(fit$theta)), names(fit$theta)))
  stats::setNames(imp$total, imp$input)
}

# The support of each input for summary().
support_of <- function(x) unname(x$theta_support)

# "active", "negligible" or "inactive" (theta = 0) for each input of the chosen
# fit, named by input.
input_status <- function(x) {
  status <- ifelse(x$theta > 0, "active", "inactive")
  status[which(x$theta > 0 & x$total_importance < negligible_total)] <- "negligible"
  # A support that could not be computed (NaN: the chosen fit itself could not
  # be factorised) is no evidence either way.
  status[which(x$theta > 0 & x$theta_support < support_loss)] <- "negligible"
  stats::setNames(status, names(x$theta))
}

# Whether grid position `index` of a fit was refined by the exact likelihood
# of all its runs (refine_chosen_exactly()).
refined_on_all_runs <- function(fit, index) {
  identical(fit$path$refined, index) &&
    (is.null(fit$path$refined_runs) || fit$path$refined_runs == length(fit$y))
}

# The log-likelihood lost at the chosen fit when each theta > 0 alone is set
# to 0, named by input (NA where theta is 0 already), under the likelihood the
# fit was made with: exact, or the nearest-neighbour approximation on its
# neighbour sets. A parameter set that cannot be factorised loses Inf; all are
# NA when the chosen fit itself cannot be. `design`: the design of the fit's
# likelihood of all its runs, when the caller has it (see design_of()).
chosen_support <- function(fit, design = NULL) {
  at <- pgp_at(fit, call = NULL)
  theta <- unname(at$theta)
  # the runs the path saw (fit_runs()), whose likelihood chose the zeros
  runs <- if (is.null(fit$path$fit_runs)) seq_len(NROW(fit$y)) else
    fit_runs(fit$settings, NROW(fit$y))
  y <- run_rows(fit_response(fit), runs)
  # the fitting core's arguments for an unpenalised fit at the chosen nugget
  st <- fit$settings
  a <- new_fit_args(y, fit$x[runs, , drop = FALSE], mu = st$mu, g = FALSE, fixed_g = at$g,
                    profile = TRUE, scad = TRUE, initialvals = theta, lambda = 0,
                    theta_lower = st$theta_bounds[1], theta_upper = st$theta_bounds[2],
                    kernel = st$kernel,
                    approx = if (!refined_on_all_runs(fit, at$index)) approx_args(st),
                    field = st$field, control = st$control, design = design)
  obj <- objective_for(list(a = a, P = design_of(a)), lambda = 0)
  nll <- function(th) {
    tryCatch(obj$evaluate(th)$nll, tavrin_error_numeric = function(e) Inf)
  }
  base <- nll(theta)
  loss <- rep(NA_real_, length(theta))
  if (!is.finite(base)) return(stats::setNames(loss, names(at$theta)))
  for (k in which(theta > 0)) loss[k] <- nll(replace(theta, k, 0)) - base
  stats::setNames(loss, names(at$theta))
}
