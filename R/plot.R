#' @rdname pgp-methods
#' @export
plot.pgp <- function(x, criterion = x$criterion, ...) {
  here <- user_call(sys.call())
  criterion <- check_choice(criterion, c("mse", "score", "dpe", "md"), call = here)
  cvm <- x$cvm[, criterion]
  if (all(is.na(cvm))) {
    abort_input(paste0("`criterion` \"", criterion, "\" was not computed for this fit ",
                       "(leave-one-out cross-validation computes \"mse\" only)."), here)
  }
  at <- log_lambda_positions(x$lambda)
  se <- x$cvsd[, criterion]
  lo <- cvm - ifelse(is.na(se), 0, se)
  hi <- cvm + ifelse(is.na(se), 0, se)
  labels <- c(mse = "mse (sum over held-out fold)", score = "score (larger is better)",
              dpe = "dpe (sum over held-out fold)", md = "Mahalanobis distance")
  dots <- list(...)
  defaults <- list(x = at, y = cvm, type = "b", pch = 20, ylim = range(lo, hi, na.rm = TRUE),
                   xlab = "log(lambda)", ylab = labels[[criterion]],
                   main = paste0(x$nfolds, "-fold cross-validation"), xaxt = "n")
  do.call(graphics::plot, utils::modifyList(defaults, dots))
  ticks <- if (any(x$lambda > 0)) pretty(at[x$lambda > 0]) else numeric(0)
  if (any(x$lambda == 0)) {
    zero <- at[x$lambda == 0]
    graphics::axis(1, at = zero, labels = "0")
    # Keep the tick labels of the log scale clear of the 0 label.
    ticks <- ticks[ticks > zero + attr(at, "step") / 2]
  }
  graphics::axis(1, at = ticks)
  has_se <- !is.na(se) & se > 0
  if (any(has_se)) {
    graphics::arrows(at[has_se], lo[has_se], at[has_se], hi[has_se], angle = 90,
                     code = 3, length = 0.03, col = "grey40")
  }
  chosen <- if (criterion == x$criterion) x$rule else ""
  marks <- x$index[, criterion]
  for (rule in c("min", "1se")) {
    graphics::abline(v = at[marks[[rule]]], lty = 3,
                     col = if (rule == chosen) "red" else "grey30")
  }
  graphics::mtext(c("min", "1se"), side = 3, line = c(0.2, 0.9),
                  at = at[marks], cex = 0.7)
  invisible(x)
}

# x positions for a penalty grid: log(lambda), with 0 one grid step left of the
# smallest positive value.
log_lambda_positions <- function(lambda) {
  pos <- lambda > 0
  at <- numeric(length(lambda))
  at[pos] <- log(lambda[pos])
  step <- if (sum(pos) > 1L) stats::median(diff(sort(at[pos]))) else 1
  if (any(!pos)) at[!pos] <- if (any(pos)) min(at[pos]) - step else 0
  structure(at, step = step)
}

