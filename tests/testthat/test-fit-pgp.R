# pgp() and its methods. Real fits use small designs and one or two penalty values;
# the choice of the penalty is checked against a stand-in cv() with designed results.

pgp_data <- function(n = 24) model_data(n, 3, seed = 3, f = "offset", names = c("a", "b", "c"))

test_that("invalid arguments are refused with messages naming them", {
  dat <- pgp_data(n = 12)
  x <- dat$x
  y <- dat$y
  cases <- list(
    list(list(x = transform(as.data.frame(x), a = letters[1:12])), "`x`.*numeric"),
    list(list(x = replace(x, 5, NA)), "`x`.*finite"),
    list(list(x = x[1:2, ], y = y[1:2]), "`x`.*3 rows"),
    list(list(x = "a"), "`x`"),
    list(list(y = y[-1]), "`y` must have 12 values \\(one per row of `x`\\), not 11"),
    list(list(y = rep(1, 12)), "`y`.*constant"),
    list(list(y = replace(y, 2, Inf)), "`y`.*finite"),
    list(list(nfolds = 1), "`nfolds`"),
    list(list(nfolds = 2.5), "`nfolds`"),
    list(list(nfolds = 13), "`nfolds` must be a whole number between 2 and 12, not 13"),
    list(list(nfolds = 12, criterion = "score", cv_engine = "compiled"),
         "`criterion`.*leave-one-out"),
    list(list(nfolds = 12, nrepeats = 2), "`nrepeats` must be 1 with leave-one-out"),
    list(list(nrepeats = 2, cv_engine = "compiled"), "`nrepeats` must be 1"),
    list(list(foldid = rep(1:3, 4), cv_engine = "compiled"), "`foldid` cannot"),
    list(list(nrepeats = 0), "`nrepeats`"),
    list(list(cv_engine = "c++"), "`cv_engine` must be one of"),
    list(list(weights = 1), "`weights` are not supported"),
    list(list(criterion = "rmse"), "`criterion` must be one of"),
    list(list(rule = c("min", "1se")), "`rule` must be one of"),
    list(list(penalty = "l2"), "`penalty`"),
    list(list(nugget = "none"), "`nugget`"),
    list(list(mu = NA), "`mu` must be TRUE or FALSE"),
    list(list(profile = "yes"), "`profile`"),
    list(list(fixed_g = -1), "`fixed_g`"),
    list(list(theta_bounds = c(1, 0)), "`theta_bounds`"),
    list(list(theta_bounds = c(-1, 10)), "`theta_bounds`"),
    list(list(theta_bounds = c(0, Inf)), "`theta_bounds`"),
    list(list(lambda = c(0, -1)), "`lambda`"),
    list(list(lambda = numeric(0)), "`lambda`"),
    list(list(nlambda = 1), "`nlambda`"),
    list(list(lambda_min_ratio = 1), "`lambda_min_ratio`"),
    list(list(initialvals = matrix(1, 2, 2)), "`initialvals`.*3 columns"),
    list(list(initialvals = matrix(1, 2, 3), nugget = "estimate"),
         "`initialvals`.*4 columns"),
    list(list(ncores = 0), "`ncores`"),
    list(list(nfold = 3), "Unknown argument: `nfold`"),
    list(list(lambda = c(0, 1e300)), "`lambda`.*at most 1e\\+100"),
    list(list(kernel = "matern5_2", cv_engine = "compiled"),
         "`kernel` must be \"gaussian\" with `cv_engine = \"compiled\"`"),
    list(list(nlambda = 1e9), "`nlambda` must be a whole number between 2 and 200, not 1e\\+09"),
    list(list(lambda = seq(0, 1, length.out = 201)), "`lambda` must have at most 200"),
    list(list(initialvals = c(-1, 1, 1)),
         "`initialvals` must hold theta starts between 0 and 100 .*; found -1"),
    list(list(initialvals = c(1, 200, 1)), "`initialvals`.*found 200"),
    list(list(initialvals = c(1, 1, 1, 0), nugget = "estimate"),
         "`initialvals` must hold nugget starts greater than 0"),
    list(list(y = factor(y)), "`y` must be a numeric vector, not a factor"),
    list(list(x = x[1:4, ], y = y[1:4], nfolds = NULL),
         paste("With 4 observations the default of 5 cross-validation folds is too many:",
               "set `nfolds` to a whole number between 2 and 4")),
    list(list(x = x[1:3, ], y = y[1:3], nfolds = NULL), "set `nfolds = 3` \\(leave-one-out\\)"),
    list(list(x = `colnames<-`(x, c("a", "a", "c"))),
         "`x` must have distinct column names; `a` is repeated"),
    list(list(x = replace(x, 1:2, c(-1e308, 1e308))),
         "`x` column `a` spans from -1e\\+308 to 1e\\+308")
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = x, y = y, lambda = 0.1, nfolds = 3), case[[1]])
    err <- expect_error(do.call(pgp, args), case[[2]], class = "tavrin_error_input",
                        info = case[[2]])
    expect_false(grepl("^Error", conditionMessage(err)))
  }
  # the formula method matches its options exactly too
  expect_error(pgp(y ~ ., data = data.frame(x, y = y), lambda = 0.1, nfold = 3),
               "Unknown argument: `nfold`", class = "tavrin_error_input")
})

test_that("a one-dimensional array is a response, as lm() takes it", {
  dat <- pgp_data(n = 12)
  by_array <- tapply(dat$y, seq_along(dat$y), identity)
  fits <- lapply(list(dat$y, by_array), function(y) {
    pgp(dat$x, y, lambda = c(0, 0.1), foldid = rep(1:3, 4), ncores = 1)
  })
  expect_identical(coef(fits[[2]]), coef(fits[[1]]))
})

test_that("an optimiser step to a non-finite point fails the run, by class", {
  step_error <- simpleError("non-finite value supplied by optim",
                            call = quote(stats::optim(start, fn)))
  expect_error(Tavrin:::abort_optimiser_error(step_error), "non-finite point",
               class = "tavrin_error_numeric")
  other <- simpleError("something else", call = quote(f(x)))
  expect_error(Tavrin:::abort_optimiser_error(other), "something else", class = "simpleError")
  # twins of different responses under a nugget of 1e-12 make such steps
  x <- withr::with_seed(11, matrix(stats::runif(60), 20, 3))
  x <- rbind(x, x)
  y <- withr::with_seed(11, sin(5 * x[, 1]) + x[, 2] + stats::rnorm(40, sd = 0.5))
  fit <- withr::with_seed(11, pgp(x, y, profile = FALSE, nugget = "fixed", fixed_g = 1e-12,
                                  nlambda = 4, ncores = 1))
  expect_true(all(is.finite(predict(fit, x[1:3, ]))))
})

test_that("a nugget of 0 that leaves a fold singular says what to set", {
  x <- withr::with_seed(1, matrix(stats::runif(60), 30))
  y <- sin(5 * x[, 1]) + x[, 2]
  expect_error(withr::with_seed(1, pgp(x, y, nugget = "fixed", fixed_g = 0, nlambda = 5,
                                       ncores = 1)),
               "set a positive `fixed_g`", class = "tavrin_error_fit")
})

test_that("a time limit or an unexpected error stops pgp() as itself; a numerical failure fails a start", {
  skip_unless_full_tests()
  # about 4 s on one core; forked workers from 50 runs, whose reaping is checked below
  withr::local_options(tavrin.fork_min_n = 50)
  x <- withr::with_seed(7, matrix(stats::runif(120 * 6), 120, 6))
  y <- sin(6 * x[, 1]) + x[, 2] * x[, 3] + exp(x[, 4])
  # the framework's warnings under load are muffled inside catch_error(): a limit
  # reached in testthat's own warning handler would escape it
  err <- catch_error(with_time_limit(0.5, suppressWarnings(pgp(x, y, nfolds = 10))))
  expect_match(conditionMessage(err), "elapsed time limit")
  expect_false(inherits(err, "tavrin_error"))
  # the stopped fit's forked workers are all reaped: a stray one would make
  # every later multicore future warn that it cannot account for it
  if (future::supportsMulticore()) {
    expect_no_warning(pgp(x[1:60, ], y[1:60], lambda = c(0, 0.1), nfolds = 3))
  }

  dat <- pgp_data(n = 16)
  fit_once <- function() withr::with_seed(1, pgp(dat$x, dat$y, lambda = c(0, 0.1), nfolds = 3))
  calls <- chol_calls(fit_once())
  # the nugget choice, the path, the folds' fits and predictions, the calibration
  alloc <- simpleError("cannot allocate vector of size 8.0 Gb")
  for (k in unique(c(1, calls %/% 3, 2 * calls %/% 3, calls))) {
    expect_identical(catch_error(with_chol_failing_at(alloc, k, fit_once())), alloc, info = k)
  }
  # the first start of the first fit fails; the other starts carry the fit
  numeric <- catch_error(abort_numeric("injected"))
  expect_s3_class(with_chol_failing_at(numeric, 1, fit_once()), "pgp")
})

test_that("a response whose values standardising cannot keep apart is refused, naming `y`", {
  x <- withr::with_seed(5, matrix(stats::runif(60), 30, 2))
  y <- sin(5 * x[, 1]) + x[, 2]
  expect_error(pgp(x, replace(y, 3, 1e300)),
               paste0("`y` cannot be fitted: 29 of its 30 values differ by less than the ",
                      "rounding error at the size of y[3] = 1e+300, so"),
               fixed = TRUE, class = "tavrin_error_input")
  expect_error(pgp(x, replace(y, c(3, 9), c(1e100, -2e99))), "28 of its 30 .* y\\[9\\] = -2e\\+99",
               class = "tavrin_error_input")
  # many equal values, or small ones lost beside large ones, are a response to fit
  for (ok in list(pmax(0, x[, 1] - 0.5), exp(-50 * x[, 1]), replace(y, 3, 1e6))) {
    expect_silent(scaling_of(x, ok, TRUE))
  }
})

test_that("the automatic grid runs from 0 up to where the null model wins", {
  dat <- pgp_data()
  fit <- pgp(dat$x, dat$y, nlambda = 4, lambda_min_ratio = 0.01, nfolds = 3,
             nugget = "fixed")
  lam <- fit$lambda
  expect_length(lam, 4)
  expect_identical(lam[1], 0)
  expect_equal(lam[4], fit$lambda_max)
  expect_equal(diff(log(lam[-1])), rep(log(10), 2))

  # At the top, n times the penalty of the unpenalised fit equals its gain in
  # log-likelihood over the model with every theta at 0.
  xs <- Tavrin:::scale_inputs(dat$x, fit$scaling)
  ys <- (dat$y - fit$scaling$y_center) / fit$scaling$y_scale
  args <- list(y = ys, x = xs, d = 3L, mu = TRUE, g = FALSE, fixed_g = 1e-6,
               profile = TRUE, scad = TRUE, initialvals = Tavrin:::default_initialvals(3),
               lambda = 0, theta_upper = 100, theta_lower = 0, ncores = 1L)
  ml <- multi(args, penalty = FALSE)
  null <- -dense_nll(ys, xs, c(0, 0, 0), 1e-6)
  expect_equal(Tavrin:::null_loglik(ys, 1e-6, TRUE), null, tolerance = 1e-6)
  expect_equal(24 * Tavrin:::penalty_value(ml$theta[1, ], fit$lambda_max, TRUE),
               ml$loglik - null, tolerance = 1e-6)

  # The zero-mean null model as well, and the fallback when nothing is gained.
  expect_equal(Tavrin:::null_loglik(ys + 1, 1e-4, FALSE),
               -dense_nll(ys + 1, xs, c(0, 0, 0), 1e-4, mu = FALSE), tolerance = 1e-6)
  flat <- list(theta = matrix(0, 1, 3), loglik = -1e6, g = 1e-6)
  expect_identical(Tavrin:::grid_top(flat, ys, TRUE, TRUE), 1)
})

test_that("a user grid is sorted and deduplicated, since 1se takes the last position", {
  dat <- pgp_data(n = 12)
  local_mocked_bindings(multi_fit = function(args, ...) {
    abort_fit(paste0("grid: ", toString(args$lambda), "; starts: ",
                     toString(args$initialvals[, 1])))
  })
  # the path is the first fit, so it gets the three default starts
  expect_error(pgp(dat$x, dat$y, lambda = c(0.5, 0, 0.1, 0.5), nfolds = 3, nugget = "fixed",
                   kernel = "gaussian"),
               "grid: 0, 0.1, 0.5; starts: 0.5, 2, 5", fixed = TRUE,
               class = "tavrin_error_fit")
})

# A stand-in fitting core for all the data: theta rising along the grid, so that each
# grid position's fit can be recognised.
fake_multi <- function(args, penalty = TRUE, ...) {
  L <- length(args$lambda)
  list(theta = matrix(seq_len(L) / 10, L, args$d), s2 = rep(1, L), mu = rep(0, L),
       g = rep(args$fixed_g, L), loglik = -seq_len(L), objective = seq_len(L),
       convergence = rep(0L, L), lambda = args$lambda)
}

test_that("with the compiled engine the penalty follows cv()'s position", {
  dat <- pgp_data(n = 12)
  lambda <- c(0, 0.01, 0.1, 1)
  folds <- rep(1:3, 4)
  md <- matrix(c(5, 4, 3, 6, 7, 2, 1, 9, 3, 3, 3, 3), 4, 3)
  fake <- list(folds = folds, score = c(-1, 2, 1, 0), mse = c(4, 3, 2, 1),
               dpe = c(1, 2, 3, 4), md_matrix = md, score_max = 2L, score_1se = 3L,
               mse_min = 4L, mse_1se = 4L, dpe_min = 1L, dpe_1se = 2L, md_min = 3L,
               md_1se = 4L)
  local_mocked_bindings(run_compiled_cv = function(ys, xs, args, nfolds) fake,
                        multi_fit = fake_multi)
  expected <- rbind(c(mse = 4, score = 2, dpe = 1, md = 3), c(4, 3, 2, 4))
  for (rule in c("min", "1se")) {
    for (criterion in c("mse", "score", "dpe", "md")) {
      fit <- pgp(dat$x, dat$y, lambda = lambda, nfolds = 3, criterion = criterion,
                 rule = rule, cv_engine = "compiled")
      position <- expected[match(rule, c("min", "1se")), criterion]
      expect_identical(fit$index_opt, as.integer(position))
      expect_identical(fit$lambda_opt, lambda[position])
      expect_identical(unname(fit$theta), rep(unname(position) / 10, 3))
    }
  }
  expect_identical(fit$index, matrix(as.integer(expected), 2, 4,
                                     dimnames = list(c("min", "1se"), colnames(expected))))
  expect_identical(fit$lambda_1se, setNames(lambda[expected[2, ]], colnames(expected)))
  expect_identical(fit$foldid, matrix(folds))
  # Criteria go back to the scale of y: sums of squares by its variance, the score
  # by the log-determinant of a fold's covariance; md is scale-free.
  s <- fit$scaling$y_scale
  expect_equal(fit$cvm[, "mse"], fake$mse * s^2)
  expect_equal(fit$cvm[, "dpe"], fake$dpe * s^2)
  expect_equal(fit$cvm[, "score"], fake$score - 2 * log(s) * 4)
  expect_equal(fit$cvm[, "md"], rowMeans(md))
  expect_equal(fit$cvsd[, "md"], apply(md, 1, sd) / sqrt(3))
  expect_true(all(is.na(fit$cvsd[, c("mse", "score", "dpe")])))
})

test_that("the model options reach every fit unchanged; folds start from the path", {
  dat <- pgp_data(n = 12)
  starts <- rbind(c(1, 2, 3, 0.01), c(4, 5, 6, 0.1))
  seen <- list()
  local_mocked_bindings(multi_fit = function(args, penalty = TRUE, warm = NULL, ...) {
    seen[[length(seen) + 1L]] <<- list(args = args, warm = warm)
    fake_multi(args)
  })
  fit <- pgp(dat$x, dat$y, lambda = c(0, 0.2), penalty = "l1", foldid = rep(1:4, 3), mu = FALSE,
      nugget = "estimate", profile = FALSE, theta_bounds = c(0.01, 20),
      initialvals = starts, kernel = "gaussian")
  options <- list(d = 3L, mu = FALSE, g = TRUE, profile = FALSE, scad = FALSE,
                  lambda = c(0, 0.2), theta_upper = 20, theta_lower = 0.01, ncores = 1L)
  # The path of all the data from the starts, then every fold from that path;
  # the folds' held-out predictions calibrate the intervals, with no further fit.
  expect_length(seen, 1L + 4L)
  for (call in seen[1:5]) expect_identical(call$args[names(options)], options)
  expect_identical(seen[[1]]$args$initialvals, starts)
  expect_null(seen[[1]]$warm)
  path <- fake_multi(seen[[1]]$args)
  for (call in seen[2:5]) expect_identical(call$warm, unname(cbind(path$theta, log(path$g))))
  expect_identical(seen[[2]]$args$y, seen[[1]]$args$y[-c(1, 5, 9)])
  expect_equal(apply(seen[[1]]$args$x, 2, range), matrix(c(0, 1), 2, 3), ignore_attr = TRUE)
  expect_equal(sqrt(mean(seen[[1]]$args$y^2)), 1)
})

test_that("with the automatic grid the folds start from the ML fit, beside the path", {
  dat <- pgp_data(n = 12)
  seen <- list()
  real <- get("multi_fit", envir = asNamespace("Tavrin"))
  local_mocked_bindings(multi_fit = function(args, penalty = TRUE, warm = NULL, call = NULL,
                                             solved = NULL, design = NULL,
                                             exact_zeros = TRUE, stopping = NULL) {
    fit <- real(args, penalty = penalty, warm = warm, call = call, solved = solved,
                design = design, exact_zeros = exact_zeros, stopping = stopping)
    seen[[length(seen) + 1L]] <<- list(n = length(args$y), penalty = penalty, warm = warm,
                                       starts = args$initialvals, solved = solved, fit = fit)
    fit
  })
  fit <- pgp(dat$x, dat$y, nlambda = 3, foldid = rep(1:3, 4), nugget = "fixed",
             kernel = "gaussian")
  # the maximum-likelihood fit, the path from its end points, and 3 folds from
  # the maximum-likelihood solution
  expect_length(seen, 1L + 1L + 3L)
  ml <- seen[[1]]
  expect_false(ml$penalty)
  expect_null(ml$warm)
  expect_null(ml$solved)
  # the first fit gets a third start; the path starts from the distinct
  # solutions it reached, the best first, instead of cold starts
  constant <- function(v) matrix(rep(v, each = 3), length(v), 3, byrow = TRUE)
  expect_identical(ml$starts, constant(c(0.5, 2, 5)))
  expect_identical(seen[[2]]$solved, ml$fit$ends)
  expect_equal(seen[[2]]$solved[1, ], ml$fit$theta[1, ], ignore_attr = TRUE)
  expect_null(seen[[2]]$warm)
  expect_identical(fit$path$theta, seen[[2]]$fit$theta)
  warm <- unname(ml$fit$theta[rep(1, 3), , drop = FALSE])
  for (call in seen[3:5]) expect_identical(call$warm, warm)
  expect_identical(vapply(seen, `[[`, numeric(1), "n"), c(12, 12, 8, 8, 8))
})

test_that("leave-one-out: every criterion in R, mse only with the compiled engine", {
  dat <- pgp_data(n = 8)
  fit <- pgp(dat$x[, 1:2], dat$y, lambda = 0.01, nfolds = 8, cv_engine = "compiled")
  expect_identical(fit$nfolds, 8L)
  expect_true(all(is.na(fit$cvm[, c("score", "dpe", "md")])))
  expect_false(anyNA(fit$cvm[, "mse"]))
  expect_output(print(fit), "leave-one-out")
  expect_snapshot(cv_predictions(fit), error = TRUE, cnd_class = TRUE)
  expect_error(plot(fit, criterion = "score"), "`criterion`.*not computed")
  expect_error(coef(fit, s = "lambda_min", criterion = "md"), "not computed",
               class = "tavrin_error_input")
  fit_r <- pgp(dat$x[, 1:2], dat$y, lambda = 0.01, nfolds = 8)
  # The R loop starts the folds from the all-data path, the compiled one cold.
  expect_equal(fit_r$cvm[, "mse"], fit$cvm[, "mse"], tolerance = 1e-3)
  expect_false(anyNA(fit_r$cvm))
})

test_that("predictions are on the original scale and invariant to affine rescaling", {
  dat <- pgp_data()
  test <- withr::with_seed(9, matrix(stats::runif(30), 10, 3,
                                     dimnames = list(NULL, c("a", "b", "c"))))
  truth <- 100 + 40 * sin(6 * test[, 1]) + 20 * test[, 2]
  fit <- pgp(dat$x, dat$y, lambda = 0.001, nfolds = 3)
  pred <- predict(fit, test, se.fit = TRUE)
  expect_lt(max(abs(pred$fit - truth)), 5)
  expect_true(all(pred$se.fit > 0))

  shift <- c(-3, 10, 1000)
  stretch <- c(2, 0.01, 50)
  x2 <- sweep(sweep(dat$x, 2, stretch, "*"), 2, shift, "+")
  test2 <- sweep(sweep(test, 2, stretch, "*"), 2, shift, "+")
  fit2 <- pgp(x2, -3 * dat$y + 7, lambda = 0.001, nfolds = 3)
  expect_identical(fit2$g, fit$g)
  expect_equal(predict(fit2, test2), -3 * pred$fit + 7, tolerance = 1e-6)

  # The model itself, at a nugget whose factorisation keeps most digits (the
  # smaller nuggets nugget = "auto" reaches leave the optimiser fewer).
  fit <- pgp(dat$x, dat$y, lambda = 0.001, nfolds = 3, nugget = "fixed")
  pred <- predict(fit, test, se.fit = TRUE)
  fit2 <- pgp(x2, -3 * dat$y + 7, lambda = 0.001, nfolds = 3, nugget = "fixed")
  pred2 <- predict(fit2, test2, se.fit = TRUE)
  expect_equal(coef(fit2), coef(fit), tolerance = 1e-4)
  expect_equal(coef(fit2, scale = "original"), coef(fit, scale = "original") / stretch^2,
               tolerance = 1e-4)
  expect_equal(pred2$fit, -3 * pred$fit + 7, tolerance = 1e-6)
  # up to the calibration factor, measured on each fit's own random folds
  expect_equal(pred2$se.fit / calibration_scale(fit2), 3 * pred$se.fit / calibration_scale(fit),
               tolerance = 1e-4)
  expect_equal(fit2$s2, 9 * fit$s2, tolerance = 1e-4)
  expect_equal(as.numeric(logLik(fit2)), as.numeric(logLik(fit)) - 24 * log(3),
               tolerance = 1e-6)

  # A zero mean is kept: y is only divided by its root mean square.
  fit0 <- pgp(dat$x, dat$y - 100, lambda = 0.001, nfolds = 3, mu = FALSE)
  fit0b <- pgp(dat$x, 5 * (dat$y - 100), lambda = 0.001, nfolds = 3, mu = FALSE)
  expect_identical(fit0$mu, 0)
  expect_equal(predict(fit0b, test), 5 * predict(fit0, test), tolerance = 1e-6)
})

test_that("with a zero nugget the fit interpolates its training data", {
  dat <- pgp_data(n = 16)
  fit <- pgp(dat$x, dat$y, lambda = 0, nfolds = 3, fixed_g = 0)
  pred <- predict(fit, se.fit = TRUE)
  expect_equal(unname(pred$fit), dat$y, tolerance = 1e-6)
  expect_lt(max(pred$se.fit), 1e-3 * sd(dat$y))
})

test_that("newdata is matched by column name; covariances agree with standard errors", {
  dat <- pgp_data()
  fit <- pgp(as.data.frame(dat$x), dat$y, lambda = 0.01, nfolds = 3,
             nugget = "estimate")
  new <- as.data.frame(dat$x[1:4, c("c", "a", "b")])
  new$extra <- 1
  p <- predict(fit, new, se.fit = TRUE, cov = TRUE)
  expect_equal(p$fit, predict(fit, dat$x[1:4, ]), ignore_attr = TRUE)
  expect_equal(diag(p$cov), p$se.fit^2, ignore_attr = TRUE)
  expect_error(predict(fit, new[, c("a", "b")]), "missing: c")

  # Inputs fitted without names are x1, x2, x3; other names do not match them.
  unnamed <- pgp(unname(dat$x), dat$y, lambda = 0.01, nfolds = 3)
  expect_named(coef(unnamed), c("x1", "x2", "x3"))
  expect_error(predict(unnamed, dat$x[1:2, ]), "missing: x1, x2, x3")
  expect_error(predict(unnamed, unname(dat$x[1:2, 1:2])), "`newdata` must have 3 columns")
})

test_that("coef, logLik, print, summary and plot describe the fit", {
  dat <- pgp_data()
  x <- cbind(dat$x, inert = withr::with_seed(4, stats::runif(24)))
  fit <- pgp(x, dat$y, lambda = c(0, 0.5), nfolds = 3, rule = "min")
  theta <- coef(fit)
  expect_named(theta, c("a", "b", "c", "inert"))
  expect_identical(theta, fit$theta)

  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "nobs"), 24L)
  expect_identical(attr(ll, "df"), sum(theta > 0) + 2L)
  expect_equal(as.numeric(ll),
               -dense_nll(dat$y, fit$x, theta, fit$g, fit$mu, fit$s2), tolerance = 1e-6)

  active <- names(theta)[theta > 0]
  expect_output(print(fit), paste0("Active inputs \\(", length(active), " of 4\\): ",
                                   paste(active, collapse = ", ")))
  expect_output(print(fit), "md +min")
  s <- summary(fit)
  expect_s3_class(s, "summary.pgp")
  expect_identical(s$coefficients$status == "inactive", unname(theta == 0))
  expect_output(print(s), "Log-likelihood")

  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  for (criterion in c("mse", "score", "dpe", "md")) {
    expect_identical(plot(fit, criterion = criterion), fit)
  }
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})

test_that("borehole maps the unit cube onto the physical ranges and ignores extra columns", {
  lo <- borehole_flow(matrix(0, 1, 8))
  hi <- borehole_flow(matrix(1, 1, 8))
  mid <- rep(0.5, 8)
  # The flow rises with the borehole radius and the head difference, and falls
  # with the borehole length.
  direction <- c(rw = 1, Hu = 1, Hl = -1, L = -1)
  for (input in names(direction)) {
    k <- match(input, c("rw", "r", "Tu", "Hu", "Tl", "Hl", "L", "Kw"))
    change <- borehole_flow(replace(mid, k, 0.9)) - borehole_flow(replace(mid, k, 0.1))
    expect_equal(sign(change), direction[[input]], info = input)
  }
  x <- matrix(runif(24), 2, 12)
  expect_identical(borehole_flow(x), borehole_flow(x[, 1:8]))
  expect_identical(borehole_flow(as.data.frame(x)), borehole_flow(x))
  expect_true(all(c(lo, hi) > 0))
  expect_error(borehole_flow(matrix(0.5, 1, 7)), "`x` must have at least 8 columns")
  expect_error(borehole_flow(matrix(1.5, 1, 8)), "\\[0, 1\\]")

  data("borehole12", package = "Tavrin", envir = environment())
  expect_identical(dim(borehole12), c(80L, 13L))
  expect_identical(borehole12$y, borehole_flow(borehole12[, 1:12]))
  # Space filling: every one of 80 equal strata of every input holds one point.
  for (k in 1:12) expect_setequal(ceiling(borehole12[[k]] * 80), 1:80)
})

test_that("print() and summary() of a small fit", {
  dat <- pgp_data(n = 16)
  x <- cbind(dat$x, inert = withr::with_seed(4, stats::runif(16)))
  set.seed(2)
  fit <- pgp(x, dat$y, lambda = c(0, 0.01, 0.1, 1), nfolds = 4, kernel = "gaussian")
  expect_snapshot(print(fit, digits = 3))
  expect_snapshot(print(summary(fit), digits = 3))
})

test_that("the main error messages of pgp() and predict()", {
  dat <- pgp_data(n = 12)
  fit <- pgp(dat$x, dat$y, lambda = c(0, 0.1), foldid = rep(1:3, 4))
  expect_snapshot(error = TRUE, {
    pgp(dat$x, dat$y, nfolds = 13)
    pgp(dat$x, dat$y, foldid = rep(c(1, 3), 6))
    pgp(dat$x, dat$y, nrepeats = 0)
    pgp(dat$x, dat$y, lambda = 0, weights = 1)
    pgp(dat$x, dat$y, cv_engine = "fortran")
    pgp(y ~ log(a), data = data.frame(dat$x, y = dat$y))
    predict(fit, dat$x[, 1:2])
    predict(fit, unname(dat$x[, 1:2]))
    predict(fit, dat$x, type = "response")
    predict(fit, dat$x, s = 0.05)
    predict(fit, dat$x, interval = "tolerance")
  })
})

test_that("inputs with theta > 0 are active only with a share of the variance and the likelihood's support", {
  fit <- list(theta = c(a = 1, b = 1e-6, c = 0, d = 0.1, e = 0.5),
              total_importance = c(a = 0.9, b = 1e-5, c = 0, d = 1e-3, e = 0.05),
              theta_support = c(a = 40, b = 3, c = NA, d = 1.36, e = 1.3))
  expect_identical(input_status(fit), c(a = "active", b = "negligible", c = "inactive",
                                        d = "active", e = "negligible"))
  # indices spoilt by rounding are NA: the support decides alone, and
  # without either theta > 0 does
  fit$total_importance[] <- NA
  expect_identical(input_status(fit), c(a = "active", b = "active", c = "inactive",
                                        d = "active", e = "negligible"))
  # a support that could not be computed decides nothing
  unknown <- replace(fit, "theta_support", list(c(a = NaN, b = 3, c = NA, d = NA, e = 1.3)))
  expect_identical(input_status(unknown), c(a = "active", b = "active", c = "inactive",
                                            d = "active", e = "negligible"))
  fit$theta_support[] <- NA
  expect_identical(input_status(fit), c(a = "active", b = "active", c = "inactive",
                                        d = "active", e = "active"))
  lines <- active_lines(list(theta = c(a = 1, b = 1e-6), total_importance = c(0.99, 0)))
  expect_identical(lines, c("Active inputs (1 of 2): a",
                            paste0("Negligible inputs (theta > 0, but under 0.1% of the ",
                                   "variance of the predictions or not supported by the ",
                                   "likelihood): b")))
})

test_that("the support of an input is the log-likelihood its theta alone holds, and decides", {
  # noisy data: the inert input c takes 0.4% of the variance, which the
  # likelihood does not support
  x <- withr::with_seed(7, matrix(stats::runif(160), 40, 4,
                                  dimnames = list(NULL, c("a", "b", "c", "e"))))
  y <- 100 + 40 * sin(6 * x[, 1]) + 20 * x[, 2] + withr::with_seed(7, stats::rnorm(40, sd = 8))
  set.seed(1)
  fit <- pgp(x, y, lambda = 0, nugget = "estimate", kernel = "gaussian", nfolds = 3)
  theta <- fit$theta
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  lost <- vapply(which(theta > 0), function(k) {
    dense_nll(ys, fit$x, replace(theta, k, 0), fit$g) - dense_nll(ys, fit$x, theta, fit$g)
  }, numeric(1))
  expect_equal(fit$theta_support[theta > 0], lost, tolerance = 1e-8)
  expect_true(all(is.na(fit$theta_support[theta == 0])))
  expect_gt(fit$total_importance[["c"]], 1e-3)
  expect_identical(unname(input_status(fit)), c("active", "active", "negligible", "inactive"))
  expect_equal(summary(fit)$coefficients$support, unname(fit$theta_support))
})

test_that("kernel = \"auto\", the default, keeps the family whose unpenalised fit has the higher likelihood", {
  dat <- pgp_data(n = 20)
  fits <- lapply(c("gaussian", "matern5_2", "auto"), function(k) {
    set.seed(2)
    pgp(dat$x, dat$y, lambda = c(0, 0.05), nfolds = 4, nugget = "fixed", kernel = k)
  })
  set.seed(2)
  default <- pgp(dat$x, dat$y, lambda = c(0, 0.05), nfolds = 4, nugget = "fixed")
  expect_identical(default[names(default) != "call"], fits[[3]][names(fits[[3]]) != "call"])
  # the compiled engine's folds and an approximate fit's second family cost too
  # much: both default to the Gaussian family
  compiled <- pgp(dat$x, dat$y, lambda = c(0, 0.05), nfolds = 4, cv_engine = "compiled")
  withr::local_options(tavrin.vecchia_dense_max = 0, tavrin.vecchia_m = 8)
  approximate <- pgp(dat$x, dat$y, lambda = c(0, 0.05), nfolds = 4, approx = "vecchia")
  for (f in list(compiled, approximate)) {
    expect_identical(f$settings$kernel, "gaussian")
    expect_null(f$settings$kernel_loglik)
  }
  ll <- fits[[3]]$settings$kernel_loglik
  expect_identical(ll[["gaussian"]], fits[[1]]$path$loglik[1])
  # the Matern fit, warm-started from the Gaussian solution, reaches the
  # optimum its own cold starts reach
  expect_equal(ll[["matern5_2"]], fits[[2]]$path$loglik[1], tolerance = 1e-6)
  best <- fits[[which.max(ll)]]
  keep <- setdiff(names(best), c("call", "settings"))
  expect_identical(fits[[3]][keep], best[keep])
  expect_identical(fits[[3]]$settings$kernel, names(which.max(ll)))
  expect_output(print(fits[[3]]), "Kernel chosen by kernel = \"auto\": ")
  expect_null(fits[[1]]$settings$kernel_loglik)
  expect_error(pgp(dat$x, dat$y, kernel = "auto", cv_engine = "compiled"),
               "`kernel` must be \"gaussian\"", class = "tavrin_error_input")
})

test_that("the Matern family takes its cold start where it gains clearly on the warm run", {
  gauss <- list(args = list(d = 2L, g = FALSE, fixed_g = 1e-6, y = numeric(10),
                            control = pgp_control()),
                ml = list(theta = matrix(1, 1, 2), g = 1e-6), choice = "fixed")
  s <- list(nugget = "fixed", fixed_g_given = TRUE)
  # objectives of the warm run and the cold start (a near-tie keeps the
  # warm run); NA: that fit fails
  cases <- data.frame(warm = c(5, 3, 4, NA, 4, NA), cold = c(3, 5, 3.5, 4, NA, NA),
                      kept = c(3, 3, 4, 4, 4, NA))
  for (i in seq_len(nrow(cases))) {
    cold_starts <- NULL
    local_mocked_bindings(multi_fit = function(a, penalty = TRUE, warm = NULL, ...) {
      if (is.null(warm)) cold_starts <<- a$initialvals
      v <- if (is.null(warm)) cases$cold[i] else cases$warm[i]
      if (is.na(v)) abort_fit("Cholesky failed.", NULL)
      list(theta = matrix(v, 1, 2), objective = v, loglik = -v)
    })
    m <- matern_from_gaussian(gauss, s)
    expect_identical(cold_starts, matrix(matern_cold_start, 1, 2), info = paste("case", i))
    if (is.na(cases$kept[i])) {
      expect_null(m, info = paste("case", i))
    } else {
      expect_identical(m$ml$objective, cases$kept[i], info = paste("case", i))
      expect_identical(m$args$kernel, "matern5_2")
    }
  }
})
