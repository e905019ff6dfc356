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

# The condition an expression signals first (an interrupt included), or NULL.
catch_condition <- function(expr) tryCatch({ expr; NULL }, condition = identity)

# `expr` under an elapsed-time limit of `seconds`, lifted again on the way out.
with_time_limit <- function(seconds, expr) {
  on.exit(setTimeLimit())
  setTimeLimit(elapsed = seconds)
  expr
}

# chol_jitter() mocked to signal `cond` at its k-th call and to factorise
# otherwise; returns a function giving the number of calls so far.
real_chol_jitter <- chol_jitter
local_chol_failing_at <- function(cond, k, env = parent.frame()) {
  calls <- 0
  local_mocked_bindings(chol_jitter = function(...) {
    calls <<- calls + 1
    if (calls == k) stop(cond)
    real_chol_jitter(...)
  }, .package = "Tavrin", .env = env)
  function() calls
}

with_chol_failing_at <- function(cond, k, expr) {
  local_chol_failing_at(cond, k)
  expr
}

chol_calls <- function(expr) {
  calls <- local_chol_failing_at(NULL, 0)
  expr
  calls()
}
