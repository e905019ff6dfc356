# Worker processes for one pgp() call. With ncores > 1 and the default
# sequential plan, ncores local workers are started once, used by every
# parallel step of the fit (the starts of the all-data fits and the fold tasks
# of the cross-validation), and stopped when the fit returns (the caller
# restores the returned plan on exit). Any other plan the user has set is used
# as it is, and NULL is returned; so it is for fits to n observations too few
# for parallel tasks (see parallel_min_n()).
start_workers <- function(ncores, n) {
  if (ncores <= 1L || n < parallel_min_n() || !inherits(future::plan(), "sequential")) {
    return(NULL)
  }
  future::plan(future::multisession, workers = ncores)
}

# Tasks that fit fewer observations than this run in the calling process
# whatever the plan: shipping a task to a worker and back costs about 0.1 s,
# more than such a fit. The tasks are deterministic, so the results are the
# same either way.
parallel_min_n <- function() getOption("tavrin.parallel_min_n", 150L)

# Whether tasks fitting n observations go to the plan's workers.
tasks_in_parallel <- function(n) {
  n >= parallel_min_n() && !inherits(future::plan(), "sequential")
}

# Runs f over the elements of x (with the further arguments in ...) as tasks of
# the future framework under the caller's plan, one future per element so that
# a free worker takes the next one; or as a plain loop under a sequential plan
# or for small fits (n observations, see tasks_in_parallel()). f and the
# arguments carry all a task needs, so the framework does not search f for
# globals, which would ship copies of the package's functions that f calls.
run_tasks <- function(x, f, n, ...) {
  if (length(x) <= 1L || !tasks_in_parallel(n)) return(lapply(x, f, ...))
  future.apply::future_lapply(x, portable(f), ..., future.seed = TRUE,
                              future.globals = FALSE, future.packages = "Tavrin",
                              future.chunk.size = 1L)
}

# Starts f(...) as one task of the future framework, to run beside the
# caller's own work, or runs it at once under a sequential plan or for a small
# fit. Returns a function that gives its value.
start_task <- function(n, f, ...) {
  if (!tasks_in_parallel(n)) {
    value <- f(...)
    return(function() value)
  }
  task <- future::future(do.call(f, args), seed = TRUE, packages = "Tavrin",
                         globals = list(f = portable(f), args = list(...)))
  function() future::value(task)
}

# f as it travels to a worker. A function of the namespace goes as it is (the
# worker loads the package). A closure made inside a function (the cold
# starts' function(p) cold_step(s, lambda[1L], p)) would carry that function's
# whole frame: it goes with only the variables its body names, and a fit setup
# among them (fit_setup()) as the recipe the worker rebuilds it from, the same
# way, so that the squared differences of the pairs (O(n^2 d) bytes) are
# computed there rather than sent.
portable <- function(f) {
  env <- environment(f)
  if (isNamespace(env)) return(f)
  vars <- mget(intersect(all.names(body(f)), ls(env, all.names = TRUE)), envir = env)
  setups <- names(Filter(is_fit_setup, vars))
  vars[setups] <- lapply(vars[setups], setup_recipe)
  environment(f) <- list2env(vars, parent = topenv(env))
  with_setups(f, setups)
}

# f, rebuilding the fit setups named `setups` in its environment on its first
# call.
with_setups <- function(f, setups) {
  if (!length(setups)) return(f)
  force(f)  # else its promise would carry the caller's frame along
  function(...) {
    env <- environment(f)
    for (v in setups) {
      if (inherits(env[[v]], "tavrin_setup_recipe")) env[[v]] <- from_recipe(env[[v]])
    }
    f(...)
  }
}

is_fit_setup <- function(v) is.list(v) && is.list(v$P) && is.environment(v$cache)

# A fit setup's data and options, and whether it kept the squared differences
# of its pairs (pair_design() decides by the caller's memory budget; the rebuilt
# one must compute the likelihood in the same way).
setup_recipe <- function(s) {
  structure(list(a = s$a, select = s$select, keep_pairs = !is.null(s$P$S)),
            class = "tavrin_setup_recipe")
}

from_recipe <- function(r) {
  fit_setup(r$a, pair_design(r$a$x, budget = if (r$keep_pairs) Inf else 0), r$select)
}
