# The condition an expression raises, or NULL.
catch_error <- function(expr) tryCatch({ expr; NULL }, error = identity)

# Every warning message an expression raises, in order, with its value.
collect_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

cpp_error_class <- function(type) c(type, "C++Error", "error", "condition")
