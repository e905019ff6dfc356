# pgp() for an output field: a matrix of responses, one row per run and one
# column per output (a time series, a spatial field), fitted with one theta
# and one nugget for every output, each output with its own mean and process
# variance (field_objective()). The penalty, its grid, the folds and the
# calibration are those of one output, on the per-output average of the
# likelihood and of the held-out criteria.

# The responses of pgp(): a numeric vector (or one column), as before, or a
# matrix or data frame of at least two output columns, finite, with one row
# per run.
check_responses <- function(y, n, call, arg = "y", per = "row of `x`") {
  if (is.data.frame(y) && ncol(y) > 1L) {
    if (!all(vapply(y, is.numeric, logical(1)))) {
      abort_input(paste0("`", arg, "` must have numeric output columns."), call)
    }
    y <- as.matrix(y)
  }
  if (!is.matrix(y) || ncol(y) < 2L) {
    return(check_response(y, n, arg = arg, call = call, per = per))
  }
  check_matrix_storage(y, arg, call)
  if (!is.numeric(y)) {
    abort_input(paste0("`", arg, "` must be a numeric matrix", not_value(y)), call)
  }
  if (nrow(y) != n) {
    abort_input(paste0("`", arg, "` must have ", n, " rows (one per ", per, "), not ",
                       nrow(y), "."), call)
  }
  if (!all(is.finite(y))) {
    abort_input(paste0("`", arg, "` must hold finite numbers only (no NA, NaN or Inf)."), call)
  }
  constant <- apply(y, 2L, function(v) all(v == v[1L]))
  if (all(constant)) abort_input(paste0("`", arg, "` must not be constant in every output."), call)
  storage.mode(y) <- "double"
  colnames(y) <- complete_output_names(colnames(y), ncol(y))
  rownames(y) <- NULL
  y
}

complete_output_names <- function(nm, k) {
  if (is.null(nm)) nm <- paste0("y", seq_len(k))
  blank <- is.na(nm) | nm == ""
  nm[blank] <- paste0("y", which(blank))
  make.unique(nm)
}

# The field's part of the settings (NULL for one output): the number of
# outputs and whether their variance is shared (above control$field_shared_min
# outputs, where a fit then costs what a fit of one output costs); what a field
# cannot be fitted with is refused here.
field_settings <- function(s, call) {
  if (!is.matrix(s$y)) return(NULL)
  if (s$approx == "vecchia") {
    abort_input(paste0("A fit of several outputs uses the exact likelihood, which `approx = ",
                       "\"vecchia\"` replaces", if (!s$approx_given) paste0(
                         " (chosen by `approx = \"auto\"` above ", s$control$vecchia_min_n, " runs)"),
                       "; fit fewer runs, or one output at a time."), call)
  }
  if (s$cv_engine == "compiled") {
    abort_input("`cv_engine = \"compiled\"` fits one output; use `cv_engine = \"r\"`.", call)
  }
  if (!s$profile) {
    abort_input(paste0("`profile` must be TRUE for a fit of several outputs: each output's ",
                       "process variance is profiled out."), call)
  }
  list(k = ncol(s$y), shared = ncol(s$y) > s$control$field_shared_min, outputs = colnames(s$y))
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

# The responses on the standardised scale: a vector as before, each output of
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

# The path of a field with every output's mean and variance at every grid
# value (L x k matrices, standardised scale): the GLS means of the outputs,
# and with a shared variance that variance for each. `args`: the path's.
field_path <- function(path, ys, xs, args) {
  k <- ncol(ys)
  L <- length(path$lambda)
  mu <- matrix(0, L, k)
  for (j in seq_len(L)) {
    if (args$mu) {
      f <- field_krige_factor(ys, xs, path$theta[j, ], path$g[j], args$kernel, TRUE)
      mu[j, ] <- f$mu
    }
  }
  s2 <- path$s2
  if (args$field$shared) {
    # a constant output has no variance to share (its floor, as per output)
    flat <- apply(ys, 2L, function(v) all(v == v[1L]))
    s2 <- matrix(rep(path$s2, k), L, k)
    s2[, flat] <- .Machine$double.xmin
  }
  dimnames(mu) <- dimnames(s2) <- list(NULL, args$field$outputs)
  path$mu <- mu
  path$s2 <- s2
  path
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
