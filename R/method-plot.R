#' Plot a penalised Gaussian-process fit
#'
#' Five pictures of a [pgp()] fit:
#' * `type = "cv"`: the cross-validation curve of each criterion in
#'   `criterion` (one panel each) against `log(lambda)`, with error bars of one
#'   standard error (`cvsd`), dotted vertical lines at the `min` and `1se`
#'   positions (the position the fit uses drawn in red and thicker) and, along
#'   the top, the number of active inputs of the all-data fit at each penalty
#'   (as `plot.cv.glmnet()` of the glmnet package shows them). `mse` and `dpe`
#'   are sums over a fold's held-out runs averaged over the folds; `score` is
#'   larger when better.
#' * `type = "path"`: the correlation parameter `theta_k` of every input (on
#'   the inputs rescaled to `[0, 1]`) along the penalty grid, one labelled line
#'   per input; inputs at 0 along the whole grid are named below the plot.
#' * `type = "loo"`: the leave-one-out prediction of every run (see
#'   [residuals.pgp()]) against its observed response, with 95% prediction
#'   intervals and the identity line; runs outside their interval are drawn in
#'   red and counted in the subtitle.
#' * `type = "importance"`: the total Sobol index of every input (see
#'   [importance()]) as a horizontal bar, with its main-effect index as a
#'   narrower bar inside it; inert inputs are marked at 0. For a fit of an
#'   output field, every input's total index along the outputs, one line per
#'   input, with the field's index in the legend.
#' * `type = "field"` (a fit of an output field): the outputs of run `run` as
#'   observed and as predicted from the other runs (closed-form leave-one-out),
#'   with the 95% band, against the output index.
#'
#' The penalty 0 has no logarithm: in the first two types it is drawn apart, to
#' the left of an axis break, and labelled `lambda = 0`.
#'
#' @param x A `"pgp"` object from [pgp()].
#' @param type `"cv"`, `"path"`, `"loo"`, `"importance"` or `"field"` (see
#'   Details).
#' @param criterion For `type = "cv"`: one or more of `"mse"`, `"score"`,
#'   `"dpe"`, `"md"`; by default the criterion that chose the penalty. Several
#'   criteria are drawn in panels (two side by side, more in a 2 x 2 grid).
#'   For the other types: the criterion whose choice `s` refers to, as in
#'   [predict.pgp()].
#' @param s For the types other than `"cv"`: the grid position to mark or to
#'   predict at, as in [predict.pgp()].
#' @param run For `type = "field"`: the run (row of the training data) whose
#'   field is drawn.
#' @param ... Named graphical parameters; each replaces the plot's own
#'   setting. `col`, `pch`, `cex`, `bg`, `lty` and `lwd` style the main
#'   series: in `"cv"` the points and line of the curve; in `"path"` each
#'   input's line and points (a vector gives one value per input drawn, in the
#'   order of the inputs, recycled; `col` also colours the names); in `"loo"`
#'   `col`, `pch`, `cex` and `bg` the points (`col` then replaces the red of
#'   runs outside their interval) and `lty` and `lwd` the intervals; in
#'   `"importance"` `col` the fills of the total and main-effect bars (two
#'   values, recycled) and `lty` and `lwd` their borders. All others
#'   (such as `main`, `sub`, `xlab`, `ylab`, `xlim`, `ylim`, `cex.main`) go to
#'   [graphics::plot.default()]; with several criteria they apply to every
#'   panel.
#' @return `x`, invisibly.
#' @seealso [pgp()], [residuals.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, nlambda = 6, nfolds = 3)
#' plot(fit)
#' plot(fit, criterion = c("mse", "dpe"))
#' plot(fit, type = "path")
#' plot(fit, type = "loo")
#' plot(fit, type = "importance")
#' @export
plot.pgp <- function(x, type = c("cv", "path", "loo", "importance", "field"),
                     criterion = x$criterion, s = "chosen", run = 1L, ...) {
  check_pgp_object(x, call("plot"))
  call <- call("plot")
  type <- check_choice(type, c("cv", "path", "loo", "importance", "field"), call = call)
  field <- !is.null(x$settings$field)
  if (type == "field" && !field) {
    abort_input("`type = \"field\"` draws a fit of several outputs; use \"loo\".", call)
  }
  if (!missing(run) && type != "field") {
    abort_input("`run` is used by the \"field\" plot only.", call)
  }
  if (type == "loo" && field) {
    abort_input("`type = \"loo\"` draws a fit of one output; use \"field\" for a field.",
                call)
  }
  pars <- split_graphical(list(...), call)
  if (type == "cv") {
    crit <- check_criteria(criterion, x, call)
    if (!missing(s)) {
      abort_input("`s` is not used by the \"cv\" plot: it draws the whole grid.", call)
    }
    if (length(crit) > 1L) {
      old <- graphics::par(mfrow = if (length(crit) == 2L) c(1L, 2L) else c(2L, 2L))
      on.exit(graphics::par(old))
    }
    for (cr in crit) plot_cv(x, cr, pars, short_title = length(crit) > 1L)
  } else {
    criterion <- check_choice(criterion, c("mse", "score", "dpe", "md"), call = call)
    par <- pgp_at(x, s, criterion, call = call)
    switch(type, path = plot_path(x, par$index, pars), loo = plot_loo(x, par, pars),
           importance = if (field) plot_field_importance(x, par, pars, call) else
             plot_importance(x, par, pars, call),
           field = plot_field(x, par, run, pars, call))
  }
  invisible(x)
}

# Parameters that style the drawn series; all others go to plot.default().
series_pars <- c("col", "pch", "cex", "bg", "lty", "lwd")

# The user's graphical parameters as list(series =, frame =), each to be merged
# over a plot's defaults. NULL means the default.
split_graphical <- function(dots, call) {
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == ""))) {
    abort_input(paste0("Arguments in `...` must be named graphical parameters, such as ",
                       "`main = \"Title\"`."), call)
  }
  if ("y" %in% nm) abort_input("`y` cannot be set: the plot is drawn from `x` alone.", call)
  dots <- dots[!vapply(dots, is.null, logical(1))]
  series <- names(dots) %in% series_pars
  list(series = dots[series], frame = dots[!series])
}

check_criteria <- function(criterion, x, call) {
  all_crit <- c("mse", "score", "dpe", "md")
  if (!is.character(criterion) || length(criterion) == 0L || anyNA(criterion) ||
      !all(criterion %in% all_crit)) {
    abort_input(paste0("`criterion` must hold one or more of \"mse\", \"score\", \"dpe\" ",
                       "and \"md\"."), call)
  }
  missing_crit <- criterion[is.na(x$index["min", criterion])]
  if (length(missing_crit)) {
    abort_input(paste0("`criterion` \"", missing_crit[1L], "\" was not computed for ",
                       "this fit."), call)
  }
  unique(criterion)
}

plot_cv <- function(x, criterion, pars, short_title = FALSE) {
  ax <- lambda_axis(x$lambda)
  cvm <- x$cvm[, criterion]
  se <- x$cvsd[, criterion]
  se[is.na(se)] <- 0
  ylab <- c(mse = "Squared-error sum per fold", score = "Score (larger is better)",
            dpe = "Decorrelated error per fold", md = "Mahalanobis distance per fold")
  reps <- if (isTRUE(x$nrepeats > 1L)) paste0(", ", x$nrepeats, " repeats") else ""
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 5.1, 2.1)))
  on.exit(graphics::par(old))
  open_lambda_plot(ax, pars$frame, ylim = finite_limits(cvm - se, cvm + se),
                   ylab = ylab[[criterion]],
                   main = if (short_title) criterion else
                     paste0(x$nfolds, "-fold cross-validation", reps, ": ", criterion))
  cap <- 0.12 * ax$step
  graphics::segments(ax$at, cvm - se, ax$at, cvm + se, col = "grey55")
  graphics::segments(ax$at - cap, c(cvm - se, cvm + se), ax$at + cap, c(cvm - se, cvm + se),
                     col = "grey55")
  curve_style <- utils::modifyList(list(col = "red", pch = 20, lty = 1), pars$series)
  draw_on_grid(ax, cvm, curve_style)
  mark_choices(x, criterion, ax)
  top_axis_active(x, ax)
}

plot_path <- function(x, index, pars) {
  ax <- lambda_axis(x$lambda)
  theta <- x$path$theta
  inert <- colSums(theta > 0) == 0L
  k <- sum(!inert)
  cols <- grDevices::hcl.colors(max(k, 2L), "Dark 3")[seq_len(k)]
  # One value per drawn input, recycled like a graphical parameter.
  style <- utils::modifyList(list(col = cols, pch = 20, lty = 1), pars$series)
  style <- lapply(style, rep_len, length.out = k)
  # On a square-root scale small and large theta are both readable, and 0 stays 0.
  root <- sqrt(theta)
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 5.1, 2.1)))
  on.exit(graphics::par(old))
  zeroed <- zeroed_note(colnames(theta)[inert])
  graphics::par(mar = graphics::par("mar") + c(max(0, length(zeroed) - 1), 0, 0, 0))
  labels <- path_label_layout(ax, root[, !inert, drop = FALSE])
  open_lambda_plot(ax, pars$frame, ylim = c(0, max(root)), yaxt = "n", left = labels$left,
                   ylab = "theta (square-root scale)",
                   main = "Correlation parameters along the penalty grid")
  ticks <- c(0, 0.01, 0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 3, 5, 10, 20, 30, 50, 100)
  ticks <- ticks[ticks <= 1.05 * max(theta)]
  graphics::axis(2, at = sqrt(ticks), labels = format(ticks, drop0trailing = TRUE), las = 1,
                 cex.axis = 0.8)
  graphics::abline(h = 0, col = "grey80")
  for (j in seq_len(k)) {
    draw_on_grid(ax, root[, which(!inert)[j]], lapply(style, `[[`, j))
  }
  label_lines(ax, root[, !inert, drop = FALSE], style$col, labels$cex)
  graphics::abline(v = ax$at[index], lty = 3, lwd = 2, col = "red")
  line_label(ax$at[index], "chosen")
  top_axis_active(x, ax)
  if (length(zeroed)) {
    graphics::mtext(zeroed, side = 1, line = 4 + seq_along(zeroed) - 1, cex = 0.8,
                    col = "grey30")
  }
}

# The path plot's note of the inputs at 0 on the whole grid, in at most two
# lines as wide as the plot region (the rest counted).
zeroed_note <- function(names) {
  if (!length(names)) return(character(0))
  wrap_names(names, width = graphics::par("pin")[1L], cex = 0.8,
             lead = paste0("At 0 on the whole grid (", length(names), "):"))
}

# Size of the input names left of the path and the room they need there, in
# grid steps (open_lambda_plot()'s `left`): the names stand one above the
# other in the plot's height, and the leader lines take 0.6 of a step.
path_label_layout <- function(ax, y) {
  pin <- graphics::par("pin")
  cex <- label_cex(ncol(y), pin[2L], largest = 0.75)
  if (ncol(y) == 0L) return(list(cex = cex, left = 2))
  width <- max(graphics::strwidth(colnames(y), units = "inches", cex = cex))
  share <- min(0.4, width / pin[1L])
  span <- diff(range(ax$at)) / ax$step + 0.5
  list(cex = cex, left = max(2, (0.9 + share * span) / (1 - share)))
}

plot_loo <- function(x, par, pars) {
  loo <- loo_predict(x, par$lambda)
  half <- predictive_quantile(x, 0.95) * sqrt(loo$var)
  lo <- loo$fit - half
  hi <- loo$fit + half
  out <- x$y < lo | x$y > hi
  defaults <- list(type = "n", ylim = finite_limits(lo, hi, x$y),
                   xlab = "Observed response", ylab = "Leave-one-out prediction",
                   main = "Leave-one-out predictions with 95% intervals",
                   sub = paste0(sum(!out), " of ", length(out), " intervals cover the ",
                                "observation; lambda = ", format(par$lambda, digits = 3)))
  do.call(graphics::plot, c(list(x$y, loo$fit), utils::modifyList(defaults, pars$frame)))
  graphics::abline(0, 1, col = "grey40")
  user <- pars$series
  on_bars <- names(user) %in% c("lty", "lwd")
  do.call(graphics::segments,
          c(list(x$y, lo, x$y, hi),
            utils::modifyList(list(col = ifelse(out, "red", "grey60")), user[on_bars])))
  do.call(graphics::points,
          c(list(x$y, loo$fit),
            utils::modifyList(list(pch = 20, col = ifelse(out, "red", "black")),
                              user[!on_bars])))
}

# Positions of a penalty grid on the horizontal axis: log(lambda), with the
# penalty 0 placed two grid steps left of the smallest positive value, beyond
# an axis break.
lambda_axis <- function(lambda) {
  pos <- lambda > 0
  at <- numeric(length(lambda))
  at[pos] <- log(lambda[pos])
  step <- if (sum(pos) > 1L) stats::median(diff(sort(at[pos]))) else 1
  zero <- !pos
  if (any(zero)) at[zero] <- if (any(pos)) min(at[pos]) - 2 * step else 0
  list(at = at, zero = zero, step = step)
}

# An empty frame over the lambda axis; `user` (the user's frame parameters)
# replaces the defaults, including those given in `...`.
open_lambda_plot <- function(ax, user, ..., left = 0.5) {
  xlim <- range(ax$at) + c(-left, 0.5) * ax$step
  args <- utils::modifyList(list(type = "n", xlim = xlim, xaxt = "n",
                                 xlab = expression(log(lambda)), ...), user)
  # The title goes above the count of active inputs on the top axis.
  title_args <- args[intersect(names(args), c("main", "cex.main", "col.main", "font.main"))]
  args$main <- ""
  do.call(graphics::plot, c(list(ax$at, rep(NA_real_, length(ax$at))), args))
  do.call(graphics::title, c(title_args, line = 3))
  pos_at <- ax$at[!ax$zero]
  ticks <- if (length(pos_at)) pretty(pos_at) else numeric(0)
  ticks <- ticks[ticks >= min(pos_at, Inf) - 0.5 * ax$step &
                   ticks <= max(pos_at, -Inf) + 0.5 * ax$step]
  labels <- as.list(ticks)
  if (any(ax$zero)) {
    ticks <- c(ax$at[ax$zero][1L], ticks)
    labels <- c(list(quote(lambda == 0)), labels)
  }
  # One axis() call, so that where labels would overlap R leaves out the later
  # ones (tick labels of log(lambda)), never the label of lambda = 0.
  graphics::axis(1, at = ticks, labels = as.expression(labels))
  if (any(ax$zero)) {
    zero_at <- ax$at[ax$zero][1L]
    axis_break(zero_at + ax$step)
    graphics::abline(v = zero_at + ax$step, col = "grey85", lty = 1)
  }
}

# Two short slanted strokes across the horizontal axis at `at`.
axis_break <- function(at) {
  usr <- graphics::par("usr")
  dx <- 0.008 * diff(usr[1:2])
  dy <- 0.02 * diff(usr[3:4])
  y0 <- usr[3]
  old <- graphics::par(xpd = TRUE)
  on.exit(graphics::par(old))
  graphics::rect(at - dx, y0 - dy, at + dx, y0 + dy, col = "white", border = NA)
  for (off in c(-dx, dx)) {
    graphics::segments(at + off - dx / 2, y0 - dy, at + off + dx / 2, y0 + dy)
  }
}

# Points at every grid position; the positive penalties joined by a line, the
# penalty 0 unjoined (it lies beyond the axis break).
draw_on_grid <- function(ax, y, style) {
  on_line <- style[intersect(names(style), c("col", "lty", "lwd"))]
  do.call(graphics::lines, c(list(ax$at[!ax$zero], y[!ax$zero]), on_line))
  do.call(graphics::points, c(list(ax$at, y), style))
}

mark_choices <- function(x, criterion, ax) {
  idx <- x$index[, criterion]
  chosen <- if (criterion == x$criterion) x$rule else ""
  for (rule in c("min", "1se")) {
    emph <- rule == chosen
    graphics::abline(v = ax$at[idx[[rule]]], lty = 3, lwd = if (emph) 2 else 1,
                     col = if (emph) "red" else "grey30")
  }
  # the best score is the largest
  best <- if (criterion == "score") "max" else "min"
  labels <- if (idx[["min"]] == idx[["1se"]]) paste(best, "= 1se") else c(best, "1se")
  at <- if (idx[["min"]] == idx[["1se"]]) ax$at[idx[["min"]]] else ax$at[idx]
  # The 1se label a line lower, so that the two never overlap.
  for (i in seq_along(at)) line_label(at[i], labels[i], row = i)
}

# A label at the top of a vertical line (in text row `row` from the top), on
# its left when near the right edge.
line_label <- function(at, label, row = 1L) {
  usr <- graphics::par("usr")
  right <- at > usr[2] - 0.1 * diff(usr[1:2])
  graphics::text(at, usr[4], label, adj = c(if (right) 1.15 else -0.15, 0.3 + 1.2 * row),
                 cex = 0.75, col = "grey20")
}

top_axis_active <- function(x, ax) {
  nz <- x$path$nzero
  graphics::axis(3, at = ax$at, labels = nz, tick = FALSE, line = -0.6, cex.axis = 0.8)
  graphics::mtext("Inputs with theta > 0", side = 3, line = 1.3, cex = 0.75)
}

# Input names left of the path lines' first points, spread apart so that they
# do not overlap and stay in the frame, with a leader line where a name had
# to move. Where more names than fit the frame at the smallest readable size,
# those of the largest first theta are named.
label_lines <- function(ax, y, cols, cex) {
  if (ncol(y) == 0L) return(invisible())
  y0 <- y[1L, ]
  named <- order(-y0)[seq_len(min(length(y0), max_label_rows(graphics::par("pin")[2L])))]
  gap <- 1.2 * graphics::strheight("M", cex = cex)
  usr <- graphics::par("usr")
  pos <- spread_labels(y0[named], gap, usr[3L] + gap / 2, usr[4L] - gap / 2)
  x0 <- ax$at[1L]
  x1 <- x0 - 0.6 * ax$step
  graphics::segments(x0 - 0.1 * ax$step, y0[named], x1, pos, col = cols[named], lwd = 0.7)
  graphics::text(x1, pos, colnames(y)[named], pos = 2, offset = 0.2, cex = cex,
                 col = cols[named])
}

# The range of the values a plot draws; values that overflowed (a response near
# the largest double) cannot be drawn, which is said rather than left to plot().
finite_limits <- function(...) {
  values <- c(...)
  values <- values[!is.na(values)]
  if (!length(values) || !all(is.finite(values))) {
    abort_fit(paste0("The plot cannot be drawn: the values it shows are not finite ",
                     "(the response is too large for them to be computed)."))
  }
  range(values)
}
