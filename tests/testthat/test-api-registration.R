test_that("exactly the three .Call routines are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Tavrin")
  counts <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  names(counts) <- vapply(routines$.Call, function(r) r$name, "")
  expect_equal(counts[order(names(counts))],
               c(`_Tavrin_cv` = 17L, `_Tavrin_eucli_dist` = 2L, `_Tavrin_kernel_exp` = 4L))
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_length(routines$.Fortran, 0)
})

test_that("R rejects a wrong argument count and unregistered symbols", {
  m <- matrix(1)
  expect_error(.Call("_Tavrin_eucli_dist", m, m, m, PACKAGE = "Tavrin"),
               "Incorrect number of arguments \\(3\\), expecting 2")
  # The entry point is exported from the shared object but must not resolve by name.
  expect_error(.Call("R_init_Tavrin", PACKAGE = "Tavrin"), "not available")
  # Both the registered name and the native symbol object reach the routine.
  expect_identical(.Call("_Tavrin_eucli_dist", m, m, PACKAGE = "Tavrin"), matrix(0))
  expect_identical(.Call(Tavrin:::`_Tavrin_eucli_dist`, m, m), matrix(0))
})

test_that("bad arguments become C++Error conditions with exact messages", {
  m <- matrix(1:4, 2)
  cases <- list(
    list(quote(dist_routine(1:3, m)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(dist_routine(m, 1)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(dist_routine(matrix("a"), m)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(dist_routine(data.frame(a = 1), m)),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list(quote(dist_routine(m, NULL)),
         "Not compatible with requested type: [type=NULL; target=double].",
         "Rcpp::not_compatible"),
    list(quote(kernel_routine(m, m, 1, c(1, 2))), "Expecting a single value: [extent=2].",
         "Rcpp::not_compatible"),
    list(quote(kernel_routine(m, m, 1, NULL)), "Expecting a single value: [extent=0].",
         "Rcpp::not_compatible"),
    list(quote(kernel_routine(m, m, 1, "1")),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(kernel_routine(m, m, list(1), 0)),
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    # The 17th argument is converted first, before the bad first one.
    list(quote(.Call("_Tavrin_cv", "a", 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     c(1L, 2L), PACKAGE = "Tavrin")),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    # Data arguments come after every scalar, initialvals first and y last.
    list(quote(.Call("_Tavrin_cv", "a", 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     1L, PACKAGE = "Tavrin")),
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(.Call("_Tavrin_cv", "a", m, 3, m, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     1L, PACKAGE = "Tavrin")),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible")
  )
  for (case in cases) {
    cnd <- catch_error(eval(case[[1]]))
    expect_identical(conditionMessage(cnd), case[[2]], label = deparse(case[[1]]))
    expect_identical(class(cnd), cpp_error_class(case[[3]]), label = deparse(case[[1]]))
    expect_named(unclass(cnd), c("message", "call", "cppstack"))
  }
})

test_that("scalars and matrices are coerced the way R coerces them", {
  x <- matrix(c(0, 1, 3, 4), 2)
  expect_identical(dist_routine(matrix(c(0L, 1L, 3L, 4L), 2), x), dist_routine(x, x))
  expect_identical(kernel_routine(x, x, c(1, 1), TRUE), kernel_routine(x, x, c(1, 1), 1))
  expect_identical(kernel_routine(x, x, c(TRUE, TRUE), 0L), kernel_routine(x, x, c(1, 1), 0))
})

test_that("matrices whose dims do not describe their storage are refused at conversion", {
  m <- matrix(1, 2, 2)
  forged <- list(
    forged_matrix(c(1, 2, 3), c(2, 2)), forged_matrix(1:5 + 0, c(2, 2)),
    forged_matrix(1:3, c(2, 2)), forged_matrix(c(1, 2), c(NA, 2)),
    forged_matrix(c(1, 2, 3), c(-1, -3)), forged_matrix(numeric(), c(65536, 65536))
  )
  for (f in forged) {
    log <- local_scripted_model(n_lambda = 1, p = 1)
    calls <- list(
      `x1` = quote(dist_routine(f, m)), `x2` = quote(dist_routine(m, f)),
      `x1` = quote(kernel_routine(f, m, 1:2)), `x2` = quote(kernel_routine(m, f, 1:2)),
      `x` = quote(run_cv(numeric(2), f, 1, initialvals = m)),
      `initialvals` = quote(run_cv(numeric(4), matrix(0, 4, 1), 1, initialvals = f))
    )
    message <- sprintf("is not a valid matrix: its dim attribute c(%s) does not match its length %d.",
                       paste(dim(f), collapse = ", "), length(f))
    for (i in seq_along(calls)) {
      cnd <- catch_error(eval(calls[[i]]))
      expect_identical(conditionMessage(cnd), paste0("`", names(calls)[i], "` ", message),
                       label = deparse(calls[[i]]))
      expect_identical(class(cnd), cpp_error_class("Rcpp::exception"))
    }
    expect_identical(sum(lengths(log$calls)), 0L)
  }
})

test_that("coercion warnings turned into errors unwind cleanly, leaking nothing", {
  skip_unless_full_tests()
  withr::local_options(warn = 2)
  # Each case holds a large converted argument when the next conversion fails.
  cases <- list(
    function() dist_routine(matrix(0, 1e5, 2), matrix(1i, 2, 2)),
    function() kernel_routine(matrix(0, 1e5, 2), matrix(0, 2, 2), 1:2, 1i),
    function() run_cv(rep(1i, 1e5), matrix(0, 1e5, 1), 1),
    function() run_cv(numeric(4), matrix(0, 4, 1), 1, nobs = 2^40)
  )
  for (f in cases) {
    expect_error(f(), "converted from warning")
    expect_lt(memory_growth(function() catch_error(f())), 5)
  }
  withr::local_options(warn = 0)
  expect_identical(dist_routine(matrix(1, 1, 1), matrix(3, 1, 1)), matrix(4))
})
