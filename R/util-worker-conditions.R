# The future framework's conditions in the terms of the fit. The user called
# pgp(), not future_lapply(): a time limit is reported as the time limit, an
# interrupt stays an interrupt, and a failure of the framework itself (a
# worker that died, a task that could not be launched) is a classed error
# that says what to do. The framework's own notes while it cancels the other
# tasks ("Caught ... Canceling all iterations") are not shown. Errors of the
# tasks themselves reach the caller as they were signalled.
in_fit_terms <- function(expr) {
  withCallingHandlers(tryCatch(expr, FutureError = stop_in_fit_terms),
                      message = function(m) {
                        if (is_framework_note(m)) invokeRestart("muffleMessage")
                      })
}

is_framework_note <- function(m) {
  grepl("^Caught .*Canceling all iterations", conditionMessage(m))
}

stop_in_fit_terms <- function(e) {
  if (is_time_limit(e)) stop(time_limit_error(e))
  if (inherits(e, "FutureInterruptError")) resignal_interrupt()
  tavrin_abort(paste0("A parallel task of the fit failed: ", conditionMessage(e),
                      " With `ncores = 1` (or `future::plan(future::sequential)`) the fit ",
                      "runs in this process."), c("tavrin_error_workers", "tavrin_error_fit"),
               call("pgp"))
}

# R's messages for the limits of setTimeLimit() and setSessionTimeLimit(), in
# the session's language.
time_limit_messages <- function() {
  gettext(c("reached elapsed time limit", "reached CPU time limit",
            "reached session elapsed time limit", "reached session CPU time limit"),
          domain = "R")
}

# A condition that is a time limit reached, or reports one as its cause.
is_time_limit <- function(e) {
  any(vapply(time_limit_messages(), grepl, logical(1), conditionMessage(e), fixed = TRUE))
}

# The time-limit error itself, as R signals it where no worker is involved.
time_limit_error <- function(e) {
  msg <- conditionMessage(e)
  hit <- Filter(function(m) grepl(m, msg, fixed = TRUE), time_limit_messages())
  simpleError(hit[[1L]])
}

# An interrupt that reached the framework first: signalled again as the
# interrupt it was, for the caller's handlers; unhandled, it ends the
# computation as an interrupt does.
resignal_interrupt <- function() {
  signalCondition(structure(list(message = "", call = NULL),
                            class = c("interrupt", "condition")))
  invokeRestart("abort")
}
