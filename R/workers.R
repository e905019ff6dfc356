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
