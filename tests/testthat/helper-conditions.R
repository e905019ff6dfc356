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

# Megabytes of R memory still in use after `times` calls of `f` (after one call to warm
# up). An error that jumps over C++ frames leaves what their handles protect behind.
memory_growth <- function(f, times = 100) {
  f()
  before <- sum(gc(full = TRUE)[, 2])
  for (i in seq_len(times)) f()
  sum(gc(full = TRUE)[, 2]) - before
}
