test_that("pgp_control() refuses a bad field by name, whether given or from its option", {
  cases <- list(
    list("vecchia_m", 0, "a whole number of at least 1", "0"),
    list("vecchia_m", 2.5, "a whole number of at least 1", "2.5"),
    list("vecchia_m", Inf, "a whole number of at least 1", "Inf"),
    list("parallel_min_n", -5, "a non-negative whole number or Inf", "-5"),
    list("fork_min_n", NA, "a non-negative whole number or Inf", "NA"),
    list("vecchia_cv_max", 10, "a whole number of at least 20 or Inf", "10"),
    list("smaller_nugget_max_n", "150", "a non-negative whole number or Inf", "\"150\""),
    list("pair_budget_mb", c(1, 2), "a non-negative number or Inf", "c(1, 2)"),
    list("field_basis_tol", 2, "a number between 0 and 1", "2")
  )
  for (case in cases) {
    field <- case[[1]]
    given <- catch_error(do.call(pgp_control, stats::setNames(case[2], field)))
    option <- paste0("tavrin.", field)
    from_option <- withr::with_options(stats::setNames(case[2], option),
                                       catch_error(pgp_control()))
    for (err in list(given, from_option)) expect_s3_class(err, "tavrin_error_input")
    expect_identical(conditionMessage(given),
                     paste0("`", field, "` must be ", case[[3]], ", not ", case[[4]], "."))
    expect_identical(conditionMessage(from_option),
                     paste0("`options(", option, ")` must be ", case[[3]], ", not ", case[[4]],
                            "."))
  }
  # an option that is set is the default; an argument overrides it
  withr::local_options(tavrin.vecchia_m = 30)
  expect_identical(pgp_control()$vecchia_m, 30L)
  expect_identical(pgp_control(vecchia_m = 8)$vecchia_m, 8L)
  expect_identical(pgp_control(pair_budget_mb = 0.5)$pair_budget_mb, 0.5)
  # more neighbours than runs precede a run are all the runs
  x <- matrix(runif(20), 10)
  expect_identical(vecchia_design(x, c(1, 1), m = pgp_control(vecchia_m = 1e6)$vecchia_m)$k, 10L)
})

test_that("pgp() takes its control from pgp_control() only, and keeps it for the methods", {
  dat <- model_data(n = 12, d = 2, seed = 7)
  cases <- list(
    list(list(vecchia_m = 5), "`control` must be made by pgp_control(), not a list."),
    list(utils::modifyList(pgp_control(), list(vecchia_m = -1)),
         "`control$vecchia_m` must be a whole number of at least 1, not -1.")
  )
  for (case in cases) {
    err <- catch_error(pgp(dat$x, dat$y, nlambda = 3, nfolds = 3, control = case[[1]]))
    expect_s3_class(err, "tavrin_error_input")
    expect_identical(conditionMessage(err), case[[2]])
  }
  set.seed(1)
  fit <- pgp(dat$x, dat$y, nlambda = 3, nfolds = 3, ncores = 1,
             control = pgp_control(pair_budget_mb = 0))
  expect_identical(fit$settings$control, pgp_control(pair_budget_mb = 0))
  forged <- fit
  forged$settings$control$vecchia_m <- 2.5
  expect_error(predict(forged, dat$x[1:2, ]), class = "tavrin_error_invalid_fit")
  # the options are read once, when the fit is made: its methods do not see them
  withr::local_options(tavrin.vecchia_m = 0)
  expect_s3_class(add_runs(fit, dat$x[1:2, ] / 2, dat$y[1:2]), "pgp")
  expect_error(pgp(dat$x, dat$y), class = "tavrin_error_input")
})

test_that("a fit's control reaches the workers: the same fit under every plan", {
  skip_unless_full_tests()
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if(!nzchar(system.file(package = "Tavrin")), "Tavrin not installed for workers")
  dat <- model_data(n = 30, d = 3, seed = 3)
  # no stored pairs in the session, and every task on a worker: a worker that
  # stored its pairs would round the likelihood differently
  control <- pgp_control(pair_budget_mb = 0, parallel_min_n = 0)
  fit <- function() {
    set.seed(5)
    pgp(dat$x, dat$y, nlambda = 3, nfolds = 3, ncores = 1, control = control)[c("path", "cvm")]
  }
  future::plan(future::sequential)
  one <- fit()
  withr::defer(future::plan(future::sequential))
  future::plan(future::multisession, workers = 2)
  expect_identical(fit(), one)
})
