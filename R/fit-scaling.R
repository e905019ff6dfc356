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

