test_that("the objective equals the dense-algebra likelihood plus n times the penalty", {
  dat <- model_data(n = 10)
  P <- pair_design(dat$x)
  theta <- c(0.8, 2, 0.3)
  cases <- expand.grid(mu = c(TRUE, FALSE), profile = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    par <- c(theta, log(1e-3), if (!cs$profile) log(0.7))
    expected <- dense_nll(dat$y, dat$x, theta, 1e-3, cs$mu, if (!cs$profile) 0.7)
    # the squared differences held in memory, and recomputed per input
    for (pairs in list(P, pair_design(dat$x, budget = 0))) {
      obj <- gp_objective(dat$y, pairs, mu_est = cs$mu, profile = cs$profile, g_est = TRUE)
      expect_equal(obj$fn(par), expected, tolerance = 1e-10, info = paste(cs))
    }
  }
  # Penalty: L1, and SCAD in each of its three pieces (lambda = 0.5, a = 3.7).
  t <- c(0.2, 1, 3)
  scad <- c(0.5 * 0.2, (2 * 3.7 * 0.5 - 1 - 0.25) / (2 * 2.7), 4.7 * 0.25 / 2)
  for (sc in c(FALSE, TRUE)) {
    obj <- gp_objective(dat$y, P, fixed_g = 1e-3, lambda = 0.5, scad = sc)
    pen <- if (sc) sum(scad) else 0.5 * sum(t)
    expect_equal(obj$fn(t), dense_nll(dat$y, dat$x, t, 1e-3) + 10 * pen,
                 tolerance = 1e-10)
  }
})

test_that("the analytic gradient matches finite differences", {
  dat <- model_data(n = 10)
  P <- pair_design(dat$x)
  # theta in all three SCAD pieces for lambda = 0.4 (below 0.4, to 1.48, above)
  theta <- c(0.3, 1.2, 2.5)
  cases <- expand.grid(profile = c(TRUE, FALSE), g_est = c(TRUE, FALSE),
                       scad = c(TRUE, FALSE), mu = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    par <- c(theta, if (cs$g_est) log(1e-2), if (!cs$profile) log(0.5))
    pairs <- if (i %% 2) P else pair_design(dat$x, budget = 0)
    obj <- gp_objective(dat$y, pairs, mu_est = cs$mu, profile = cs$profile,
                        g_est = cs$g_est, fixed_g = 1e-4, lambda = 0.4, scad = cs$scad)
    expect_equal(obj$gr(par), fd_gradient(obj$fn, par), tolerance = 1e-6,
                 info = paste(names(cs), cs, collapse = " "))
  }
})

test_that("chol_jitter factorises, and jitters singular matrices only", {
  A <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
  C <- chol_jitter(A)
  expect_identical(attr(C, "jitter"), 0)
  expect_equal(crossprod(unclass(C)[, ]), A, ignore_attr = TRUE)
  J <- matrix(1, 4, 4)
  for (piv in c(FALSE, TRUE)) {
    C <- chol_jitter(J, pivot = piv)
    jit <- attr(C, "jitter")
    expect_gt(jit, 0)
    expect_lt(jit, 1e-6)
    p <- if (piv) attr(C, "pivot") else 1:4
    expect_equal(crossprod(C[, ]), (J + diag(jit, 4))[p, p], ignore_attr = TRUE)
  }
  expect_error(chol_jitter(matrix(c(1, NA, NA, 1), 2)), "non-finite",
               class = "tavrin_error_numeric")
  expect_error(chol_jitter(-diag(2)), "not positive definite", class = "tavrin_error_numeric")
})

test_that("only chol()'s failure on a matrix not positive definite is taken for one", {
  failure <- function(M) catch_error(chol(M))
  for (language in c("en", "de")) {
    withr::with_language(language, {
      # order 13: the digits differ from the 1 x 1 case compared with
      for (M in list(-diag(2), diag(c(1:12, -1)))) {
        expect_true(is_not_positive_definite(failure(M)), info = language)
      }
    })
  }
  for (e in list(simpleError("reached elapsed time limit"),
                 simpleError("cannot allocate vector of size 8.0 Gb"), failure(matrix(1, 2, 3)))) {
    expect_false(is_not_positive_definite(e), info = conditionMessage(e))
  }
  expect_null(chol_or_null(-diag(2)))
  expect_identical(catch_error(chol_or_null(matrix(1, 2, 3))), failure(matrix(1, 2, 3)))
})

test_that("multi returns the documented shapes, within the bounds", {
  args <- model_args(lambda = c(0, 0.05, 0.5, 5), theta_lower = 0.01, theta_upper = 3)
  fit <- multi(args)
  expect_named(fit, c("theta", "s2", "mu", "g", "loglik", "objective", "convergence",
                      "jitter", "evaluations", "lambda"))
  expect_identical(dim(fit$theta), c(4L, 3L))
  for (nm in c("s2", "mu", "g", "loglik", "objective", "convergence", "lambda")) {
    expect_length(fit[[nm]], 4)
  }
  expect_true(all(fit$theta >= 0.01 & fit$theta <= 3))
  expect_true(all(fit$s2 > 0) && all(is.finite(fit$loglik)))
  expect_identical(fit$g, rep(1e-6, 4))
  expect_identical(fit$lambda, c(0, 0.05, 0.5, 5))

  ml <- multi(args, penalty = FALSE)
  expect_identical(dim(ml$theta), c(1L, 3L))
  expect_identical(ml$lambda, 0)
})

test_that("multi's solutions are optima: penalties shrink, inert inputs drop out", {
  dat <- model_data(n = 20, seed = 2)
  for (sc in c(TRUE, FALSE)) {
    args <- model_args(dat, scad = sc, lambda = c(0, 0.02, 0.2, 2),
                       initialvals = rbind(rep(0.5, 3), rep(5, 3)))
    fit <- multi(args)
    expect_true(all(fit$convergence == 0))
    # the penalised objective at each solution is no worse than at the others'
    P <- pair_design(dat$x)
    for (i in seq_along(args$lambda)) {
      obj <- gp_objective(dat$y, P, fixed_g = 1e-6, lambda = args$lambda[i], scad = sc)
      others <- vapply(seq_along(args$lambda), function(j) obj$fn(fit$theta[j, ]), 0)
      expect_lte(fit$objective[i], min(others) + 1e-8)
    }
    # the log-likelihood falls and theta shrinks as lambda grows; the inert input is
    # exactly 0 throughout, the active ones survive a small penalty
    expect_true(all(diff(fit$loglik) <= 1e-6))
    expect_true(all(diff(rowSums(fit$theta)) <= 1e-6))
    expect_lt(sum(fit$theta[4, ]), 0.5 * sum(fit$theta[1, ]))
    expect_identical(fit$theta[, 3], rep(0, 4))
    expect_true(all(fit$theta[2, 1:2] > 0))
  }
})

test_that("path following matches the best of many cold starts at every lambda", {
  dat <- model_data(n = 20, seed = 4)
  lambda <- c(0, 0.005, 0.05, 0.5)
  for (sc in c(TRUE, FALSE)) {
    path <- multi(model_args(dat, scad = sc, lambda = lambda,
                             initialvals = rbind(rep(0.5, 3), rep(5, 3))))
    random <- withr::with_seed(7, matrix(exp(stats::runif(36, log(0.01), log(50))), 12, 3))
    for (j in seq_along(lambda)) {
      cold <- multi(model_args(dat, scad = sc, lambda = lambda[j], initialvals = random))
      expect_lte(path$objective[j], cold$objective + 1e-6 * abs(cold$objective),
                 label = paste("scad", sc, "lambda", lambda[j]))
    }
  }
})

test_that("an optimiser start fails by a numerical failure only; other conditions pass as they are", {
  a <- core_args()
  s <- fit_setup(a, pair_design(a$x))
  start <- c(0.5, 0.5, 0.5)
  step <- function() path_step(s, 0.1, start)
  value <- function() value_at(s, 0.1, start)
  # off the optimum, with the inert theta_3 negligible: the zero test refits
  p <- c(1.5, 0.03, 1e-6)
  best <- c(list(par = p, convergence = 0L), objective_for(s, 0.1)$evaluate(p))
  snap <- function() snap_zeros(s, objective_for(s, 0.1), best)

  numeric <- catch_error(abort_numeric("injected"))
  expect_identical(with_chol_failing_at(numeric, 1, step()),
                   list(failure = "injected", evaluations = 0))
  expect_identical(with_chol_failing_at(numeric, 1, value()), Inf)
  # a failed refit leaves the zeroed fit to be judged as it is
  expect_identical(with_chol_failing_at(numeric, 2, snap()),
                   list(fit = c(list(par = replace(p, 3, 0), convergence = 0L),
                                objective_for(s, 0.1)$evaluate(replace(p, 3, 0))),
                        evaluations = 1))

  others <- list(simpleError("cannot allocate vector of size 8.0 Gb"),
                 simpleError("reached elapsed time limit"),
                 structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  for (cond in others) {
    expect_identical(catch_condition(with_chol_failing_at(cond, 1, value())), cond)
    # at every factorisation of a step or of a zero test with its refit
    for (run in list(step = step, snap = snap)) {
      for (k in seq_len(chol_calls(run()))) {
        expect_identical(catch_condition(with_chol_failing_at(cond, k, run())), cond,
                         info = paste(class(cond)[1], conditionMessage(cond), k))
      }
    }
  }
})

test_that("negligible theta are snapped to exactly 0, influential ones never", {
  # inputs 4-6 are inert; input 3 acts only weakly, through an interaction.
  # Unpenalised, input 5 keeps a genuine optimum at theta ~ 7e-7, where it
  # mimics extra nugget (Q is 0.03 lower than with it at 0).
  x <- withr::with_seed(5, matrix(stats::runif(180), 30, 6))
  dat <- list(x = x, y = sin(5 * x[, 1]) + 2 * x[, 2]^2 + x[, 3] * x[, 1])
  args <- model_args(dat, lambda = c(0, 1e-3, 1e-2),
                     initialvals = rbind(rep(0.5, 6), rep(5, 6)))
  fit <- multi(args)
  expect_true(all(fit$theta[, 4:6] == 0))
  expect_true(all(fit$theta[, 1:3] > 1e-3))
  # the zeros cost at most the documented 0.5 per zeroed input, against a fit
  # that keeps the tiny theta (started right at it)
  keep <- multi(utils::modifyList(args, list(initialvals = matrix(
    c(1.42, 0.182, 0.0079, 0, 7.3e-7, 0), 1))), penalty = FALSE)
  expect_gt(keep$theta[1, 5], 0)
  expect_lte(fit$objective[1], keep$objective + 0.5)

  # without a penalty a zero is only accepted within the numerical tolerance
  P <- pair_design(x)
  obj <- gp_objective(dat$y, P, fixed_g = 1e-6)
  ml <- multi(args, penalty = FALSE)
  expect_true(all(ml$theta[1, 1:3] > 1e-3))
  for (t5 in c(0, 1e-7, 7.3e-7, 1e-6)) {
    alt <- replace(ml$theta[1, ], 5, t5)
    expect_lte(ml$objective, obj$fn(alt) + 1e-8 * abs(ml$objective))
  }
})

test_that("an estimated nugget and a joint variance stay consistent", {
  dat <- model_data(n = 15)
  dat$y <- dat$y + withr::with_seed(3, stats::rnorm(15, sd = 0.1))
  fit <- multi(model_args(dat, g = TRUE, profile = FALSE, lambda = 0.01,
                          initialvals = cbind(matrix(0.5, 1, 3), 0.01)))
  expect_gt(fit$g, sqrt(.Machine$double.eps))
  expect_lte(fit$g, 1)
  # at a joint optimum s2 equals its profile value q / n
  prof <- multi(model_args(dat, g = TRUE, lambda = 0.01,
                           initialvals = cbind(matrix(0.5, 1, 3), 0.01)))
  expect_equal(fit$loglik, prof$loglik, tolerance = 1e-4)
  expect_equal(fit$s2, prof$s2, tolerance = 1e-3)
})

test_that("multi validates its argument list with messages naming the element", {
  dat <- model_data()
  cases <- list(
    list(list(typo = 1), "`args` has unknown element\\(s\\) typo"),
    list(list(y = character(12)), "`args\\$y` must be a numeric vector"),
    list(list(y = numeric(0), x = matrix(0, 0, 3)), "`args\\$y` must hold at least one"),
    list(list(y = c(NA, dat$y[-1])), "`args\\$y` must hold finite"),
    list(list(x = dat$x[-1, ]), "`args\\$x` must have one row per response"),
    list(list(d = 2L), "`args\\$d` must equal the number of columns of `args\\$x` \\(3\\), not 2"),
    list(list(d = 1.5), "`args\\$d` must be a whole number at least 1, not 1.5"),
    list(list(mu = NA), "`args\\$mu` must be TRUE or FALSE, not NA"),
    list(list(scad = "yes"), "`args\\$scad` must be TRUE or FALSE"),
    list(list(fixed_g = -1), "`args\\$fixed_g` must be a non-negative finite number, not -1"),
    list(list(initialvals = matrix(0.5, 1, 2)), "`args\\$initialvals` .* 3 columns"),
    list(list(initialvals = matrix(0.5, 1, 4)), "dimension 1 x 4"),
    list(list(g = TRUE, initialvals = matrix(0.5, 1, 5)), "3 or 4 columns"),
    list(list(initialvals = matrix(0.5, 0, 3)), "one start per row"),
    list(list(lambda = numeric(0)), "`args\\$lambda` must be a non-empty"),
    list(list(lambda = c(0, -1)), "non-negative"),
    list(list(theta_lower = -1), "`args\\$theta_lower` must be a non-negative"),
    list(list(theta_upper = Inf), "`args\\$theta_upper` must be a non-negative finite number, not Inf"),
    list(list(theta_upper = 0.5, theta_lower = 1), "`args\\$theta_upper` must be a finite number at least 1"),
    list(list(ncores = 0L), "`args\\$ncores` must be a whole number at least 1, not 0"),
    list(list(g_lower = 0), "`args\\$g_lower` must be a positive finite number")
  )
  for (cs in cases) {
    args <- model_args(dat)
    args[names(cs[[1]])] <- cs[[1]]
    expect_error(multi(args), cs[[2]], class = "tavrin_error_input", info = cs[[2]])
  }
  expect_error(multi(model_args(dat)[-1]), "lacks element\\(s\\) y")
  expect_error(multi(list(1, 2)), "must be named")
  expect_error(multi(model_args(dat), penalty = NA), "`penalty` must be TRUE or FALSE")
  # lambda is not needed without a penalty
  expect_silent(multi(model_args(dat, lambda = numeric(0)), penalty = FALSE))
})

test_that("tiny or degenerate training sets give finite fits, with a warning", {
  dat <- model_data(n = 3)
  for (n in 1:3) {
    for (mu in c(TRUE, FALSE)) {
      args <- model_args(list(x = dat$x[seq_len(n), , drop = FALSE], y = dat$y[seq_len(n)]),
                         mu = mu)
      if (n == 1L) {
        expect_warning(fit <- multi(args), "One observation", class = "tavrin_warning")
      } else {
        fit <- multi(args)
      }
      expect_true(all(is.finite(unlist(fit))), info = paste(n, mu))
    }
  }
  expect_warning(fit <- multi(model_args(list(x = dat$x, y = rep(2, 3)))),
                 "`args\\$y` is constant", class = "tavrin_warning")
  expect_true(all(is.finite(unlist(fit))))
  expect_equal(fit$mu, c(2, 2))
  expect_warning(multi(model_args(dat, theta_lower = 1, theta_upper = 1)),
                 "every theta is fixed at 1", class = "tavrin_warning")
})

test_that("kriging matches the dense formulas and keeps the nugget off the cross-correlation", {
  dat <- model_data(n = 8)
  theta <- c(1, 3, 0.5)
  g <- 1e-3
  # as many test rows as training rows: the case where a nugget would sneak in
  xx <- withr::with_seed(9, matrix(stats::runif(24), 8, 3))
  k <- function(a, b) exp(-outer(seq_len(nrow(a)), seq_len(nrow(b)), Vectorize(
    function(i, j) sum(theta * (a[i, ] - b[j, ])^2))))
  R <- k(dat$x, dat$x) + diag(g, 8)
  r <- k(xx, dat$x)
  pred <- kriging(dat$y, dat$x, xx, sigma2 = 2, theta = theta, mu = 0.3, g = g)
  expect_equal(pred$mup, drop(0.3 + r %*% solve(R, dat$y - 0.3)), tolerance = 1e-10)
  S <- 2 * (k(xx, xx) + diag(g, 8) - r %*% solve(R, t(r)))
  expect_equal(pred$Sigmap, S, tolerance = 1e-8)
  expect_identical(pred$Sigmap, t(pred$Sigmap))
  expect_identical(pred$R, pred$Sigmap / 2)
})

test_that("kriging interpolates without nugget and handles edge sizes", {
  dat <- model_data(n = 8)
  theta <- c(2, 1, 0)
  pred <- kriging(dat$y, dat$x, dat$x, sigma2 = 1, theta = theta, mu = 0, g = 0)
  expect_equal(pred$mup, dat$y, tolerance = 1e-6)
  expect_true(all(abs(pred$Sigmap) < 1e-6))

  empty <- kriging(dat$y, dat$x, dat$x[0, , drop = FALSE], 1, theta, 0, 1e-6)
  expect_identical(empty, list(mup = numeric(0), Sigmap = matrix(0, 0, 0),
                               R = matrix(0, 0, 0)))
  one <- kriging(dat$y, dat$x, dat$x[2, ], 1, theta, 0, 1e-6)
  expect_identical(dim(one$Sigmap), c(1L, 1L))
  # all inputs inert: the prediction is the GLS-type mean everywhere
  flat <- kriging(dat$y, dat$x, dat$x[1:3, ], 1, c(0, 0, 0), 0, 1e-6)
  expect_equal(flat$mup, rep(flat$mup[1], 3))

  expect_error(kriging(dat$y, dat$x, dat$x, 1, c(1, 1), 0, 0), "`theta` must hold 3")
  expect_error(kriging(dat$y, dat$x, dat$x[, 1:2], 1, theta, 0, 0), "`xx` must be .* 3 columns")
  expect_error(kriging(dat$y[-1], dat$x, dat$x, 1, theta, 0, 0), "one row per response")
  expect_error(kriging(dat$y, dat$x, dat$x, -1, theta, 0, 0), "`sigma2`")
})

test_that("the unpenalised fit is at least as likely as DiceKriging's", {
  skip_if_not_installed("DiceKriging")
  x <- withr::with_seed(4, matrix(stats::runif(40), 20, 2))
  y <- sin(6 * x[, 1]) + cos(4 * x[, 2])
  # km's Gaussian kernel is exp(-h^2 / (2 r^2)), so theta = 1 / (2 r^2)
  lower <- 0.5
  upper <- 50
  km <- withr::with_seed(5, suppressWarnings(DiceKriging::km(
    design = data.frame(x), response = y, covtype = "gauss", control = list(trace = FALSE),
    lower = rep(1 / sqrt(2 * upper), 2), upper = rep(1 / sqrt(2 * lower), 2))))
  theta_km <- 1 / (2 * km@covariance@range.val^2)
  args <- model_args(list(x = x, y = y), fixed_g = 1e-10, theta_lower = lower,
                     theta_upper = upper, initialvals = rbind(c(0.5, 0.5), c(5, 5)))
  fit <- multi(args, penalty = FALSE)
  # our likelihood at km's estimate reproduces km's value (up to the 1e-10 nugget) ...
  obj <- gp_objective(y, pair_design(x), fixed_g = 1e-10)
  loglik_km <- -obj$fn(theta_km)
  expect_equal(loglik_km, km@logLik, tolerance = 1e-4)
  # ... and our optimum is no worse
  expect_gte(fit$loglik, loglik_km - 1e-6)
})

test_that("results do not depend on ncores or on the caller's plan", {
  skip_on_cran()
  skip_if_not_installed("future")
  withr::local_options(tavrin.parallel_min_n = 0)  # small fits stay in process otherwise
  args <- model_args(lambda = c(0, 0.01, 0.1, 0.3, 1),
                     initialvals = rbind(rep(0.5, 3), rep(5, 3)))
  one <- multi(args)
  two <- multi(utils::modifyList(args, list(ncores = 2L)))
  expect_identical(two, one)
  expect_true(inherits(future::plan(), "sequential"))
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(multi(args), one)
})

test_that("a pair budget of 0 stores no pairs and gives the same fit", {
  args <- model_args(initialvals = rbind(rep(0.5, 3), rep(5, 3)))
  stored <- multi(args)
  expect_false(is.null(likelihood_design(check_multi_args(args, TRUE, "gaussian", NULL))$S))
  args$control <- pgp_control(pair_budget_mb = 0)
  expect_null(likelihood_design(check_multi_args(args, TRUE, "gaussian", NULL))$S)
  expect_equal(multi(args)[c("theta", "loglik")], stored[c("theta", "loglik")], tolerance = 1e-6)
  # an option is the control's default, read by multi() when args carry none
  args$control <- NULL
  withr::local_options(tavrin.pair_budget_mb = 0)
  expect_null(likelihood_design(check_multi_args(args, TRUE, "gaussian", NULL))$S)
})

test_that("cv runs end to end on the package's model, empty folds included", {
  dat <- model_data(n = 10)
  res <- cv(dat$y, dat$x, lambda = c(0, 0.1, 1), initialvals = matrix(0.5, 1, 3),
            nfolds = 3L, fixed_g = 1e-6)
  expect_true(all(is.finite(c(res$score, res$mse, res$dpe))))
  # three observations over four folds: one fold is empty, the others train on two
  res <- cv(dat$y, dat$x, lambda = c(0, 0.1), initialvals = matrix(0.5, 1, 3),
            nobs = 3L, nfolds = 4L, fixed_g = 1e-6)
  expect_true(all(is.finite(c(res$score, res$mse, res$dpe))))
})
