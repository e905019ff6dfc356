# The plots of an output field.

# plot(fit, type = "field"): the field of one run, as observed and as the
# other runs predict it (closed-form leave-one-out, see fit-loo.R), with its 95%
# band, against the output index.
plot_field <- function(x, par, run, pars, call) {
  n <- nrow(x$x)
  run <- check_whole(run, 1, n, call = call)
  loo <- field_loo(x, par, call)
  obs <- x$y[run, ]
  fit <- loo$fit[run, ]
  half <- predictive_quantile(x, 0.95) * sqrt(loo$var[run, ])
  idx <- seq_along(obs)
  style <- utils::modifyList(list(col = "#2171B5", lty = 2, lwd = 1.5), pars$series)
  defaults <- list(type = "n", ylim = range(obs, fit - half, fit + half), xlab = "Output",
                   ylab = "Response", main = paste0("Run ", run, ": observed and predicted ",
                                                    "from the other runs"))
  do.call(graphics::plot, c(list(idx, obs), utils::modifyList(defaults, pars$frame)))
  graphics::polygon(c(idx, rev(idx)), c(fit - half, rev(fit + half)), col = "grey88",
                    border = NA)
  graphics::lines(idx, obs, lwd = 2)
  graphics::lines(idx, fit, col = style$col, lty = style$lty, lwd = style$lwd)
  graphics::legend("topright", c("observed", "predicted", "95% band"), bty = "n",
                   col = c("black", style$col, "grey88"), lty = c(1, style$lty, 1),
                   lwd = c(2, style$lwd, 8), cex = 0.8)
}

# Leave-one-out means and variances of every run and output (n x k, original
# scales), with the calibration, as loo_predict() gives them for one output.
field_loo <- function(x, par, call) {
  sc <- x$scaling
  ys <- standardise_response(x$y, sc)
  R <- correlation_matrix(x$x, x$x, unname(par$theta), x$settings$kernel, par$g)
  Q <- chol2inv(chol_jitter(R, call = call))
  q_diag <- diag(Q)
  resid <- ys
  if (x$settings$mu) {
    q1 <- rowSums(Q)
    resid <- sweep(ys, 2L, colSums(q1 * ys) / sum(q1))
    q_diag <- q_diag - q1^2 / sum(q1)
  }
  mean <- ys - (Q %*% resid) / q_diag
  s2 <- par$s2 * output_calibration(x, par$index)^2
  list(fit = sweep(sweep(mean, 2L, sc$y_scale, `*`), 2L, sc$y_center, `+`),
       var = outer(1 / q_diag, sc$y_scale^2 * s2))
}

# plot(fit, type = "importance") of a field: every input's total Sobol index
# along the outputs, one line per input with theta > 0, and the field's index
# in the legend.
plot_field_importance <- function(x, par, pars, call) {
  imp <- importance_at(x, par, call)
  total <- attr(imp, "per_output")$total
  active <- which(imp$theta > 0)
  idx <- seq_len(nrow(total))
  cols <- grDevices::hcl.colors(max(length(active), 1L), "Dark 3")
  style <- utils::modifyList(list(col = cols, lty = 1, lwd = 1.5), pars$series)
  # the legend takes the band above 1
  defaults <- list(type = "n", ylim = c(0, 1.25), xlab = "Output", ylab = "Total Sobol index",
                   main = "Importance of the inputs along the field", yaxt = "n")
  do.call(graphics::plot, c(list(range(idx), c(0, 1)),
                            utils::modifyList(defaults, pars$frame)))
  graphics::axis(2, at = seq(0, 1, by = 0.2))
  col <- rep_len(style$col, length(active))
  for (j in seq_along(active)) {
    graphics::lines(idx, total[, active[j]], col = col[j], lty = style$lty, lwd = style$lwd)
  }
  zero <- imp$input[imp$theta == 0]
  labels <- paste0(imp$input[active], " (field: ", format(round(imp$total[active], 3)), ")")
  graphics::legend("top", labels, col = col, lty = style$lty, lwd = style$lwd, bty = "n",
                   cex = 0.8, ncol = min(3L, length(labels)))
  if (length(zero)) {
    graphics::mtext(paste0("At 0 for the whole field: ", paste(zero, collapse = ", ")),
                    side = 1, line = 4, cex = 0.8, col = "grey30")
  }
}
