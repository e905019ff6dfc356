# The worker processes of one pgp() or multi() call, and the state it leaves.
#
# local_fit_workers() makes starting the workers and ending them one unit for
# the calling function (`frame`): the exit handler is registered before the
# plan is switched, so every exit, an error, an interrupt or a time limit at
# any moment, restores the caller's plan and reaps every forked process the
# call started. A forked worker that no future accounts for (one forked just
# as an interrupt arrived, before the framework recorded it) would otherwise
# stay a child of the session, and every later multicore future would warn
# of it.
local_fit_workers <- function(ncores, n, control, frame = parent.frame()) {
  before <- forked_children()
  strategy <- worker_strategy(ncores, n, control)
  old <- if (!is.null(strategy)) future::plan("list")
  end <- function() end_fit_workers(old, before)
  do.call(base::on.exit, list(as.call(list(end)), add = TRUE, after = FALSE), envir = frame)
  if (!is.null(strategy)) switch_to_workers(strategy, ncores, old)
  invisible()
}

# With ncores > 1 and the default sequential plan, ncores local workers serve
# every parallel step of the fit (the starts of the all-data fits and the
# fold tasks of the cross-validation) until it returns: background sessions
# from control$parallel_min_n runs on, and below that, where R can fork,
# forked workers from control$fork_min_n runs on, whose tasks cost a fork
# instead of a shipment. Large fits keep the sessions: a forked worker's
# garbage collector writes to the pages it shares with the caller, so each
# worker of a large fit can end up with a copy of the session, where a
# background session holds only its task's O(n d) bytes (bench/evidence.md,
# "`ncores`"). The sessions' BLAS keeps to one thread
# (single_thread_blas_env()). Any other plan the user has set is used as it
# is (NULL); so it is for fits too small for parallel tasks.
worker_strategy <- function(ncores, n, control) {
  if (ncores <= 1L || !inherits(future::plan(), "sequential")) return(NULL)
  if (n >= control$parallel_min_n) {
    return(future::tweak(future::multisession, rscript_envs = single_thread_blas_env()))
  }
  if (n >= control$fork_min_n && future::supportsMulticore()) return(future::multicore)
  NULL
}

# Workers that cannot be started (a port taken, a process limit) leave the
# plan as it was, and the fit runs in the calling process, with the same
# result, after a warning. A time limit or an interrupt while they start
# stops the fit.
switch_to_workers <- function(strategy, ncores, old) {
  tryCatch(launch_workers(strategy, ncores), error = function(e) {
    future::plan(old)
    if (is_time_limit(e)) stop(time_limit_error(e))
    tavrin_warn(paste0("The fit's ", ncores, " local workers could not be started (",
                       conditionMessage(e), "); it runs in this process instead, with the ",
                       "same result."), "tavrin_warning_workers")
  })
}

launch_workers <- function(strategy, ncores) future::plan(strategy, workers = ncores)

# The exit of a call that ran local_fit_workers(), safe from a second
# interrupt: the caller's plan back (switching shuts down the workers and
# their futures; a failure to do so cleanly must not keep the plan), then any
# forked process the call started and left is ended and collected.
end_fit_workers <- function(old, before) {
  suspendInterrupts({
    if (!is.null(old)) tryCatch(future::plan(old), error = function(e) try(future::plan(old)))
    reap_children(before)
  })
}

# The forked processes of the session (parallel's children, which the
# multicore futures are), by process id.
forked_children <- function() {
  if (!future::supportsMulticore()) return(integer())
  children <- get("children", envir = asNamespace("parallel"), mode = "function")
  vapply(children(), function(child) child$pid, integer(1))
}

# Ends and collects the forked processes that are not among `before`: a
# killed child's pipe closes, and collecting it removes it from the session's
# children (it has no result to deliver, hence the warning suppressed).
reap_children <- function(before) {
  stray <- setdiff(forked_children(), before)
  if (!length(stray)) return(invisible())
  tools::pskill(stray, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(stray, wait = TRUE, timeout = 5))
  invisible()
}

# pgp()'s workers unless the user says: two, where two cores are available
# (availableCores() honours the limits of R CMD check, cgroups and
# mc.cores, and is 1 inside a future's worker).
default_ncores <- function() as.integer(min(2L, future::availableCores()))

# Whether tasks fitting n observations go to the plan's workers. Tasks that fit
# fewer than control$parallel_min_n run in the calling process under any plan
# but a forked one: shipping a task to a worker and back costs more than such a
# fit. Forked workers (a multicore plan) cost a fork per task and ship nothing,
# from control$fork_min_n; by default that is the same 150 runs, since fits of
# fewer take a second or two (bench/evidence.md, "`ncores`"). The tasks are deterministic, so the results
# are the same either way.
tasks_in_parallel <- function(n, control) {
  plan <- future::plan()
  min_n <- if (inherits(plan, "multicore")) control$fork_min_n else control$parallel_min_n
  !inherits(plan, "sequential") && n >= min_n
}

# Runs f over the elements of x (with the further arguments in ...) as tasks of
# the future framework under the caller's plan, one future per element so that
# a free worker takes the next one; or as a plain loop under a sequential plan
# or for small fits (n observations, see tasks_in_parallel() and the fit's
# control, which f's arguments carry to the workers). f and the
# arguments carry all a task needs, so the framework does not search f for
# globals, which would ship copies of the package's functions that f calls; f
# is a function of the namespace, which the worker loads.
run_tasks <- function(x, f, n, control, ...) {
  if (length(x) <= 1L || !tasks_in_parallel(n, control)) return(lapply(x, f, ...))
  in_fit_terms(future.apply::future_lapply(x, f, ..., future.seed = TRUE,
                                           future.globals = FALSE, future.packages = "Tavrin",
                                           future.chunk.size = 1L))
}

# Starts f(...) as one task of the future framework, to run beside the
# caller's own work, or runs it at once under a sequential plan or for a small
# fit. Returns a function that gives its value, or with `discard = TRUE` gives
# the task up unless its value was taken: callers do so on exit, so that an
# error or an interrupt before the value is asked for leaves no worker behind.
start_task <- function(n, control, f, ...) {
  if (!tasks_in_parallel(n, control)) {
    value <- f(...)
    return(function(discard = FALSE) if (!discard) value)
  }
  task <- in_fit_terms(future::future(do.call(f, args), seed = TRUE, packages = "Tavrin",
                                      globals = list(f = f, args = list(...))))
  collected <- FALSE
  function(discard = FALSE) {
    if (!discard) {
      collected <<- TRUE
      return(in_fit_terms(future::value(task)))
    }
    if (!collected) give_up_task(task)
    invisible(NULL)
  }
}

# A forked worker whose task is never collected stays a child of the session
# that no later future knows of: every multicore future after it warns that
# it cannot account for it. Interrupting the task and collecting its end
# (an error, not signalled) reaps it at once. Tasks on other backends are left
# to finish: their workers are the backend's to reuse, and waiting for a
# remote one could hold up the caller's error for as long as the task runs.
give_up_task <- function(task) {
  if (!inherits(task, "MulticoreFuture")) return(invisible(NULL))
  try(future::cancel(task, interrupt = TRUE), silent = TRUE)
  try(future::value(task, signal = FALSE), silent = TRUE)
  invisible(NULL)
}
