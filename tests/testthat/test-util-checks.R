# The error convention: classed conditions, a short call naming the user's
# function, and messages that name the user's own argument.

test_that("checkers name the caller's argument and the caller, with the input class", {
  user_fn <- function(nfolds, mu, x, kind) {
    check_whole(nfolds, 2, 40)
    check_flag(mu)
    check_input_matrix(x, min_rows = 3L)
    check_choice(kind, c("a", "b"))
  }
  environment(user_fn) <- asNamespace("Tavrin")
  ok <- list(nfolds = 5, mu = TRUE, x = matrix(1:9, 3), kind = "a")
  cases <- list(
    list(list(nfolds = 0), "`nfolds` must be a whole number between 2 and 40, not 0."),
    list(list(nfolds = NA), "`nfolds` must be a whole number between 2 and 40, not NA."),
    list(list(nfolds = 1:2), "`nfolds` must be a whole number between 2 and 40, not c(1, 2)."),
    list(list(nfolds = 1:5),
         "`nfolds` must be a whole number between 2 and 40, not an integer vector of length 5."),
    list(list(mu = "yes"), "`mu` must be TRUE or FALSE, not \"yes\"."),
    list(list(x = data.frame(a = letters[1:3])), "`x` must have numeric columns only."),
    list(list(x = matrix(c(1:8, NA), 3)),
         "`x` must hold finite numbers only (no NA, NaN or Inf)."),
    list(list(x = matrix(1:4, 2)), "`x` must have at least 3 rows, not 2."),
    list(list(kind = "c"), "`kind` must be one of \"a\", \"b\", not \"c\".")
  )
  for (case in cases) {
    args <- utils::modifyList(ok, case[[1]])
    err <- expect_error(do.call("user_fn", args), class = "tavrin_error_input")
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(conditionCall(err), quote(user_fn()))
    expect_s3_class(err, "tavrin_error")
  }
  expect_identical(do.call(user_fn, ok), "a")
})

test_that("user-facing functions raise classed errors without internal names", {
  x <- matrix(runif(24), 8)
  expect_snapshot(error = TRUE, {
    pgp(x, 1:7)
    pgp(x, runif(8), nfolds = 0)
    multi(list(y = 1))
    kriging(1:8, x, x[1:2, ], 1, c(1, -1, 1), 0, 0)
    kriging(1:8, x, replace(x[1:2, ], 1, NA), 1, c(1, 1, 1), 0, 0)
    score(1:2, 1:2, diag(3))
    borehole_flow(matrix(2, 1, 8))
  })
})

test_that("a matrix whose dims disagree with its length is refused by name", {
  x <- matrix(runif(24), 8)
  fit <- pgp(x, sin(5 * x[, 1]), lambda = 0, nfolds = 2, nugget = "fixed")
  forged <- forged_matrix(runif(5), c(3, 3))
  for (attempt in list(function() pgp(forged, 1:3), function() predict(fit, forged))) {
    expect_error(attempt(), "is not a valid matrix: its dim attribute c(3, 3) does not match",
                 fixed = TRUE, class = "tavrin_error_input")
  }
})

test_that("responses of extreme magnitude are standardised without overflow", {
  set.seed(3)
  x <- matrix(runif(30), 15)
  y <- sin(4 * x[, 1]) + x[, 2]
  for (s in c(1e-170, 1e155)) {
    fit <- pgp(x, s * y, lambda = c(0, 0.01), nfolds = 3)
    p <- predict(fit, x[1:3, ])
    expect_true(all(is.finite(p)), info = format(s))
    expect_equal(p / s, predict(pgp(x, y, lambda = c(0, 0.01), nfolds = 3), x[1:3, ]),
                 tolerance = 0.05, info = format(s))
  }
  # the joint covariance of responses near 1e155 overflows: the draws say so
  expect_error(simulate(fit, 1), "overflows the largest double", class = "tavrin_error_input")
})
