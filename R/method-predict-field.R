# predict() for a fit of an output field: matrices of one row per point and
# one column per output, on the outputs' original scales, with each output's
# calibration factor (field_calibration()); intervals are those of one output,
# column by column.
predict_field <- function(object, at, xs, rows, se.fit, interval, level, cov, call) {
  if (cov) {
    abort_input(paste0("`cov = TRUE` is not available for a fit of several outputs; ",
                       "their joint covariance is the outputs' variances times one ",
                       "correlation matrix (predict one output's fit for it)."), call)
  }
  sc <- object$scaling
  outputs <- object$settings$field$outputs
  m <- nrow(xs)
  ys <- standardise_response(object$y, sc)
  c2 <- output_calibration(object, at$index)^2
  noise_g <- if (deterministic(object)) 0 else at$g
  mean <- matrix(0, m, length(outputs))
  var <- numeric(m)
  if (m > 0L) {
    # one output's kriging serves the field: the weights R^-1 (Y - mu) have a
    # column per output, and the correlation of the points is the same for all
    factor <- kriging_factor(ys, object$x, unname(at$theta), at$mu, at$g,
                             object$settings$kernel, call)
    p <- krige_marginal(factor, xs, sigma2 = 1)
    mean <- p$mup
    var <- pmax(p$var - noise_g, 0)
  }
  per_output <- function(v) {
    dimnames(v) <- list(rows, outputs)
    v
  }
  fit <- per_output(sweep(sweep(mean, 2L, sc$y_scale, `*`), 2L, sc$y_center, `+`))
  spread <- sc$y_scale * sqrt(at$s2 * c2)
  se <- per_output(outer(sqrt(var), spread))
  out <- list(fit = fit)
  if (se.fit) out$se.fit <- se
  if (interval != "none") {
    extra <- if (interval == "prediction") noise_g else 0
    half <- predictive_quantile(object, level) * per_output(outer(sqrt(var + extra), spread))
    out$lwr <- fit - half
    out$upr <- fit + half
  }
  if (length(out) == 1L) fit else out
}
