# The data stage: the request's runs on the scales the fit works on, with the
# design of their likelihood, built once for every fit of all the runs.
#   scaling    the maps of the inputs onto [0, 1] and of y to a standard scale
#              (scaling_of())
#   x          the rescaled inputs
#   y          the standardised responses (a field: every output on its own
#              scale)
#   response   what the likelihood of all the runs is computed from: y, or for
#              a field with a shared variance the factor of its outputs
#              (field_fit_data())
#   y_scale    the scale the cross-validation's criteria return to: y's, or 1
#              for a field, whose criteria stay on its outputs' own scales
#   design     the design of the likelihood of x (with_design()): the pairs'
#              squared differences, or the neighbour blocks of an approximate
#              fit in the rescaled inputs
pgp_data <- function(request) {
  scaling <- scaling_of(request$x, request$y, request$mu)
  xs <- scale_inputs(request$x, scaling)
  ys <- standardise_response(request$y, scaling)
  field <- request$field
  response <- if (is.null(field)) ys else field_fit_data(ys, field, request$control)
  a <- settings_fit_args(request, response, xs, request$g_est, request$initialvals)
  # a large approximate fit makes no fit of all its runs (choice_runs())
  all_runs <- length(choice_runs(request, NROW(ys))) == NROW(ys)
  list(scaling = scaling, x = xs, y = ys, response = response,
       y_scale = if (is.null(field)) scaling$y_scale else 1,
       design = if (all_runs) with_design(a)$design)
}

# Affine maps of the inputs onto [0, 1] and of y to a standard scale; a
# response that the map of y cannot keep apart is refused (check_resolved()).
scaling_of <- function(x, y, mu, user = call("pgp")) {
  x_min <- apply(x, 2L, min)
  x_range <- apply(x, 2L, max) - x_min
  constant <- x_range == 0
  if (any(constant)) {
    tavrin_warn(paste0("Input(s) ", paste(colnames(x)[constant], collapse = ", "),
                       " are constant and cannot influence the fit."), "tavrin_warning_input")
    x_range[constant] <- 1
  }
  if (is.matrix(y)) {
    return(c(list(x_min = x_min, x_range = x_range), field_response_scaling(y, mu)))
  }
  # Computed relative to the largest magnitude, so that responses of any size
  # (1e-170 or 1e155) neither underflow nor overflow.
  top <- max(abs(y))
  y_center <- if (mu) top * mean(y / top) else 0
  spread <- max(abs(y - y_center))
  y_scale <- spread * sqrt(mean(((y - y_center) / spread)^2))
  check_resolved(y, (y - y_center) / y_scale, user)
  list(x_min = x_min, x_range = x_range, y_center = y_center, y_scale = y_scale)
}

# Centring subtracts a value of the size of the largest |y|, so values that
# differ by less than its rounding error become equal. When that merges most
# runs whose y differ (values near 1 beside a failure code of 1e300), the fit
# could describe only the few others, and the cross-validation folds without
# them would see a constant response.
check_resolved <- function(y, ys, user) {
  group <- match(ys, unique(ys))
  largest <- which(group == which.max(tabulate(group)))
  if (2L * length(largest) <= length(y) || all(y[largest] == y[largest[1L]])) return()
  others <- setdiff(seq_along(y), largest)
  extreme <- if (length(others) <= 3L) {
    paste0("y[", others, "] = ", vapply(y[others], format, "", digits = 3), collapse = ", ")
  } else {
    paste0("its largest values (up to ", format(max(abs(y)), digits = 3), ")")
  }
  abort_input(paste0("`y` cannot be fitted: ", length(largest), " of its ", length(y),
                     " values differ by less than the rounding error at the size of ",
                     extreme, ", so the fit cannot tell them apart. Correct or remove ",
                     "outlying values, or fit a transformation of `y`."), user)
}

scale_inputs <- function(x, scaling) {
  xs <- sweep(sweep(x, 2L, scaling$x_min, `-`), 2L, scaling$x_range, `/`)
  dimnames(xs) <- list(NULL, colnames(x))
  xs
}

# Centre and scale of every output, as scaling_of() makes them for one; a
# constant output keeps the scale 1 (after centring it is 0).
field_response_scaling <- function(y, mu) {
  per <- apply(y, 2L, function(v) {
    if (all(v == v[1L])) return(c(if (mu) v[1L] else 0, 1))
    top <- max(abs(v))
    center <- if (mu) top * mean(v / top) else 0
    spread <- max(abs(v - center))
    c(center, spread * sqrt(mean(((v - center) / spread)^2)))
  })
  list(y_center = per[1L, ], y_scale = per[2L, ])
}

# The responses on the standardised scale: a vector, or each output of
# a field by its own centre and scale.
standardise_response <- function(y, scaling) {
  if (!is.matrix(y)) return((y - scaling$y_center) / scaling$y_scale)
  sweep(sweep(y, 2L, scaling$y_center, `-`), 2L, scaling$y_scale, `/`)
}

# What the likelihood of a field is computed from: the standardised outputs,
# or with a shared variance their factor (field_factor()), at most n columns,
# leaving out at most the share control$field_basis_tol of their sum of squares.
field_fit_data <- function(ys, field, control) {
  if (field$shared) field_factor(ys, control$field_basis_tol) else ys
}

# The standardised responses a fit was made on (for a field with a shared
# variance, their factor).
fit_response <- function(fit) {
  ys <- standardise_response(fit$y, fit$scaling)
  if (is.null(fit$settings$field)) ys else field_fit_data(ys, fit$settings$field, fit$settings$control)
}
