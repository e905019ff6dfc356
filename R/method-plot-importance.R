# plot(fit, type = "importance"): a horizontal bar per input, its total Sobol
# index, with the main effect as a narrower bar inside it; inputs read from
# the top in the fit's order. Each name is drawn beside its own bar, in text
# small enough that no name is left out; when the rows would be too thin to
# read, inert inputs share one row, and then the least important of the
# others too.
plot_importance <- function(x, par, pars, call) {
  unused <- intersect(names(pars$series), c("pch", "cex", "bg"))
  if (length(unused)) {
    abort_input(paste0(paste0("`", unused, "`", collapse = ", "), " cannot be set in the ",
                       "importance plot: `col` (total and main bars), `lty` and `lwd` ",
                       "(their borders) style it."), call)
  }
  imp <- importance_at(x, par, call)
  style <- utils::modifyList(list(col = c("#BDD7E7", "#2171B5"), lty = 1, lwd = 1),
                             pars$series)
  fill <- rep_len(style$col, 2L)
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 5.1, 2.1)))
  on.exit(graphics::par(old))
  rows <- importance_rows(imp, max_label_rows(graphics::par("pin")[2L]))
  cex <- label_cex(nrow(rows), graphics::par("pin")[2L])
  # Room on the left for the names at that size.
  width <- max(graphics::strwidth(rows$label, units = "inches", cex = cex))
  graphics::par(mai = pmax(graphics::par("mai"), c(0, width + 0.25, 0, 0)))
  top <- max(rows$total)
  d <- nrow(rows)
  defaults <- list(type = "n", xlim = c(0, if (top > 0) 1.15 * top else 1),
                   ylim = c(0.5, d + 0.5), yaxt = "n", xaxs = "i", ylab = "",
                   xlab = "Share of the variance of the predictive mean",
                   main = "Sobol indices of the inputs",
                   sub = paste0("lambda = ", format(par$lambda, digits = 3),
                                "; main effects sum to ", format(sum(imp$main), digits = 2)))
  do.call(graphics::plot, c(list(0, 0), utils::modifyList(defaults, pars$frame)))
  usr <- graphics::par("usr")
  graphics::text(usr[1L], rows$at, rows$label, pos = 2, xpd = TRUE, cex = cex)
  bars <- function(value, half, col) {
    graphics::rect(0, rows$at - half, value, rows$at + half, col = col, border = "grey30",
                   lty = style$lty, lwd = style$lwd)
  }
  bars(rows$total, 0.36, fill[1L])
  bars(rows$main, 0.16, fill[2L])
  small <- min(0.75, cex)
  valued <- rows$kind != "inert"
  values <- format(rows$total[valued], digits = 2)
  values[rows$kind[valued] == "others"] <- paste("each at most", values[rows$kind[valued] == "others"])
  graphics::text(rows$total[valued], rows$at[valued], values, pos = 4, cex = small)
  graphics::text(0, rows$at[!valued], "inert (theta = 0)", pos = 4, cex = small, col = "grey40")
  # Above the frame, below the title.
  graphics::legend(mean(usr[1:2]), usr[4], legend = c("total", "main effect"), fill = fill,
                   horiz = TRUE, bty = "n", xjust = 0.5, yjust = 0, xpd = TRUE, cex = 0.8)
  invisible(rows)
}

# The rows of the importance plot, top first, for at most `max_rows` rows:
# one per input while they fit; otherwise the inert inputs (theta = 0) in one
# row, and if still too many, the inputs of the smallest total index in
# another (its bars those of the largest of them). Columns: label, total,
# main, kind ("input", "others", "inert") and at (the vertical position, the
# number of rows for the top row down to 1).
importance_rows <- function(imp, max_rows) {
  max_rows <- max(3L, max_rows)
  inert <- imp$theta == 0
  rows <- data.frame(label = imp$input, total = imp$total, main = imp$main,
                     kind = ifelse(inert, "inert", "input"))
  if (nrow(rows) > max_rows && sum(inert) > 1L) {
    rows <- rbind(rows[!inert, , drop = FALSE],
                  data.frame(label = paste0(sum(inert), " inputs"), total = 0, main = 0,
                             kind = "inert"))
  }
  active <- which(rows$kind == "input")
  spare <- max_rows - (nrow(rows) - length(active)) - 1L
  if (nrow(rows) > max_rows && length(active) > spare) {
    keep <- active[order(-rows$total[active])][seq_len(spare)]
    rest <- setdiff(active, keep)
    others <- data.frame(label = paste0(length(rest), " others"),
                         total = max(rows$total[rest]), main = max(rows$main[rest]),
                         kind = "others")
    inert_rows <- rows[rows$kind == "inert", , drop = FALSE]
    rows <- rbind(rows[sort(keep), , drop = FALSE], others, inert_rows)
  }
  rownames(rows) <- NULL
  rows$at <- rev(seq_len(nrow(rows)))
  rows
}
