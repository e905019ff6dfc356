interrupt_condition <- function() {
  structure(list(message = "", call = NULL), class = c("interrupt", "condition"))
}

test_that("workers that fail to start, or an interrupt as they start, leave the plan as it was", {
  skip_if_not_installed("future")
  dat <- model_data(n = 12, d = 2, seed = 7)
  # every fit starts background workers for its tasks
  control <- pgp_control(parallel_min_n = 0)
  fit <- function(...) {
    set.seed(3)
    pgp(dat$x, dat$y, nlambda = 3, nfolds = 3, control = control, ...)[c("path", "cvm")]
  }
  one <- fit(ncores = 1)
  future::plan(future::sequential)
  withr::defer(future::plan(future::sequential))
  # the launch switches the plan first, then fails, as it does when the
  # workers' port is taken
  local_mocked_bindings(launch_workers = function(strategy, ncores) {
    future::plan(future::multicore, workers = ncores)
    stop("creation of server socket failed: port 11789 cannot be opened")
  })
  expect_warning(two <- fit(ncores = 2), "could not be started \\(creation of server socket",
                 class = "tavrin_warning_workers")
  expect_s3_class(future::plan(), "sequential")
  expect_identical(two, one)
  local_mocked_bindings(launch_workers = function(strategy, ncores) {
    future::plan(future::multicore, workers = ncores)
    stop(interrupt_condition())
  })
  expect_identical(tryCatch(fit(ncores = 2), interrupt = function(i) "interrupted"),
                   "interrupted")
  expect_s3_class(future::plan(), "sequential")
})

test_that("a forked process the fit started is reaped on an error, an interrupt or a time limit", {
  skip_if_not(future::supportsMulticore(), "no forked processes here")
  dat <- model_data(n = 12, d = 2, seed = 7)
  exits <- list(
    error = function() stop("the fit failed"),
    interrupt = function() stop(interrupt_condition()),
    time_limit = function() with_time_limit(0.2, repeat sqrt(2))
  )
  before <- forked_children()
  for (case in names(exits)) {
    # a worker forked just before the fit stops, which no future accounts for
    local_mocked_bindings(choose_pgp_model = function(...) {
      parallel::mcparallel(Sys.sleep(30))
      exits[[case]]()
    })
    ended <- tryCatch(pgp(dat$x, dat$y, nlambda = 3, nfolds = 3), error = conditionMessage,
                      interrupt = function(i) "interrupted")
    expect_match(ended, "failed|interrupted|time limit", info = case)
    expect_identical(forked_children(), before, info = case)
  }
  future::plan(future::multicore, workers = 2)
  withr::defer(future::plan(future::sequential))
  expect_no_warning(expect_identical(future::value(future::future(1)), 1))
})

test_that("the future framework's conditions reach the user in the fit's terms", {
  skip_if_not_installed("future")
  reason <- "Caught an unexpected error when trying to launch future. The reason was: reached elapsed time limit [future 'future_lapply-2']"
  limit <- catch_error(stop_in_fit_terms(future::FutureLaunchError(reason)))
  expect_identical(class(limit), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(limit), "reached elapsed time limit")
  interrupted <- tryCatch(stop_in_fit_terms(future::FutureInterruptError("future_lapply() interrupted")),
                          interrupt = function(i) "interrupted")
  expect_identical(interrupted, "interrupted")
  failed <- catch_error(stop_in_fit_terms(future::FutureError("worker (pid 123) died")))
  expect_s3_class(failed, "tavrin_error_workers")
  expect_match(conditionMessage(failed), "^A parallel task of the fit failed: worker \\(pid 123\\) died")
  # the framework's notes while it cancels are not shown; other messages are
  expect_silent(expect_identical(
    in_fit_terms({message("Caught FutureInterruptError. Canceling all iterations ..."); 1}), 1))
  expect_message(in_fit_terms(message("a task's own message")), "a task's own message")
})

test_that("a time limit during a forked fit is the time limit, silently, and leaves no worker", {
  skip_unless_full_tests()
  skip_on_cran()
  skip_if_not(future::supportsMulticore(), "no forked processes here")
  x <- withr::with_seed(7, matrix(stats::runif(100 * 5), 100, 5))
  y <- sin(6 * x[, 1]) + x[, 2] * x[, 3]
  before <- forked_children()
  forked <- pgp_control(fork_min_n = 50)
  for (seconds in c(0.3, 0.8)) {
    # A warning of the framework's (a core busy under load) is muffled inside
    # catch_error(): a limit reached in testthat's own warning handler would escape it.
    expect_no_message(err <- catch_error(with_time_limit(seconds, suppressWarnings(
      pgp(x, y, nfolds = 10, control = forked)))))
    expect_identical(conditionMessage(err), "reached elapsed time limit")
    expect_identical(forked_children(), before)
    expect_s3_class(future::plan(), "sequential")
  }
})
