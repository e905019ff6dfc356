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
