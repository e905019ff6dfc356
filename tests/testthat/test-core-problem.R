test_that("a fit builds the squared differences once for all its runs and once per fold", {
  dat <- model_data(n = 30, d = 3, seed = 4)
  built <- integer(0)
  pair_design <- Tavrin:::pair_design
  local_mocked_bindings(pair_design = function(x, ...) {
    built <<- c(built, nrow(x))
    pair_design(x, ...)
  })
  set.seed(1)
  fit <- pgp(dat$x, dat$y, nlambda = 4, nfolds = 3, ncores = 1)
  training <- as.vector(30L - table(fit$foldid))
  expect_identical(sort(built), sort(c(30L, training)))
})

test_that("a carried design serves only the data it was built for", {
  a <- core_args(model_data(n = 10, d = 2))
  carried <- Tavrin:::with_design(a)
  expect_identical(Tavrin:::design_of(carried), carried$design)
  expect_identical(unclass(carried$design)[names(carried$design)],
                   Tavrin:::pair_design(a$x, Tavrin:::pair_budget_bytes(a$control)))
  # arguments copied for other data, or for the neighbour likelihood, rebuild theirs
  fold <- carried
  fold$x <- fold$x[-1, ]
  fold$y <- fold$y[-1]
  expect_identical(Tavrin:::design_of(fold)$n, 9L)
  approx <- carried
  approx$approx <- list(m = 3L, theta = NULL, dense_max = 5)
  expect_s3_class(Tavrin:::design_of(approx), "vecchia_design")
  # a task shipped to another process leaves the design behind
  expect_identical(Tavrin:::for_task(carried)$design, carried$design)
  local_mocked_bindings(tasks_in_parallel = function(...) TRUE)
  expect_null(Tavrin:::for_task(carried)$design)
})
