# plot(fit, type = "importance"): a horizontal bar per input, its total Sobol
# index, with the main effect as a narrower bar inside it; inputs read from
# the top in the fit's order.
plot_importance <- function(x, par, pars, call) {
  unused <- intersect(names(pars$series), c("pch", "cex", "bg"))
  if (length(unused)) {
    abort_input(paste0(paste0("`", unused, "`", collapse = ", "), " cannot be set in the ",
                       "importance plot: `col` (total and main bars), `lty` and `lwd` ",
                       "(their borders) style it."), call)
  }
  imp <- importance_at(x, par, call)
  d <- nrow(imp)
  at <- rev(seq_len(d))
  top <- max(imp$total)
  style <- utils::modifyList(list(col = c("#BDD7E7", "#2171B5"), lty = 1, lwd = 1),
                             pars$series)
  fill <- rep_len(style$col, 2L)
  # Room on the left for the input names.
  width <- max(graphics::strwidth(imp$input, units = "inches")) / graphics::par("csi")
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, width + 1.5, 5.1, 2.1)))
  on.exit(graphics::par(old))
  defaults <- list(type = "n", xlim = c(0, if (top > 0) 1.15 * top else 1),
                   ylim = c(0.5, d + 0.5), yaxt = "n", xaxs = "i", ylab = "",
                   xlab = "Share of the variance of the predictive mean",
                   main = "Sobol indices of the inputs",
                   sub = paste0("lambda = ", format(par$lambda, digits = 3),
                                "; main effects sum to ", format(sum(imp$main), digits = 2)))
  do.call(graphics::plot, c(list(0, 0), utils::modifyList(defaults, pars$frame)))
  graphics::axis(2, at = at, labels = imp$input, las = 1, tick = FALSE)
  bars <- function(value, half, col) {
    graphics::rect(0, at - half, value, at + half, col = col, border = "grey30",
                   lty = style$lty, lwd = style$lwd)
  }
  bars(imp$total, 0.36, fill[1L])
  bars(imp$main, 0.16, fill[2L])
  inert <- imp$theta == 0
  graphics::text(imp$total[!inert], at[!inert], format(imp$total[!inert], digits = 2),
                 pos = 4, cex = 0.75)
  graphics::text(0, at[inert], "inert (theta = 0)", pos = 4, cex = 0.75, col = "grey40")
  # Above the frame, below the title.
  usr <- graphics::par("usr")
  graphics::legend(mean(usr[1:2]), usr[4], legend = c("total", "main effect"), fill = fill,
                   horiz = TRUE, bty = "n", xjust = 0.5, yjust = 0, xpd = TRUE, cex = 0.8)
}
