# New inputs for the methods that predict: matched to the fit's inputs,
# rescaled as the training inputs were, and made safe to compute with.

# newdata as a numeric matrix with the fit's input columns, in their order:
# matched by name when newdata has column names, by position otherwise.
# Logical values count as numbers, as in pgp()'s `x`; NA is allowed with
# `allow_na` (Inf never).
match_newdata <- function(newdata, object, call, allow_na = FALSE) {
  inputs <- names(object$theta)
  d <- length(inputs)
  if ((is.numeric(newdata) || is.logical(newdata)) && is.null(dim(newdata))) {
    if (length(newdata) != d) {
      abort_input(paste0("`newdata` must be a matrix or data frame of inputs, or one ",
                         "point as a vector of ", d, " values, not ", length(newdata),
                         "."), call)
    }
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  }
  if (!is.matrix(newdata) && !is.data.frame(newdata)) {
    abort_input(paste0("`newdata` must be a numeric matrix or data frame, not ",
                       describe_value(newdata), "."), call)
  }
  check_matrix_storage(newdata, "newdata", call)
  given <- colnames(newdata)
  if (!is.null(given)) {
    twice <- unique(given[duplicated(given) & given %in% inputs])
    if (length(twice)) {
      abort_input(paste0("`newdata` must have one column per input; ",
                         paste0("`", twice, "`", collapse = ", "),
                         if (length(twice) > 1L) " appear" else " appears", " twice."), call)
    }
    absent <- setdiff(inputs, given)
    if (length(absent)) {
      abort_input(paste0("`newdata` must have a column for every input of the fit; ",
                         "missing: ", paste(absent, collapse = ", "), "."), call)
    }
    newdata <- newdata[, inputs, drop = FALSE]
  } else if (ncol(newdata) != d) {
    abort_input(paste0("`newdata` must have ", d, " columns, one per input, not ",
                       ncol(newdata), "."), call)
  }
  if (is.data.frame(newdata)) {
    if (!all(vapply(newdata, function(v) is.numeric(v) || is.logical(v), logical(1)))) {
      abort_input("`newdata` must have numeric input columns.", call)
    }
    # as.matrix() makes a zero-row data frame a logical matrix.
    newdata <- as.matrix(newdata)
  }
  if (!(is.numeric(newdata) || is.logical(newdata))) {
    abort_input(paste0("`newdata` must be a numeric matrix or data frame, not ",
                       describe_value(newdata), "."), call)
  }
  storage.mode(newdata) <- "double"
  bad <- if (allow_na) is.infinite(newdata) else !is.finite(newdata)
  if (any(bad)) {
    abort_input(paste0("`newdata` must hold finite numbers only",
                       if (allow_na) " (or NA)" else " (no NA, NaN or Inf)", "."), call)
  }
  colnames(newdata) <- inputs
  newdata
}

# newdata on the fit's rescaled inputs for predictions at grid position `at`.
# An input whose theta is 0 there does not enter them: its values are set to
# 0, so that NA or any magnitude is harmless. An NA in an active input leaves
# its row NA. Rows far outside the training range of an active input are
# warned about; values so far out that their correlation with every run is 0
# are moved in to where it already is, so that rescaled values beyond the
# largest double still give the limit (the mean and the process variance).
# That move would change the correlation of two such points with each other,
# so a joint covariance (`cov`) takes only values whose squares are doubles.
newdata_inputs <- function(newdata, object, at, cov, call) {
  x <- match_newdata(newdata, object, call, allow_na = TRUE)
  xs <- scale_inputs(x, object$scaling)
  theta <- unname(at$theta)
  xs[, theta == 0] <- 0
  active <- which(theta > 0)
  warn_far_extrapolation(xs[, active, drop = FALSE], object$x[, active, drop = FALSE], x)
  if (cov) {
    check_joint_magnitude(xs[, active, drop = FALSE], x, call)
    return(xs)
  }
  for (k in active) {
    # beyond `reach` every correlation with a run is exp(-1e6) or less: 0
    reach <- sqrt(1e6 / theta[k])
    lo <- min(object$x[, k]) - reach
    hi <- max(object$x[, k]) + reach
    xs[, k] <- pmin(pmax(xs[, k], lo), hi)
  }
  xs
}

# More than one training range beyond either end of an active input's range.
far_outside <- function(xs, x_train) {
  lo <- apply(x_train, 2L, min)
  hi <- apply(x_train, 2L, max)
  width <- pmax(hi - lo, .Machine$double.eps)
  out <- sweep(xs, 2L, lo - width, `<`) | sweep(xs, 2L, hi + width, `>`)
  out[is.na(out)] <- FALSE
  out
}

warn_far_extrapolation <- function(xs, x_train, x) {
  far <- far_outside(xs, x_train)
  if (!any(far)) return(invisible())
  rows <- which(rowSums(far) > 0)
  inputs <- colnames(x_train)[colSums(far) > 0]
  shown <- if (length(rows) > 5L) paste0(paste(rows[1:5], collapse = ", "), ", ...")
           else paste(rows, collapse = ", ")
  tavrin_warn(paste0(length(rows), " row", if (length(rows) > 1L) "s", " of `newdata` (",
                     shown, ") ", if (length(rows) > 1L) "lie" else "lies",
                     " more than one training range outside the range of ",
                     "active input", if (length(inputs) > 1L) "s", " ",
                     paste0("`", inputs, "`", collapse = ", "), ": predictions there ",
                     "are extrapolations, which revert towards the fitted mean and ",
                     "process variance."),
              "tavrin_warning_extrapolation")
}

# Rescaled values whose squared differences overflow (from about 1e154).
check_joint_magnitude <- function(xs, x, call) {
  huge <- which(!is.na(xs) & !(abs(xs) < 1e150), arr.ind = TRUE)
  if (nrow(huge) == 0L) return(invisible())
  k <- huge[1L, 2L]
  abort_input(paste0("`newdata` column `", colnames(xs)[k], "` holds ",
                     format(x[huge[1L, 1L], colnames(xs)[k]]), ", too far outside its ",
                     "training range for a joint covariance or draws; predictions ",
                     "without `cov` take it."), call)
}

# New training runs (add_runs()): finite, and near enough to the others that
# their squared differences on the rescaled inputs stay doubles.
new_runs_inputs <- function(newdata, object, call) {
  x <- match_newdata(newdata, object, call)
  xs <- scale_inputs(x, object$scaling)
  huge <- which(!(abs(xs) < 1e150), arr.ind = TRUE)
  if (nrow(huge)) {
    k <- huge[1L, 2L]
    abort_input(paste0("`newdata` column `", colnames(xs)[k], "` holds ",
                       format(x[huge[1L, 1L], k]), ", too far outside the training range ",
                       "of the fit to be added to it; refit with pgp()."), call)
  }
  xs
}

# Predictions at the rows `known` spread back over all rows, NA elsewhere.
with_missing_rows <- function(pred, known) {
  if (all(known)) return(pred)
  m <- length(known)
  spread <- function(v) if (!is.null(v)) replace(rep(NA_real_, m), known, v)
  out <- list(mean = spread(pred$mean), var = if (!is.null(pred$var)) spread(pred$var))
  if (!is.null(pred$cov)) {
    out$cov <- matrix(NA_real_, m, m)
    out$cov[known, known] <- pred$cov
  }
  out
}
