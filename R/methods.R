#' Predictions from a penalised Gaussian-process fit
#'
#' Kriging predictions (see [kriging()]) from the model that [pgp()] fitted at
#' its chosen penalty, on the original scale of the response. The parameters
#' are treated as known (plug-in prediction): the uncertainty of the estimated
#' `theta`, mean, variance and nugget is not included in the standard errors.
#'
#' @param object A `"pgp"` object.
#' @param newdata Numeric matrix or data frame of inputs on their original
#'   scale. When both it and the training inputs have column names, columns
#'   are matched by name (extra columns are ignored); otherwise it must have
#'   one column per input, in the training order. Missing: the training inputs.
#' @param se.fit `TRUE` to return standard errors.
#' @param cov `TRUE` to return the full predictive covariance matrix of the
#'   rows of `newdata`.
#' @param noise `FALSE` (the default) for the uncertainty of the response
#'   surface itself; `TRUE` for that of a new observation, which adds the
#'   nugget variance `s2 * g` (negligible with the default fixed nugget,
#'   substantial when the nugget is estimated from noisy data).
#' @param ... Not used.
#' @return With `se.fit = FALSE` and `cov = FALSE`, the numeric vector of
#'   predicted means. Otherwise a list with `fit` (the means) and `se.fit`
#'   and/or `cov` as requested.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' y <- sin(4 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.05), nfolds = 3)
#' xnew <- matrix(runif(6), ncol = 2)
#' predict(fit, xnew, se.fit = TRUE)
#' @export
predict.pgp <- function(object, newdata, se.fit = FALSE, cov = FALSE, noise = FALSE,
                        ...) {
  check_flag(se.fit, "se.fit")
  check_flag(cov, "cov")
  check_flag(noise, "noise")
  xs <- if (missing(newdata) || is.null(newdata)) {
    object$x
  } else {
    scale_inputs(match_newdata(newdata, object), object$scaling)
  }
  m <- nrow(xs)
  sc <- object$scaling
  std <- object$settings$standardised
  ys <- (object$y - sc$y_center) / sc$y_scale
  krige <- function(rows) {
    kriging(ys, object$x, xs[rows, , drop = FALSE], std$s2, unname(object$theta),
            std$mu, object$g)
  }
  noise_var <- std$s2 * object$g
  if (cov) {
    pred <- krige(seq_len(m))
    sigma <- pred$Sigmap
    if (!noise) diag(sigma) <- pmax(diag(sigma) - noise_var, 0)
    mean_s <- pred$mup
    var_s <- diag(sigma)
  } else {
    # Blocks of rows bound the memory of the m x m covariance that kriging()
    # forms; only its diagonal is needed here.
    blocks <- split(seq_len(m), (seq_len(m) - 1L) %/% 1000L)
    preds <- lapply(blocks, function(rows) {
      p <- krige(rows)
      list(mean = p$mup, var = diag(p$Sigmap))
    })
    mean_s <- unlist(lapply(preds, `[[`, "mean"), use.names = FALSE)
    var_s <- unlist(lapply(preds, `[[`, "var"), use.names = FALSE)
    if (!noise) var_s <- var_s - noise_var
  }
  fit <- sc$y_center + sc$y_scale * mean_s
  names(fit) <- if (!missing(newdata) && !is.null(newdata)) rownames(newdata)
  if (!se.fit && !cov) return(fit)
  out <- list(fit = fit)
  if (se.fit) {
    out$se.fit <- sc$y_scale * sqrt(pmax(var_s, 0))
    names(out$se.fit) <- names(fit)
  }
  if (cov) out$cov <- sc$y_scale^2 * sigma
  out
}

# newdata as a numeric matrix with the training inputs' columns, in their order.
match_newdata <- function(newdata, object) {
  if (is.numeric(newdata) && is.null(dim(newdata)) &&
      length(newdata) == length(object$theta)) {
    newdata <- matrix(newdata, nrow = 1L, dimnames = list(NULL, names(object$theta)))
  }
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (!is.matrix(newdata)) {
    stop("`newdata` must be a numeric matrix or data frame.", call. = FALSE)
  }
  inputs <- names(object$theta)
  given <- colnames(newdata)
  if (!is.null(given) && !isTRUE(object$settings$default_names)) {
    missing_cols <- setdiff(inputs, given)
    if (length(missing_cols) > 0L) {
      stop("`newdata` lacks the input column(s) ", paste(missing_cols, collapse = ", "),
           ".", call. = FALSE)
    }
    newdata <- newdata[, inputs, drop = FALSE]
  } else if (ncol(newdata) != length(inputs)) {
    stop("`newdata` must have ", length(inputs), " columns, one per input, not ",
         ncol(newdata), ".", call. = FALSE)
  }
  check_inputs(newdata, "newdata", d = length(inputs))
}

#' Correlation parameters of a penalised Gaussian-process fit
#'
#' @param object A `"pgp"` object.
#' @param scale `"unit"` for `theta` on the inputs rescaled to `[0, 1]` by
#'   their training ranges, as fitted; `"original"` for the same parameters in
#'   the units of the original inputs (`theta_k / range_k^2`).
#' @param ... Not used.
#' @return The named vector of correlation parameters at the chosen penalty,
#'   one per input. Inputs whose value is exactly 0 are inactive: the fitted
#'   model does not depend on them.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- sin(5 * x[, 1])
#' fit <- pgp(x, y, lambda = c(0, 0.1), nfolds = 3)
#' coef(fit)
#' names(which(coef(fit) > 0))
#' @export
coef.pgp <- function(object, scale = c("unit", "original"), ...) {
  scale <- match_choice(scale, c("unit", "original"), "scale")
  if (scale == "unit") object$theta else object$theta / object$scaling$x_range^2
}

#' Log-likelihood of a penalised Gaussian-process fit
#'
#' The unpenalised Gaussian log-likelihood of the response, on its original
#' scale, at the parameters [pgp()] fitted at the chosen penalty. The degrees
#' of freedom count the active correlation parameters (those above 0), the
#' process variance, and the mean and nugget when they are estimated; the
#' penalty's own shrinkage is not accounted for.
#'
#' @param object A `"pgp"` object.
#' @param ... Not used.
#' @return An object of class `"logLik"` with attributes `df` and `nobs`.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(40), ncol = 2)
#' fit <- pgp(x, sin(4 * x[, 1]), lambda = c(0, 0.1), nfolds = 3)
#' logLik(fit)
#' AIC(fit)
#' @export
logLik.pgp <- function(object, ...) {
  structure(object$loglik, df = pgp_df(object), nobs = length(object$y),
            class = "logLik")
}

pgp_df <- function(object) {
  s <- object$settings
  sum(object$theta > 0) + s$mu + 1L + (s$nugget == "estimate")
}

#' Print, summarise and plot a penalised Gaussian-process fit
#'
#' `print()` shows the penalty chosen, a table of the best (`min`) and
#' one-standard-error (`1se`) grid positions of every cross-validation
#' criterion and the active inputs. `summary()` adds the fitted parameters.
#' `plot()` draws a cross-validation curve against `log(lambda)`.
#'
#' In the table and the plot, `mse` and `dpe` are sums over a fold's held-out
#' points averaged over the folds, and `score` is larger when better (its `min`
#' row is the largest value). Standard errors are only available for `md` (see
#' [pgp()]). In the plot the penalty 0, which has no logarithm, is drawn one
#' grid step to the left of the smallest positive penalty and labelled 0; error
#' bars of one standard error are drawn where known, and dotted vertical lines
#' mark the `min` and `1se` positions (the chosen one in red when `criterion`
#' is the one that chose the penalty).
#'
#' @param x,object A `"pgp"` object (`x` is a `"summary.pgp"` object for its
#'   print method).
#' @param digits Significant digits to print.
#' @param criterion The criterion to plot: `"mse"`, `"score"`, `"dpe"` or
#'   `"md"`; by default the one that chose the penalty.
#' @param ... For `plot()`, graphical parameters passed to
#'   [graphics::plot.default()]; otherwise not used.
#' @return `print()` and `plot()` return their argument invisibly; `summary()`
#'   returns an object of class `"summary.pgp"`.
#' @seealso [pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.01, 0.1, 1), nfolds = 3)
#' print(fit)
#' summary(fit)
#' plot(fit)
#' plot(fit, criterion = "md")
#' @name pgp-methods
NULL

#' @rdname pgp-methods
#' @export
print.pgp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(pgp_header(x), sep = "\n")
  cat("\nCross-validation over ", length(x$lambda), " penalty value",
      if (length(x$lambda) > 1L) "s", ":\n", sep = "")
  print(cv_table(x, digits), row.names = FALSE)
  cat("\n")
  cat(active_lines(x), sep = "\n")
  if (x$convergence != 0L) {
    cat("Note: the optimiser of the final fit ended with code ", x$convergence,
        " (see ?optim).\n", sep = "")
  }
  invisible(x)
}

#' @rdname pgp-methods
#' @export
summary.pgp <- function(object, ...) {
  coefficients <- data.frame(
    theta = object$theta, theta_original = coef.pgp(object, scale = "original"),
    active = object$theta > 0, row.names = names(object$theta)
  )
  structure(list(
    call = object$call, header = pgp_header(object), cv_table = cv_table(object, 4L),
    coefficients = coefficients,
    parameters = c(mu = object$mu, s2 = object$s2, g = object$g),
    logLik = logLik.pgp(object), convergence = object$convergence,
    lambda_range = range(object$lambda), lambda_max = object$lambda_max
  ), class = "summary.pgp")
}

#' @rdname pgp-methods
#' @export
print.summary.pgp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$header, sep = "\n")
  cat("Grid: ", format(x$lambda_range[1], digits = digits), " to ",
      format(x$lambda_range[2], digits = digits),
      if (is.finite(x$lambda_max)) " (automatic)" else " (user)", "\n\n", sep = "")
  cat("Cross-validation:\n")
  print(x$cv_table, row.names = FALSE)
  cat("\nCorrelation parameters (theta on inputs rescaled to [0, 1], and in original units):\n")
  print(format(x$coefficients, digits = digits))
  cat("\nMean, process variance and nugget:\n")
  print(signif(x$parameters, digits))
  ll <- x$logLik
  cat("\nLog-likelihood: ", format(as.numeric(ll), digits = digits),
      " (df = ", attr(ll, "df"), ")", "   optimiser code: ", x$convergence, "\n", sep = "")
  invisible(x)
}

#' @rdname pgp-methods
#' @export
plot.pgp <- function(x, criterion = x$criterion, ...) {
  criterion <- match_choice(criterion, c("mse", "score", "dpe", "md"), "criterion")
  cvm <- x$cvm[, criterion]
  if (all(is.na(cvm))) {
    stop("`criterion` \"", criterion, "\" was not computed for this fit ",
         "(leave-one-out cross-validation computes \"mse\" only).", call. = FALSE)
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

pgp_header <- function(x) {
  s <- x$settings
  c(paste0("Penalised Gaussian process: ", toupper(s$penalty), " penalty, ",
           length(x$y), " observations, ", length(x$theta), " inputs"),
    paste0("Penalty chosen by ", x$nfolds, "-fold cross-validation (", x$criterion,
           ", ", x$rule, "): lambda = ", format(x$lambda_opt, digits = 4),
           " (position ", x$index_opt, " of ", length(x$lambda), ")"))
}

# One row per criterion and rule: the grid position, its lambda, the
# cross-validated mean and its standard error.
cv_table <- function(x, digits) {
  crit <- colnames(x$index)[!is.na(x$index[1, ])]
  rows <- expand.grid(rule = c("min", "1se"), criterion = crit, stringsAsFactors = FALSE)
  idx <- x$index[cbind(rows$rule, rows$criterion)]
  data.frame(
    Criterion = ifelse(rows$rule == "min", rows$criterion, ""),
    Rule = rows$rule, Lambda = signif(x$lambda[idx], digits), Index = idx,
    Measure = signif(x$cvm[cbind(idx, match(rows$criterion, colnames(x$cvm)))], digits),
    SE = signif(x$cvsd[cbind(idx, match(rows$criterion, colnames(x$cvsd)))], digits),
    check.names = FALSE
  )
}

active_lines <- function(x) {
  active <- x$theta > 0
  out <- paste0("Active inputs (", sum(active), " of ", length(active), "): ",
                if (any(active)) paste(names(x$theta)[active], collapse = ", ") else "none")
  if (any(!active)) {
    out <- c(out, paste0("Inactive inputs (theta = 0): ",
                         paste(names(x$theta)[!active], collapse = ", ")))
  }
  out
}
