# Worker processes for one pgp() call. With ncores > 1 and the default
# sequential plan, ncores local workers are started once, used by every
# parallel step of the fit (the starts of the all-data fits and the fold tasks
# of the cross-validation), and stopped when the fit returns (the caller
# restores the returned plan on exit). Any other plan the user has set is used
# as it is, and NULL is returned.
start_workers <- function(ncores) {
  if (ncores <= 1L || !inherits(future::plan(), "sequential")) return(NULL)
  future::plan(future::multisession, workers = ncores)
}
