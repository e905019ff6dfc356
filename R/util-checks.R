# Errors and argument checks.
#
# Every error the package raises itself goes through tavrin_abort(), so it
# carries the class "tavrin_error" plus a specific subclass, and a short call
# that names only the user-facing function (the full call may hold kilobytes of
# data). Messages name the argument the user passed, in one form:
# "`nfolds` must be a whole number between 2 and 80, not 0."

tavrin_abort <- function(message, class = "tavrin_error_input", call = NULL, ...) {
  stop(errorCondition(message, ..., class = c(class, "tavrin_error"), call = call))
}

abort_input <- function(message, call = NULL) {
  tavrin_abort(message, "tavrin_error_input", call)
}

abort_fit <- function(message, call = NULL, ...) {
  tavrin_abort(message, "tavrin_error_fit", call, ...)
}

# The numerical failures the fitting code expects (a matrix not positive
# definite even with jitter, a non-finite objective or gradient): the only
# errors an optimiser start may fail by. Any other error is not caught.
abort_numeric <- function(message, call = NULL) {
  tavrin_abort(message, c("tavrin_error_numeric", "tavrin_error_fit"), call)
}

# A classed warning, for results that are valid but rarely what was meant.
tavrin_warn <- function(message, class = "tavrin_warning_fit", call = NULL) {
  warning(warningCondition(message, class = c(class, "tavrin_warning"), call = call))
}

# The call of a user-facing function reduced to its name, e.g. `pgp()`.
user_call <- function(call) {
  if (is.call(call) && (is.name(call[[1L]]) || is.call(call[[1L]]))) as.call(list(call[[1L]]))
}

# A short description of a value for "not ..." in messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return(paste0("a factor of length ", length(x)))
  if (is.function(x)) return("a function")
  if (is.list(x)) return("a list")
  if (length(x) == 1L && is.null(dim(x)) && (is.atomic(x))) {
    if (is.na(x)) return(if (is.character(x)) "NA_character_" else "NA")
    if (is.character(x)) return(paste0("\"", x, "\""))
    if (is.numeric(x) || is.logical(x)) return(format(x, digits = 6))
  }
  # a short vector is shown as the user would type it
  if (length(x) %in% 2:4 && is.null(dim(x)) && (is.numeric(x) || is.logical(x))) {
    return(paste0("c(", paste(vapply(x, describe_value, ""), collapse = ", "), ")"))
  }
  what <- if (is.matrix(x)) "matrix" else "vector"
  type <- typeof(x)
  paste0(if (grepl("^[aeiou]", type)) "an " else "a ", type, " ", what, if (is.null(dim(x))) paste0(" of length ", length(x))
         else paste0(" of dimension ", paste(dim(x), collapse = " x ")))
}

not_value <- function(x) paste0(", not ", describe_value(x), ".")

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

is_number <- function(x) is.numeric(x) && length(x) == 1L && is.null(dim(x)) && is.finite(x)

check_flag <- function(x, arg = deparse(substitute(x)), call = user_call(sys.call(-1))) {
  force(arg)  # before `x` is modified, while substitute() still sees the caller's name
  if (!is_flag(x)) abort_input(paste0("`", arg, "` must be TRUE or FALSE", not_value(x)), call)
  invisible(x)
}

# A single finite number in [min, max] (or (min, max] etc. with open = "left",
# "right" or "both"). Returns it as double.
check_number <- function(x, min = -Inf, max = Inf, open = "none",
                         arg = deparse(substitute(x)), call = user_call(sys.call(-1))) {
  force(arg)
  lo_ok <- if (open %in% c("left", "both")) function(v) v > min else function(v) v >= min
  hi_ok <- if (open %in% c("right", "both")) function(v) v < max else function(v) v <= max
  if (!is_number(x) || !lo_ok(x) || !hi_ok(x)) {
    abort_input(paste0("`", arg, "` must be ", range_phrase("a finite number", min, max, open),
                       not_value(x)), call)
  }
  as.numeric(x)
}

# A single whole number in [min, max]. Returns it as integer.
check_whole <- function(x, min = -Inf, max = Inf, arg = deparse(substitute(x)),
                        call = user_call(sys.call(-1))) {
  force(arg)
  if (!is_number(x) || x != round(x) || x < min || x > max) {
    abort_input(paste0("`", arg, "` must be ", range_phrase("a whole number", min, max),
                       not_value(x)), call)
  }
  as.integer(x)
}

# A bound as a reader writes it: whole numbers in full (100,000 rather than
# 1e+05), others as format() gives them.
format_bound <- function(x) {
  if (x == round(x) && abs(x) < 1e15) return(formatC(x, format = "f", digits = 0, big.mark = ","))
  format(x)
}

range_phrase <- function(what, min, max, open = "none") {
  lo <- if (open %in% c("left", "both")) "greater than" else "at least"
  hi <- if (open %in% c("right", "both")) "less than" else "at most"
  if (is.finite(min) && is.finite(max) && open == "none") {
    return(paste0(what, " between ", format_bound(min), " and ", format_bound(max)))
  }
  if (is.finite(min) && is.finite(max)) {
    return(paste0(what, " ", lo, " ", format_bound(min), " and ", hi, " ", format_bound(max)))
  }
  if (is.finite(min)) {
    if (min == 0 && open == "none") return(paste0("a non-negative ", sub("^a ", "", what)))
    if (min == 0) return(paste0("a positive ", sub("^a ", "", what)))
    return(paste0(what, " ", lo, " ", format_bound(min)))
  }
  if (is.finite(max)) return(paste0(what, " ", hi, " ", format_bound(max)))
  paste0(what, " (finite)")
}

# One of `choices`; the full default vector means the first choice.
check_choice <- function(x, choices, arg = deparse(substitute(x)),
                         call = user_call(sys.call(-1))) {
  force(arg)
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_input(paste0("`", arg, "` must be one of ",
                       paste0("\"", choices, "\"", collapse = ", "), not_value(x)), call)
  }
  x
}

# A finite double matrix from a numeric (or logical) matrix or data frame.
# With `min_rows`, column names are completed (x1, x2, ... where missing) and
# at least one column and `min_rows` rows are required.
check_input_matrix <- function(x, arg = deparse(substitute(x)),
                               call = user_call(sys.call(-1)), min_rows = NULL) {
  force(arg)
  if (is.data.frame(x)) {
    if (!all(vapply(x, function(v) is.numeric(v) || is.logical(v), logical(1)))) {
      abort_input(paste0("`", arg, "` must have numeric columns only."), call)
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort_input(paste0("`", arg, "` must be a numeric matrix or data frame",
                       not_value(x)), call)
  }
  check_matrix_storage(x, arg, call)
  if (!all(is.finite(x))) {
    abort_input(paste0("`", arg, "` must hold finite numbers only (no NA, NaN or Inf)."),
                call)
  }
  storage.mode(x) <- "double"
  if (!is.null(min_rows)) {
    if (ncol(x) == 0L) abort_input(paste0("`", arg, "` must have at least one column."), call)
    if (nrow(x) < min_rows) {
      abort_input(paste0("`", arg, "` must have at least ", min_rows, " rows, not ",
                         nrow(x), "."), call)
    }
    colnames(x) <- complete_names(colnames(x), ncol(x))
  }
  x
}

complete_names <- function(nm, d) {
  if (is.null(nm)) nm <- paste0("x", seq_len(d))
  blank <- is.na(nm) | nm == ""
  nm[blank] <- paste0("x", which(blank))
  make.unique(nm)
}

# A finite numeric response vector of length n (a one-column matrix or data
# frame is accepted); `per` says what each value belongs to. `constant = FALSE`
# refuses a constant response.
check_response <- function(y, n, arg = deparse(substitute(y)),
                           call = user_call(sys.call(-1)), constant = FALSE,
                           per = "row of `x`") {
  force(arg)
  if (is.data.frame(y) && ncol(y) == 1L) y <- y[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) y <- y[, 1L]
  # a one-dimensional array, as tapply() returns, is a vector to lm() too
  if (is.array(y) && length(dim(y)) == 1L) y <- as.vector(y)
  if (is.factor(y)) {
    abort_input(paste0("`", arg, "` must be a numeric vector, not a factor; convert a ",
                       "factor of numbers with as.numeric(as.character(", arg, "))."), call)
  }
  if (!is.numeric(y) || !is.null(dim(y))) {
    abort_input(paste0("`", arg, "` must be a numeric vector", not_value(y)), call)
  }
  if (length(y) != n) {
    abort_input(paste0("`", arg, "` must have ", n, " values (one per ", per, "), not ",
                       length(y), "."), call)
  }
  if (!all(is.finite(y))) {
    abort_input(paste0("`", arg, "` must hold finite numbers only (no NA, NaN or Inf)."),
                call)
  }
  if (!constant && n > 0L && all(y == y[1L])) {
    abort_input(paste0("`", arg, "` must not be constant."), call)
  }
  as.numeric(y)
}

# Optimiser starts: a finite matrix with one start per row, `d` theta columns
# plus a nugget column when the nugget is estimated (`extra_allowed`: the
# nugget column is optional). A plain vector is one start.
check_initialvals <- function(x, d, g_est, arg = deparse(substitute(x)),
                              call = user_call(sys.call(-1)), nugget_optional = FALSE) {
  force(arg)
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, nrow = 1L)
  ok_cols <- if (!g_est) d else if (nugget_optional) c(d, d + 1L) else d + 1L
  if (!is.matrix(x) || !is.numeric(x) || !(ncol(x) %in% ok_cols) || nrow(x) == 0L ||
      !all(is.finite(x))) {
    abort_input(paste0(
      "`", arg, "` must be a finite numeric matrix with one start per row and ",
      if (!g_est) paste0(d, " columns (one per input)")
      else if (nugget_optional) paste0(d, " or ", d + 1L, " columns (one per input, then ",
                                       "optionally the nugget)")
      else paste0(d + 1L, " columns (one per input, then the nugget)"),
      not_value(x)), call)
  }
  storage.mode(x) <- "double"
  unname(x)
}

# Starts inside the bounds the optimiser keeps to: theta in `theta_bounds`, a
# nugget in (0, 1].
check_initialvals_bounds <- function(x, d, theta_bounds, call) {
  theta <- x[, seq_len(d), drop = FALSE]
  if (any(theta < theta_bounds[1L] | theta > theta_bounds[2L])) {
    abort_input(paste0("`initialvals` must hold theta starts between ", format(theta_bounds[1L]),
                       " and ", format(theta_bounds[2L]), " (`theta_bounds`) in its first ",
                       d, " columns; found ", format(theta[theta < theta_bounds[1L] |
                                                             theta > theta_bounds[2L]][1L]),
                       "."), call)
  }
  if (ncol(x) > d && any(x[, d + 1L] <= 0 | x[, d + 1L] > 1)) {
    abort_input(paste0("`initialvals` must hold nugget starts greater than 0 and at most 1 ",
                       "in its last column; found ",
                       format(x[x[, d + 1L] <= 0 | x[, d + 1L] > 1, d + 1L][1L]), "."), call)
  }
  invisible(x)
}

# Arguments that reached `...` of a method that takes none: an error naming
# them, never silently ignored.
check_dots_empty <- function(..., call = user_call(sys.call(-1))) {
  if (...length() == 0L) return(invisible())
  given <- names(as.list(substitute(list(...)))[-1L])
  if (is.null(given)) given <- rep("", ...length())
  abort_unknown_args(given, call)
}

# An error naming arguments that a function does not take ("" for unnamed ones).
abort_unknown_args <- function(given, call) {
  if ("weights" %in% given) {
    abort_input(paste0("`weights` are not supported: the likelihood weighs every run ",
                       "alike. For runs of unequal noise, `nugget = \"estimate\"` fits a ",
                       "common noise level; repeat a run to give it more weight."), call)
  }
  what <- ifelse(nzchar(given), paste0("`", given, "`"), "an unnamed argument")
  abort_input(paste0("Unknown argument", if (length(what) > 1L) "s", ": ",
                     paste(unique(what), collapse = ", "), "."), call)
}

# A coverage probability, strictly between 0 and 1.
check_level <- function(x, arg = deparse(substitute(x)), call = user_call(sys.call(-1))) {
  force(arg)
  check_number(x, 0, 1, "both", arg = arg, call = call)
}

# R never makes a matrix whose dims disagree with its length, but unserialize() and C
# code can; the compiled routines refuse one too.
check_matrix_storage <- function(x, arg, call) {
  dims <- dim(x)
  if (is.matrix(x) && (anyNA(dims) || any(dims < 0L) ||
                       prod(as.numeric(dims)) != length(x))) {
    abort_input(paste0("`", arg, "` is not a valid matrix: its dim attribute c(",
                       paste(dims, collapse = ", "), ") does not match its length ",
                       length(x), "."), call)
  }
  invisible(x)
}

# A penalty grid: finite non-negative values, small enough that the penalty of
# any theta stays finite (beyond 1e100 every input is dropped anyway).
check_penalty_grid <- function(lambda, arg, call) {
  if (!is.numeric(lambda) || length(lambda) == 0L || !all(is.finite(lambda)) ||
      any(lambda < 0) || any(lambda > max_lambda)) {
    abort_input(paste0("`", arg, "` must be a non-empty vector of finite non-negative ",
                       "numbers of at most ", format(max_lambda), not_value(lambda)), call)
  }
  invisible(lambda)
}

# A call as a fit stores it. Through do.call() a matched call holds the data
# themselves, which a fit would then carry twice and summary() would print in
# full: each argument that is not a symbol, a call or a short constant is
# replaced by a symbol describing it, such as `<80 x 12 matrix>`. A formula
# keeps its expression but not its environment, which may be a large frame.
# A function in place of the function's name becomes `fun`.
shorten_call <- function(call, fun = NULL) {
  if (!is.null(fun) && is.function(call[[1L]])) call[[1L]] <- as.name(fun)
  for (i in seq_along(call)) {
    arg <- call[[i]]
    if (inherits(arg, "formula") && is.call(arg)) {
      attributes(arg) <- NULL
      call[[i]] <- arg
    } else if (!is.name(arg) && !is.call(arg) && !is_short_constant(arg)) {
      call[[i]] <- as.name(describe_literal(arg))
    }
  }
  call
}

is_short_constant <- function(x) {
  is.null(x) ||
    (is.atomic(x) && is.null(attributes(x)) && length(x) <= 10L && nchar(deparse1(x)) <= 60L)
}

describe_literal <- function(x) {
  what <- if (is.data.frame(x)) {
    paste(nrow(x), "x", ncol(x), "data frame")
  } else if (is.matrix(x)) {
    paste(nrow(x), "x", ncol(x), "matrix")
  } else if (is.function(x)) {
    "function"
  } else if (is.object(x) || !(is.atomic(x) || is.list(x))) {
    paste(class(x)[1L], "object")
  } else if (is.list(x)) {
    paste("list of length", length(x))
  } else {
    paste(typeof(x), "vector of length", length(x))
  }
  paste0("<", what, ">")
}

#' Refit a penalised Gaussian-process fit with changed arguments
#'
#' [stats::update()] for `"pgp"` objects: the fit's call is edited and
#' evaluated again. A call made through [do.call()] records data passed by
#' value by a description such as `` `<50 x 5 matrix>` `` (see [pgp()]): such
#' arguments must be given to `update()` again, or it is an error.
#'
#' @param object A `"pgp"` object.
#' @param formula. Changes to the formula of a fit by formula, as in
#'   [stats::update.formula()].
#' @param ... Arguments of [pgp()] to change, as `name = value`.
#' @param evaluate `FALSE` to return the edited call without evaluating it.
#' @return The refitted `"pgp"` object, or the call with `evaluate = FALSE`.
#' @seealso [pgp()], [add_runs()]
#' @export
update.pgp <- function(object, formula., ..., evaluate = TRUE) {
  check_pgp_object(object, call("update"))
  call <- stats::getCall(object)
  given <- names(match.call(expand.dots = FALSE)$...)
  by_value <- Filter(function(nm) nzchar(nm) && is_value_description(call[[nm]]),
                     names(call))
  missing_values <- setdiff(by_value, given)
  if (length(missing_values)) {
    abort_input(paste0("`update()` cannot evaluate this fit's call again: it was made with ",
                       paste0("`", missing_values, " = ", vapply(missing_values, function(nm)
                         as.character(call[[nm]]), ""), "`", collapse = ", "),
                       " passed by value (through do.call()); give ",
                       if (length(missing_values) > 1L) "them" else "it", " again, as in ",
                       "`update(fit, ", paste0(missing_values, " = ", missing_values,
                                               collapse = ", "), ")`."), call("update"))
  }
  NextMethod()
}

# A symbol that shorten_call() put in place of data passed by value.
is_value_description <- function(arg) is.name(arg) && grepl("^<.*>$", as.character(arg))
