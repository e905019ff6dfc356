test_that("K-fold run: calls, arguments and result layout", {
  n <- 20L
  y <- as.numeric(seq_len(n))
  x <- cbind(seq_len(n) + 0, -seq_len(n), 0.5)
  log <- local_scripted_model(n_lambda = 3, p = 2)
  res <- run_cv(y, x, lambda = c(0.1, 1, 10), nfolds = 5L, d = 3L, ncols = 2L, ncores = 2L)

  expect_named(res, c("folds", "score", "mse", "dpe", "md_matrix", "score_max", "score_1se",
                      "mse_min", "mse_1se", "dpe_min", "dpe_1se", "md_min", "md_1se"))
  expect_identical(names(attributes(res)), "names")
  expect_identical(lengths(log$calls), c(multi = 5L, kriging = 15L, score = 15L, dpe = 15L))
  expect_type(res$folds, "integer")
  expect_identical(as.vector(table(res$folds)), rep(4L, 5))
  for (nm in c("score", "mse", "dpe")) expect_identical(attributes(res[[nm]]), NULL)
  expect_identical(dim(res$md_matrix), c(3L, 5L))
  # All criteria tie: the first position is best, the last within one standard error.
  expect_identical(unlist(res[6:13], use.names = FALSE), rep(c(1L, 3L), 4))

  first <- log$calls$multi[[1]]
  expect_identical(call_arg_names(first$call), c("", "penalty"))
  expect_true(first$penalty)
  expect_named(first$args, c("y", "x", "d", "mu", "g", "fixed_g", "profile", "scad",
                             "initialvals", "lambda", "theta_upper", "theta_lower", "ncores"))
  expect_identical(first$args[c("d", "mu", "g", "fixed_g", "profile", "scad", "theta_upper",
                                "theta_lower", "ncores")],
                   list(d = 3L, mu = TRUE, g = FALSE, fixed_g = 1e-6,
                        profile = TRUE, scad = TRUE, theta_upper = 100, theta_lower = 0,
                        ncores = 2L))
  expect_identical(first$args$initialvals, matrix(c(0.5, 5), 2, 3))
  expect_identical(first$args$lambda, c(0.1, 1, 10))

  for (f in 1:5) {
    fold_args <- log$calls$multi[[f]]$args
    held_out <- which(res$folds == f)
    # Rows stay paired with their responses, in observation order, ncols columns only.
    expect_identical(fold_args$y, y[-held_out])
    expect_identical(fold_args$x, x[-held_out, 1:2])
    k <- log$calls$kriging[[3 * (f - 1) + 1]]
    expect_identical(k$xx, x[held_out, 1:2])
    expect_identical(log$calls$score[[3 * (f - 1) + 1]]$y, y[held_out])
  }

  k <- log$calls$kriging[[2]]
  expect_identical(call_arg_names(k$call), c("y", "x", "xx", "sigma2", "theta", "mu", "g"))
  # Penalty position 2 gets row 2 of the fitted theta as a plain vector.
  expect_identical(k$theta, c(0.2, 0.5))
  expect_identical(k[c("sigma2", "mu", "g")], list(sigma2 = 2.5, mu = -2, g = 1e-6))
  expect_identical(call_arg_names(log$calls$score[[1]]$call), c("y", "mu", "sigma", "md"))
  expect_true(log$calls$score[[1]]$md)
  expect_identical(call_arg_names(log$calls$dpe[[1]]$call), c("y", "mu", "R"))
  expect_identical(log$calls$dpe[[1]]$R, diag(2, 4))
})

test_that("the squared-error cell is a sum over the held-out points, not a mean", {
  y <- c(3, -1, 4, 1, -5, 9, 2, 6)
  local_callbacks(
    multi = function(args, penalty) list(theta = matrix(1, 2, 1), s2 = c(1, 1),
                                         mu = c(0, 1), g = c(0, 0)),
    kriging = function(y, x, xx, sigma2, theta, mu, g) {
      list(mup = rep(mu, nrow(xx)), Sigmap = diag(nrow(xx)), R = diag(nrow(xx)))
    },
    score = function(y, mu, sigma, md) list(score = 0, md = 0),
    dpe = function(y, mu, R) 0
  )
  res <- run_cv(y, matrix(0, 8, 1), lambda = c(1, 2), nfolds = 4L)
  fold_sums <- function(r) vapply(1:4, function(f) sum(r[res$folds == f]^2), 0)
  expect_identical(res$mse, c(mean(fold_sums(y)), mean(fold_sums(y - 1))))
})

test_that("leave-one-out runs only the prediction and returns four elements", {
  y <- c(0, 0, 0, 0, 0, 0)
  log <- local_scripted_model(n_lambda = 2, p = 1)
  res <- run_cv(y, matrix(1:6 + 0, 6), lambda = c(1, 2))
  expect_named(res, c("folds", "mse", "mse_min", "mse_1se"))
  expect_identical(sort(res$folds), 1:6)
  expect_identical(lengths(log$calls), c(multi = 6L, kriging = 12L, score = 0L, dpe = 0L))
  expect_identical(length(log$calls$multi[[1]]$args$y), 5L)

  # nobs equal to nfolds below length(y): only the leading observations take part.
  log <- local_scripted_model(n_lambda = 1, p = 1)
  res <- run_cv(numeric(20), matrix(1:20 + 0, 20), lambda = 1, nobs = 10L, nfolds = 10L)
  expect_named(res, c("folds", "mse", "mse_min", "mse_1se"))
  expect_length(res$folds, 10)
  held_out <- unlist(lapply(log$calls$kriging, function(k) k$xx))
  expect_setequal(held_out, 1:10)
})

test_that("empty folds and empty training sets still call back", {
  log <- local_scripted_model(n_lambda = 1, p = 1)
  res <- run_cv(numeric(3), matrix(1:3 + 0, 3), lambda = 1, nobs = 3L, nfolds = 5L)
  expect_identical(lengths(log$calls), c(multi = 5L, kriging = 5L, score = 5L, dpe = 5L))
  empty <- Filter(function(k) nrow(k$xx) == 0, log$calls$kriging)
  expect_length(empty, 2)
  expect_identical(dim(empty[[1]]$xx), c(0L, 1L))
  expect_identical(res$mse, 0)

  log <- local_scripted_model(n_lambda = 2, p = 1)
  res <- run_cv(numeric(4), matrix(1:4 + 0, 4), lambda = 1:2, nfolds = 1L)
  expect_identical(dim(log$calls$multi[[1]]$args$x), c(0L, 1L))
  expect_identical(log$calls$multi[[1]]$args$y, numeric())
  expect_identical(unlist(res[6:13], use.names = FALSE), rep(1L, 8))
})

# Designed metric matrices (rows: penalty positions, columns: folds).
test_that("best and one-standard-error selections", {
  kfold <- function(n_lambda, ...) {
    local_scripted_model(n_lambda = n_lambda, p = 1, ..., env = parent.frame())
    run_cv(numeric(8), matrix(0, 8, 1), lambda = seq_len(n_lambda), nfolds = 2L)
  }
  # Inclusive threshold 1.25; the last qualifying position wins after a failing one.
  dpe <- rbind(c(0.75, 1.25), c(1.25, 1.25), c(5, 5), c(1, 1.25))
  res <- kfold(n_lambda = 4, dpe = dpe)
  expect_identical(res$dpe, c(1, 1.25, 5, 1.125))
  expect_identical(c(res$dpe_min, res$dpe_1se), c(1L, 4L))

  # Ties go to the first position; larger is better for the score.
  score <- rbind(c(0.5, 0.5), c(0.9, 0.9), c(0.9, 0.9))
  md <- rbind(c(3, 3), c(1, 1), c(1, 1), c(2, 2))
  res <- kfold(n_lambda = 3, score = score, md = md[1:3, ])
  expect_identical(c(res$score_max, res$score_1se), c(2L, 3L))
  expect_identical(c(res$md_min, res$md_1se), c(2L, 3L))
  expect_identical(res$md_matrix, md[1:3, ])

  # A NaN mean in first position stays best and its NaN threshold keeps it there.
  res <- kfold(n_lambda = 3, dpe = rbind(c(NaN, 1), c(0, 0), c(1, 1)),
               md = rbind(c(1, 1), c(NaN, NaN), c(0, 0)))
  expect_identical(c(res$dpe_min, res$dpe_1se), c(1L, 1L))
  expect_identical(c(res$md_min, res$md_1se), c(3L, 3L))
})

test_that("the leave-one-out standard error divides by K, the K-fold one by K - 1", {
  # Best row 1, 4, 9, 16: mean 7.5; thresholds 10.339 (by K) and 10.779 (by K - 1).
  mse <- rbind(c(1, 4, 9, 16), rep(10.5, 4))
  local_scripted_model(n_lambda = 2, p = 1, mse = mse)
  loo <- run_cv(numeric(4), matrix(0, 4, 1), lambda = 1:2)
  expect_identical(c(loo$mse_min, loo$mse_1se), c(1L, 1L))
  local_scripted_model(n_lambda = 2, p = 1, mse = mse)
  kfold <- run_cv(numeric(8), matrix(0, 8, 1), lambda = 1:2, nfolds = 4L)
  expect_identical(c(kfold$mse_min, kfold$mse_1se), c(1L, 2L))
})

test_that("invalid counts, sizes and grids are refused before any call back", {
  y <- numeric(6)
  x <- matrix(0, 6, 2)
  cases <- list(
    list(list(nfolds = 0L), "`nfolds` must be -1 \\(the default\\) or at least 1, not 0"),
    list(list(nfolds = NA_integer_), "`nfolds` must be .* not NA"),
    list(list(nobs = -2L), "`nobs` must be -1 \\(the default\\) or at least 0, not -2"),
    list(list(ncols = -3L), "`ncols` must be"),
    list(list(nobs = 7L), "`nobs` \\(7\\) is larger than length\\(y\\) \\(6\\)"),
    list(list(ncols = 3L), "`ncols` \\(3\\) is larger than ncol\\(x\\) \\(2\\)"),
    list(list(x = matrix(0, 5, 2), nobs = 6L), "`nobs` \\(6\\) is larger than nrow\\(x\\) \\(5\\)"),
    list(list(x = matrix(0, 5, 2)), "`nobs` \\(6\\) is larger than nrow\\(x\\) \\(5\\)"),
    list(list(lambda = numeric()), "`lambda` must hold at least one penalty value"),
    list(list(y = numeric(), nfolds = -1L), "`nfolds` must be at least 1, but `y` is empty")
  )
  for (case in cases) {
    log <- local_scripted_model(n_lambda = 1, p = 2)
    args <- modifyList(list(y = y, x = x, lambda = 1, nfolds = 3L), case[[1]])
    cnd <- catch_error(do.call(run_cv, args))
    expect_match(conditionMessage(cnd), case[[2]])
    expect_s3_class(cnd, "Rcpp::exception")
    expect_identical(sum(lengths(log$calls)), 0L)
  }
})

test_that("malformed results of the R functions end the run with their own message", {
  fit <- function(...) modifyList(list(theta = matrix(1, 2, 1), s2 = c(1, 1), mu = c(0, 0),
                                       g = c(0, 0)), list(...))
  cases <- list(
    list(list(fit = fit(theta = matrix(1, 1, 1))), "Index i out of bounds for theta"),
    list(list(fit = fit(s2 = 1)), "Index i out of bounds for s2"),
    list(list(fit = fit(mu = 1)), "Index i out of bounds for mu"),
    list(list(fit = fit(g = numeric())), "Index i out of bounds for g"),
    list(list(fit = unname(fit())), "Object was created without names."),
    list(list(fit = fit()[c("theta", "mu", "g")]), "Index out of bounds: [index='s2']."),
    list(list(fit = fit(theta = c(1, 1))), "Not a matrix."),
    list(list(fit = fit(s2 = c("1", "1"))),
         "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    log <- do.call(local_scripted_model, c(list(n_lambda = 2, p = 1), case[[1]]))
    cnd <- catch_error(run_cv(numeric(6), matrix(0, 6, 1), lambda = 1:2, nfolds = 3L))
    expect_identical(conditionMessage(cnd), case[[2]])
    expect_s3_class(cnd, "C++Error")
  }
  # The guard comes before anything else of the failing position.
  log <- local_scripted_model(n_lambda = 3, p = 1, fit = fit())
  expect_error(run_cv(numeric(6), matrix(0, 6, 1), lambda = 1:3, nfolds = 3L), "for theta")
  expect_length(log$calls$kriging, 2)
})

test_that("malformed predictions and scores end the run with their own message", {
  model <- scripted_model(n_lambda = 1, p = 1)$callbacks
  cases <- list(
    list(kriging = function(...) list(mup = list(1, 2)),
         "Not compatible with requested type: [type=list; target=double]."),
    list(kriging = function(...) list(mup = c(0, 0), R = 1), "Index out of bounds: [index='Sigmap']."),
    list(score = function(...) list(score = c(1, 2), md = 1),
         "Expecting a single value: [extent=2]."),
    list(score = function(...) c(1, 2), "Object was created without names."),
    list(dpe = function(...) list(1),
         "Not compatible with requested type: [type=list; target=double].")
  )
  for (case in cases) {
    callbacks <- modifyList(model, case[1])
    do.call(local_callbacks, callbacks)
    cnd <- catch_error(run_cv(numeric(6), matrix(0, 6, 1), lambda = 1, nfolds = 3L))
    expect_identical(conditionMessage(cnd), case[[2]])
  }
})

test_that("results that as.list() accepts are taken as lists, first names winning", {
  log <- local_scripted_model(n_lambda = 1, p = 1, fit = function(args) {
    pairlist(theta = matrix(7, 1, 1), theta = matrix(8, 1, 1), s2 = 1, mu = 0, g = 0)
  })
  local_callbacks(kriging = function(y, x, xx, ...) c(mup = 2, mup = 5))
  res <- run_cv(numeric(2), matrix(0, 2, 1), lambda = 1)
  expect_identical(res$mse, 4)

  local_callbacks(
    multi = function(args, penalty) list(theta = matrix(1L, 1, 1), s2 = matrix(TRUE),
                                         mu = 0L, g = 0),
    kriging = function(y, x, xx, theta, ...) list(mup = rep(1L, nrow(xx)), theta = theta)
  )
  expect_identical(run_cv(c(1, 3), matrix(0, 2, 1), lambda = 1)$mse, 2)
})

test_that("a short prediction warns per missing row and makes the cell NA", {
  local_scripted_model(n_lambda = 1, p = 1)
  local_callbacks(kriging = function(y, x, xx, ...) {
    list(mup = numeric(1), Sigmap = diag(3), R = diag(3))
  })
  out <- collect_warnings(run_cv(numeric(9), matrix(0, 9, 1), lambda = 1, nobs = 3L,
                                 nfolds = 1L))
  expect_identical(out$warnings, c("subscript out of bounds (index 1 >= vector size 1)",
                                   "subscript out of bounds (index 2 >= vector size 1)"))
  expect_identical(out$value$mse, NA_real_)
})

test_that("R errors raised by the called functions reach the caller unchanged", {
  boom <- structure(class = c("model_failure", "error", "condition"),
                    list(message = "fit diverged", call = quote(multi(args))))
  log <- local_scripted_model(n_lambda = 1, p = 1)
  local_callbacks(multi = function(args, penalty) stop(boom))
  cnd <- catch_error(run_cv(numeric(4), matrix(0, 4, 1), lambda = 1, nfolds = 2L))
  expect_identical(cnd, boom)

  local_callbacks(multi = function(args, penalty) "not a list")
  expect_error(run_cv(numeric(4), matrix(0, 4, 1), lambda = 1, nfolds = 2L),
               "Object was created without names.", class = "C++Error")
})

test_that("scalars convert as R coerces them; the ignored flag changes nothing", {
  log <- local_scripted_model(n_lambda = 2, p = 1, dpe = rbind(c(2, 1), c(1, 1)))
  a <- run_cv(numeric(4), matrix(0, 4, 1), lambda = 1:2, nfolds = 2L, profile = NA,
              g = 0, scad = 1L, fixed_g = NA_integer_, d = 2.9, ignored_flag = TRUE)
  args <- log$calls$multi[[1]]$args
  expect_identical(args[c("profile", "g", "scad", "fixed_g", "d")],
                   list(profile = TRUE, g = FALSE, scad = TRUE, fixed_g = NA_real_, d = 2L))
  local_scripted_model(n_lambda = 2, p = 1, dpe = rbind(c(2, 1), c(1, 1)))
  b <- run_cv(numeric(4), matrix(0, 4, 1), lambda = 1:2, nfolds = 2L, ignored_flag = FALSE)
  expect_identical(a[-1], b[-1])
})

test_that("the fold assignment is fresh on every call and ignores R's seed", {
  local_scripted_model(n_lambda = 1, p = 1)
  folds <- replicate(6, {
    set.seed(1)
    run_cv(numeric(30), matrix(0, 30, 1), lambda = 1, nfolds = 3L)$folds
  })
  expect_gt(nrow(unique(t(folds))), 1)
  seed <- .Random.seed
  run_cv(numeric(30), matrix(0, 30, 1), lambda = 1, nfolds = 3L)
  expect_identical(.Random.seed, seed)
})

test_that("the compiled cv finds mocked namespace bindings, and they are restored", {
  original <- get("multi", envir = asNamespace("Tavrin"))
  local({
    local_callbacks(multi = function(args, penalty) stop("mocked multi reached"))
    expect_error(run_cv(numeric(4), matrix(0, 4, 1), lambda = 1, nfolds = 2L),
                 "mocked multi reached")
  })
  expect_identical(get("multi", envir = asNamespace("Tavrin")), original)
})

test_that("results that cannot be read are refused before anything reads past them", {
  fit <- list(theta = matrix(1, 1, 1), s2 = 1, mu = 0, g = 0)
  cases <- list(
    list(list(fit = modifyList(fit, list(theta = forged_matrix(c(1, 2, 3), c(2, 2))))),
         "The `theta` returned by multi() is not a valid matrix: its dim attribute c(2, 2) does not match its length 3."),
    list(list(fit = modifyList(fit, list(theta = forged_matrix(1:5 + 0, c(2, 2))))),
         "The `theta` returned by multi() is not a valid matrix: its dim attribute c(2, 2) does not match its length 5."),
    list(list(fit = forged_list_longer_than_names(fit)),
         "The names of a list returned to cv() are not a character vector of its length.")
  )
  for (case in cases) {
    do.call(local_scripted_model, c(list(n_lambda = 1, p = 1), case[[1]]))
    cnd <- catch_error(run_cv(numeric(4), matrix(0, 4, 1), lambda = 1, nfolds = 2L))
    expect_identical(conditionMessage(cnd), case[[2]])
    expect_s3_class(cnd, "C++Error")
  }
  local_scripted_model(n_lambda = 1, p = 1)
  local_callbacks(kriging = function(y, x, xx, ...) {
    forged_list_longer_than_names(list(mup = numeric(nrow(xx)), Sigmap = 1, R = 1))
  })
  expect_error(run_cv(numeric(4), matrix(0, 4, 1), lambda = 1, nfolds = 2L),
               "The names of a list returned to cv()", fixed = TRUE)
})

# Each failing call holds per-fold copies of 1e5 observations when R's C API fails: a
# long jump over the C++ frames would leave them protected for good. The callbacks keep
# no log, which would hold the copies itself.
test_that("R API failures inside cv unwind cleanly, leaking nothing", {
  skip_unless_full_tests()
  n <- 1e5
  y <- numeric(n)
  x <- matrix(0, n, 1)
  fit <- list(theta = matrix(1, 16, 1), s2 = rep(1, 16), mu = rep(0, 16), g = rep(0, 16))
  # A class whose as.list() method returns the object itself, a named double.
  local_callbacks(multi = function(args, penalty) {
    structure(c(theta = 1), class = "tavrin_test_unlisted")
  })
  assign("as.list.tavrin_test_unlisted", function(x, ...) x, envir = globalenv())
  withr::defer(rm("as.list.tavrin_test_unlisted", envir = globalenv()))
  unlisted <- function() catch_error(run_cv(y, x, lambda = 1, nfolds = 2L))
  expect_identical(conditionMessage(unlisted()),
                   "as.list() turned the result of multi() into an object of type double, not a list.")
  expect_lt(memory_growth(unlisted), 5)

  # Metric matrices of 16 x (2^31 - 1) doubles cannot be allocated: R's own error.
  huge <- function() catch_error(run_cv(y, x, lambda = 1:16, nfolds = .Machine$integer.max))
  expect_match(conditionMessage(huge()), "cannot allocate")
  expect_lt(memory_growth(huge), 5)

  # A complex prediction warns in its coercion; under warn = 2 that is an R error.
  local_callbacks(multi = function(args, penalty) fit,
                  kriging = function(y, x, xx, ...) list(mup = rep(1i, nrow(xx))))
  withr::local_options(warn = 2)
  complex_mup <- function() catch_error(run_cv(y, x, lambda = 1, nfolds = 2L))
  expect_match(conditionMessage(complex_mup()), "imaginary parts discarded")
  expect_lt(memory_growth(complex_mup), 5)
})

test_that("the squared-error sum keeps the first of NA and NaN, like R's running sum", {
  for (mup in list(c(NaN, NA, 1), c(NA, NaN, 1), c(1, NA, NaN))) {
    local_scripted_model(n_lambda = 1, p = 1)
    local_callbacks(kriging = function(y, x, xx, ...) {
      list(mup = mup, Sigmap = diag(3), R = diag(3))
    })
    res <- run_cv(numeric(3), matrix(0, 3, 1), lambda = 1, nfolds = 1L)
    s <- 0
    for (r in 0 - mup) s <- s + r * r
    expect_bits(res$mse, s / 1)
  }
})

test_that("cv() refuses unusable arguments with one classed error naming the argument", {
  y <- c(0.1, 0.5, 0.2, 0.9, 0.4)
  x <- matrix(c(1:5, 5:1) / 5, 5)
  expect_snapshot(error = TRUE, {
    cv(y, data.frame(a = letters[1:5]), 1)
    cv(y, forged_matrix(1:9 + 0, c(5, 2)), 1)
    cv(numeric(), x, 1)
    cv(y, x, 1, nfolds = 1)
    cv(y, x, 1, nfolds = 6)
    cv(y, x, 1, nobs = 1)
    cv(y, x, 1, ncols = 3)
    cv(y, x, 1, d = 1)
    cv(y, x, numeric())
    cv(y, x, c(0, -1))
    cv(y, x, 1, initialvals = matrix(1, 2, 3))
    cv(y, x, 1, profile = NA)
    cv(y, x, 1, theta_lower = 2, theta_upper = 1)
  })
  expect_error(cv(y, x, 1, nfolds = 1), class = "tavrin_error_input")

  # A numeric data frame is taken as its matrix; -1 still means the default.
  log <- local_scripted_model(n_lambda = 1, p = 2)
  res <- cv(y, as.data.frame(x), 1, nfolds = -1)
  expect_named(res, c("folds", "mse", "mse_min", "mse_1se"))
  fold <- log$calls$multi[[1]]$args
  expect_identical(fold$x, x[res$folds != 1, ])
})

test_that("a getNamespace() in the workspace does not stand in for base's", {
  y <- numeric(6)
  x <- matrix(c(1:6, 6:1) / 6, 6)
  designed <- list(n_lambda = 2, p = 2, mse = rbind(c(1, 4, 9), c(4, 4, 4)),
                   dpe = rbind(c(2, 1, 3), c(1, 1, 2)))
  do.call(local_scripted_model, designed)
  expected <- cv(y, x, 1:2, nfolds = 3)
  do.call(local_scripted_model, designed)
  assign("getNamespace", function(name) stop("the workspace's getNamespace() was called"),
         envir = globalenv())
  withr::defer(rm("getNamespace", envir = globalenv()))
  res <- cv(y, x, 1:2, nfolds = 3)
  expect_identical(res[-1], expected[-1])
})

# testthat cannot mock base functions; a tracer on base's getNamespace() fires once armed,
# so the look-ups of the test itself (`:::`) are left alone.
test_that("an error or restart while cv finds its namespace continues as itself", {
  local_scripted_model(n_lambda = 1, p = 1)
  routine <- Tavrin:::`_Tavrin_cv`
  armed <- new.env()
  armed$signal <- NULL
  suppressMessages(trace("getNamespace", where = baseenv(), print = FALSE, tracer = bquote({
    signal <- get("signal", envir = .(armed))
    assign("signal", NULL, envir = .(armed))
    if (identical(name, "Tavrin") && is.function(signal)) signal()
  })))
  withr::defer(suppressMessages(untrace("getNamespace", where = baseenv())))
  run <- function(signal) {
    armed$signal <- signal
    .Call(routine, numeric(4), matrix(0, 4, 1), 1, matrix(0.5, 1, 1), -1L, 2L, -1L, 1L,
          TRUE, TRUE, FALSE, 1e-6, TRUE, 100, 0, FALSE, 1L)
  }
  restarted <- withRestarts(run(function() invokeRestart("tavrin_test_restart")),
                            tavrin_test_restart = function() "restarted")
  expect_identical(restarted, "restarted")
  failure <- errorCondition("lookup failed", class = "tavrin_test_failure")
  expect_identical(catch_error(run(function() stop(failure))), failure)
  expect_length(run(NULL)$folds, 4)
})

# Tavrin's own multi() and kriging() fit and predict; the stand-in named in each case is
# the one that breaks what cv() reads.
test_that("cv() names the function whose result it cannot use", {
  cv_with <- function(...) {
    local_callbacks(...)
    cv(c(0.1, 0.5, 0.2, 0.9, 0.4, 0.3), matrix(c(1:6, 6:1) / 6, 6), c(0, 1), nfolds = 2)
  }
  expect_snapshot(error = TRUE, cnd_class = TRUE, {
    cv_with(score = function(y, mu, sigma, md) -1.5)
    cv_with(score = function(y, mu, sigma, md) list(score = c(1, 2), md = 0))
    cv_with(score = function(y, mu, sigma, md) list(score = 1))
    cv_with(dpe = function(y, mu, R) list(0.5))
    cv_with(dpe = function(y, mu, R) c(0.5, 0.5))
    cv_with(kriging = function(y, x, xx, ...) list(mup = numeric(nrow(xx)), R = diag(nrow(xx))))
    cv_with(multi = function(args, penalty) list(theta = matrix(1, 1, 2), s2 = 1:2, mu = 0:1,
                                                 g = 0:1))
  })
  cnd <- catch_error(cv_with(score = function(y, mu, sigma, md) -1.5))
  expect_s3_class(cnd, c("tavrin_error_callback", "tavrin_error", "error"))
  expect_s3_class(cnd$parent, cpp_error_class("Rcpp::index_out_of_bounds"), exact = TRUE)
  expect_identical(conditionMessage(cnd$parent), "Object was created without names.")
  expect_identical(cnd$call, quote(cv()))

  # Errors raised inside the functions, a C++Error of their own included, pass unchanged.
  own <- catch_error(.Call(Tavrin:::`_Tavrin_kernel_exp`, 1, 1, 1, 1))
  expect_s3_class(own, cpp_error_class("Rcpp::not_a_matrix"), exact = TRUE)
  failure <- errorCondition("score failed", class = "tavrin_test_failure")
  for (raised in list(own, failure)) {
    expect_identical(catch_error(cv_with(score = function(...) stop(raised))), raised)
    expect_identical(catch_error(cv_with(dpe = function(...) stop(raised))), raised)
  }
  not_matrix <- function(...) .Call(Tavrin:::`_Tavrin_kernel_exp`, 1, 1, 1, 1)
  expect_identical(conditionMessage(catch_error(cv_with(dpe = not_matrix))), "Not a matrix.")
  expect_s3_class(catch_error(cv_with(dpe = not_matrix)), "Rcpp::not_a_matrix")
})
