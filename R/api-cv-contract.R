# What the compiled cv() reads from the functions it calls back, and its errors
# about results it cannot read turned into Tavrin errors naming the function.
#
# The routine reports a result it cannot read with a C++ exception whose message
# says what was wrong (Rcpp's "Object was created without names." for a score()
# returning a bare number) but not whose result it was. Some messages fit one
# function only; for the others, Tavrin's own functions are taken to keep the
# contract, and a score() or dpe() found elsewhere is named.

# The elements cv() finds by name in each result, those of them it reads as
# numbers (dpe()'s result is read as a number itself), and what each function
# must return.
cv_reads <- list(multi = c("theta", "s2", "mu", "g"), kriging = c("mup", "Sigmap", "R"),
                 score = c("score", "md"), dpe = character())
cv_numbers <- utils::modifyList(cv_reads, list(kriging = "mup"))
cv_contract <- c(
  multi = paste("a list with \"theta\" (a matrix with a row per penalty value) and",
                "\"s2\", \"mu\" and \"g\" (a value per penalty value each)"),
  kriging = "a list with \"mup\" (a prediction per held-out row), \"Sigmap\" and \"R\"",
  score = "a list with the single numbers \"score\" and \"md\"",
  dpe = "a single number"
)

# The routine's own exceptions are raised by its wrapper, which calls base's
# stop() in the frame right above the one that forced the .Call. A C++Error
# raised inside a called function (a .Call of its own failing) has that
# function's frame there instead, and passes unchanged like any R error of it.
with_callback_errors <- function(expr, call) {
  depth <- sys.nframe()
  withCallingHandlers(expr, "C++Error" = function(cnd) {
    frame <- depth + 2L
    if (sys.nframe() <= frame || !identical(sys.function(frame), base::stop)) return()
    problem <- unreadable_result(conditionMessage(cnd))
    if (is.null(problem)) return()
    tavrin_abort(callback_message(problem, conditionMessage(cnd)),
                 "tavrin_error_callback", call, parent = cnd)
  })
}

# Whose results the routine's message can be about and what it says was wrong:
# `why` about the result, or `value` about a value read from it as numbers.
# NULL for messages about anything else.
unreadable_result <- function(message) {
  capture <- function(pattern) {
    hit <- regmatches(message, regexec(pattern, message))[[1L]]
    if (length(hit) > 0L) hit[-1L]
  }
  lists <- c("multi", "kriging", "score")
  if (message == "Object was created without names.") {
    return(list(from = lists, why = "it has no names"))
  }
  if (startsWith(message, "The names of a list returned to cv()")) {
    return(list(from = lists, why = "its names are not a character vector of its length"))
  }
  if (length(name <- capture("^Index out of bounds: \\[index='(.*)'\\]\\.$"))) {
    from <- names(cv_reads)[vapply(cv_reads, function(e) name %in% e, NA)]
    if (length(from) == 0L) return(NULL)
    return(list(from = from, why = paste0("it has no element \"", name, "\"")))
  }
  if (length(name <- capture("^Index i out of bounds for (.*)$"))) {
    return(list(from = "multi", why = paste0(
      "its \"", name, "\" has fewer ", if (name == "theta") "rows" else "elements",
      " than `lambda` has values")))
  }
  if (message == "Not a matrix.") {
    return(list(from = "multi", why = "its \"theta\" is not a matrix"))
  }
  if (startsWith(message, "The `theta` returned by multi() is not a valid matrix")) {
    return(list(from = "multi", why = "its \"theta\" is not a valid matrix"))
  }
  if (length(fn <- capture("^as\\.list\\(\\) turned the result of (.*)\\(\\) into"))) {
    return(list(from = fn, why = "as.list() does not turn it into a list"))
  }
  type <- capture("^Not compatible with requested type: \\[type=(.*); target=double\\]")
  if (length(type)) {
    value <- paste0("is of type ", type, ", not numeric")
    return(list(from = names(cv_numbers), value = value))
  }
  if (length(n <- capture("^Expecting a single value: \\[extent=(.*)\\]\\.$"))) {
    return(list(from = c("score", "dpe"), value = paste0("has length ", n, ", not 1")))
  }
  NULL
}

callback_message <- function(problem, original) {
  from <- suspects(problem$from)
  why <- problem$why
  if (is.null(why)) {
    what <- if (length(from) > 1L) "a value read from it"
            else if (from == "dpe") "it"
            else paste("its", either(paste0("\"", cv_numbers[[from]], "\"")))
    why <- paste(what, problem$value)
  }
  found <- ifelse(vapply(from, is_own_callback, NA), "",
                  " (found from the global environment, not Tavrin's)")
  whose <- either(paste0("`", from, "()`"))
  lines <- c(paste0("Can't use what ", whose, " returned: ", why, "."),
             paste0("`", from, "()`", found, " must return ", cv_contract[from], "."),
             paste0("(", original, ")"))
  paste(lines, collapse = "\n")
}

either <- function(x) {
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "or", x[length(x)])
}

# The candidates that are not Tavrin's own, when there are any.
suspects <- function(from) {
  foreign <- from[!vapply(from, is_own_callback, NA)]
  if (length(foreign) > 0L) foreign else from
}

# multi() and kriging() come from the namespace; score() and dpe() from the
# global environment, as the routine finds them.
is_own_callback <- function(name) {
  if (name %in% c("multi", "kriging")) return(TRUE)
  identical(get0(name, envir = globalenv(), mode = "function"), get(name))
}
