# Worker processes for one pgp() call. With ncores > 1 and the default
# sequential plan, ncores local workers serve every parallel step of the fit
# (the starts of the all-data fits and the fold tasks of the cross-validation)
# until it returns (the caller restores the returned plan on exit): background
# sessions from control$parallel_min_n runs on, and below that, where R can fork,
# forked workers from control$fork_min_n runs on, whose tasks cost a fork instead of
# a shipment. Large fits keep the sessions: a forked worker's garbage collector
# writes to the pages it shares with the caller, so each worker of a large fit
# can end up with a copy of the session, where a background session holds only
# its task's O(n d) bytes (bench/evidence.md, "`ncores`"). The sessions'
# BLAS keeps to one thread (single_thread_blas_env()). Any other
# plan the user has set is used as it is, and NULL is returned; so it is for
# fits too small for parallel tasks.
start_workers <- function(ncores, n, control) {
  if (ncores <= 1L || !inherits(future::plan(), "sequential")) return(NULL)
  if (n >= control$parallel_min_n) {
    return(future::plan(future::multisession, workers = ncores,
                        rscript_envs = single_thread_blas_env()))
  }
  if (n >= control$fork_min_n && future::supportsMulticore()) {
    return(future::plan(future::multicore, workers = ncores))
  }
  NULL
}

# pgp()'s workers unless the user says: two, where two cores are available
# (availableCores() honours the limits of R CMD check, cgroups and
# mc.cores, and is 1 inside a future's worker).
default_ncores <- function() as.integer(min(2L, future::availableCores()))

# Whether tasks fitting n observations go to the plan's workers. Tasks that fit
# fewer than control$parallel_min_n run in the calling process under any plan
# but a forked one: shipping a task to a worker and back costs more than such a
# fit. Forked workers (a multicore plan) cost a fork per task and ship nothing,
# so they repay their cost on smaller fits, from control$fork_min_n
# (bench/evidence.md, "`ncores`"). The tasks are deterministic, so the results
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
  future.apply::future_lapply(x, f, ..., future.seed = TRUE,
                              future.globals = FALSE, future.packages = "Tavrin",
                              future.chunk.size = 1L)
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
  task <- future::future(do.call(f, args), seed = TRUE, packages = "Tavrin",
                         globals = list(f = f, args = list(...)))
  collected <- FALSE
  function(discard = FALSE) {
    if (!discard) {
      collected <<- TRUE
      return(future::value(task))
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
