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
