# Affine maps of the inputs onto [0, 1] and of y to a standard scale.
scaling_of <- function(x, y, mu) {
  x_min <- apply(x, 2L, min)
  x_range <- apply(x, 2L, max) - x_min
  constant <- x_range == 0
  if (any(constant)) {
    tavrin_warn(paste0("Input(s) ", paste(colnames(x)[constant], collapse = ", "),
                       " are constant and cannot influence the fit."), "tavrin_warning_input")
    x_range[constant] <- 1
  }
  # Computed relative to the largest magnitude, so that responses of any size
  # (1e-170 or 1e155) neither underflow nor overflow.
  top <- max(abs(y))
  y_center <- if (mu) top * mean(y / top) else 0
  spread <- max(abs(y - y_center))
  y_scale <- spread * sqrt(mean(((y - y_center) / spread)^2))
  list(x_min = x_min, x_range = x_range, y_center = y_center, y_scale = y_scale)
}

scale_inputs <- function(x, scaling) {
  xs <- sweep(sweep(x, 2L, scaling$x_min, `-`), 2L, scaling$x_range, `/`)
  dimnames(xs) <- list(NULL, colnames(x))
  xs
}

