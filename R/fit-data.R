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
  list(scaling = scaling, x = xs, y = ys, response = response,
       y_scale = if (is.null(field)) scaling$y_scale else 1, design = with_design(a)$design)
}
