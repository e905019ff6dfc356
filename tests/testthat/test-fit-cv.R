# The R fold loop of pgp(): selection rules, agreement with the compiled cv(),
# reproducible folds, plan invariance, what a task ships, isolation from the
# workspace, failures.

test_that("min and 1se rules: first of ties, NaN, inclusive threshold, divisors", {
  sel <- function(m, loo = FALSE, crit = "mse") {
    v <- array(m, c(nrow(m), ncol(m), 1L), list(NULL, NULL, crit))
    Tavrin:::cv_select(v, loo)
  }
  # Four rows over two folds: means 1, 1.25, 5, 1.125; se at the best = 0.25, so
  # the threshold 1.25 admits rows 1, 2 (equal, inclusive) and 4 (after a gap).
  m <- rbind(c(0.75, 1.25), c(1.25, 1.25), c(5, 5), c(1, 1.25))
  expect_identical(sel(m)$index[, 1], c(min = 1L, `1se` = 4L))
  expect_identical(sel(m)$cvsd[[1, 1]], 0.25)

  # Best row 1, 2, 3, 4 over K = 4 folds: K - 1 divisor, or K for leave-one-out.
  m <- rbind(1:4, c(9, 9, 9, 9)) + 0
  expect_identical(sel(m)$cvsd[[1, 1]], sqrt(5 / 3) / 2)
  expect_identical(sel(m, loo = TRUE)$cvsd[[1, 1]], sqrt(5 / 4) / 2)

  cases <- list(
    list(means = c(3, 1, 1, 2), crit = "mse", index = c(2L, 3L)),
    list(means = c(0.5, 0.9, 0.9), crit = "score", index = c(2L, 3L)),
    list(means = c(NaN, 2, 1), crit = "mse", index = c(1L, 1L)),
    list(means = c(2, NaN, 1), crit = "mse", index = c(3L, 3L)),
    list(means = 7, crit = "score", index = c(1L, 1L))
  )
  for (case in cases) {
    # Two identical folds: se 0, so 1se is the last position equal to the best.
    got <- sel(cbind(case$means, case$means), crit = case$crit)$index[, 1]
    expect_identical(unname(got), case$index, info = toString(case$means))
  }
  # One fold: the standard error is NaN and 1se falls back to the best position.
  expect_identical(unname(sel(matrix(c(3, 1, 1, 2)))$index[, 1]), c(2L, 2L))
})

test_that("given cv()'s folds, the R loop reproduces its values and selections", {
  dat <- model_data(n = 15, d = 2, seed = 4)
  lambda <- c(0, 0.01, 0.3)
  args <- core_args(dat, lambda = lambda, initialvals = Tavrin:::default_initialvals(2))
  for (nfolds in c(4L, 15L)) {
    res <- cv(dat$y, dat$x, lambda, initialvals = args$initialvals, nfolds = nfolds)
    out <- Tavrin:::cv_loop(dat$y, dat$x, matrix(res$folds), args)
    loo <- nfolds == 15L
    sel <- Tavrin:::cv_select(out$values, loo)
    expect_equal(sel$cvm[, "mse"], res$mse, tolerance = 1e-12)
    expect_identical(sel$index[, "mse"], c(min = res$mse_min, `1se` = res$mse_1se))
    if (!loo) {
      expect_equal(sel$cvm[, c("score", "dpe")], cbind(score = res$score, dpe = res$dpe),
                   tolerance = 1e-12)
      expect_equal(out$values[, , "md"], res$md_matrix, tolerance = 1e-12)
      expect_identical(as.vector(sel$index[, c("score", "dpe", "md")]),
                       unlist(res[c("score_max", "score_1se", "dpe_min", "dpe_1se",
                                    "md_min", "md_1se")], use.names = FALSE))
    }
  }
})

test_that("set.seed() and foldid reproduce a fit; repeats average over all folds", {
  dat <- model_data(n = 14, d = 2, seed = 5)
  fit_with <- function(...) pgp(dat$x, dat$y, lambda = c(0, 0.05), ...)
  set.seed(11)
  a <- fit_with(nfolds = 3, nrepeats = 2)
  set.seed(11)
  b <- fit_with(nfolds = 3, nrepeats = 2)
  expect_identical(a[names(a) != "call"], b[names(b) != "call"])
  expect_identical(dim(a$foldid), c(14L, 2L))
  expect_identical(dim(a$cv_values), c(2L, 6L, 4L))
  expect_equal(a$cvm, apply(a$cv_values, c(1, 3), mean))
  expect_equal(a$cvsd, apply(a$cv_values, c(1, 3), sd) / sqrt(6))

  c1 <- fit_with(foldid = a$foldid)
  expect_identical(c1[c("cvm", "cvsd", "index", "path", "foldid")],
                   a[c("cvm", "cvsd", "index", "path", "foldid")])
  # Score and dpe get standard errors too, and leave-one-out scores every criterion.
  expect_false(anyNA(a$cvsd))
  loo <- fit_with(nfolds = 14, criterion = "dpe")
  expect_false(anyNA(loo$cvm))
  expect_identical(loo$criterion, "dpe")
})

test_that("bad fold assignments are refused with classed errors", {
  dat <- model_data(n = 8, d = 2)
  bad <- list(
    c(1, 1, 2, 2, 3, 3, 1),
    c(1, 1, 2, 2, 4, 4, 1, 2),
    c(1, 1, 2, 2, NA, 1, 2, 1),
    c(1, 1, 2, 2, 1.5, 1, 2, 1),
    rep(1, 8),
    letters[1:8],
    cbind(rep(1:2, 4), rep(1:4, 2))
  )
  for (f in bad) {
    expect_error(pgp(dat$x, dat$y, lambda = 0, foldid = f), class = "tavrin_error_input")
  }
  expect_error(pgp(dat$x, dat$y, lambda = 0, foldid = rep(1:2, 4), nfolds = 3),
               class = "tavrin_error_input")
})

test_that("a workspace function named score changes nothing", {
  dat <- model_data(n = 12, d = 2, seed = 6)
  set.seed(3)
  clean <- pgp(dat$x, dat$y, lambda = c(0, 0.1), nfolds = 3, criterion = "score")
  assign("score", function(...) list(score = 1e9, md = -1), envir = globalenv())
  assign("dpe", function(...) stop("workspace dpe"), envir = globalenv())
  withr::defer(rm(list = c("score", "dpe"), envir = globalenv()))
  set.seed(3)
  masked <- pgp(dat$x, dat$y, lambda = c(0, 0.1), nfolds = 3, criterion = "score")
  expect_identical(masked$cvm, clean$cvm)
})

test_that("a failed fit or prediction names its fold and penalty value", {
  dat <- model_data(n = 12, d = 2, seed = 6)
  local_mocked_bindings(krige = function(y, x, xx, ...) {
    if (nrow(x) < 12) abort_fit("singular system")
    list(mup = rep(0, nrow(xx)), Sigmap = diag(nrow(xx)), R = diag(nrow(xx)))
  })
  err <- expect_error(pgp(dat$x, dat$y, lambda = c(0, 0.1), foldid = rep(1:3, 4)),
                      class = "tavrin_error_fit")
  expect_match(conditionMessage(err), "fold 1 failed at lambda = 0: singular system",
               fixed = TRUE)

  local_mocked_bindings(multi_fit = function(a, penalty = TRUE, ...) {
    if (length(a$y) < 12) abort_fit("no convergence at lambda = 0.1")
    list(theta = matrix(1, length(a$lambda), 2), s2 = 1, mu = 0, g = 1e-6,
         loglik = 0, objective = 0, convergence = 0L)
  })
  err <- expect_error(pgp(dat$x, dat$y, lambda = c(0, 0.1), foldid = rep(1:3, 4)),
                      class = "tavrin_error_fit")
  expect_match(conditionMessage(err), "fold 1 failed: no convergence at lambda = 0.1",
               fixed = TRUE)
})

test_that("results are the same under every plan and worker count", {
  skip_unless_full_tests()
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if(!nzchar(system.file(package = "Tavrin")), "Tavrin not installed for workers")
  dat <- model_data(n = 12, d = 2, seed = 7)
  # small fits stay in process otherwise
  withr::local_options(tavrin.parallel_min_n = 0, tavrin.fork_min_n = 0)
  # a user grid (the path first, then the folds) and the automatic one (the path
  # as one more task beside the folds)
  fit <- function(...) {
    set.seed(9)
    f <- pgp(dat$x, dat$y, nfolds = 3, ...)
    f$settings$control <- NULL  # the thresholds differ, by design
    f[names(f) != "call"]
  }
  future::plan(future::sequential)
  user_grid <- fit(lambda = c(0, 0.05, 0.5))
  sequential <- fit(nlambda = 3)
  withr::defer(future::plan(future::sequential))
  # local workers, and a cluster's, which get only what the tasks ship
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster, workers = 2, rscript_libs = .libPaths())
  )
  if (future::supportsMulticore()) {
    plans$multicore <- function() future::plan(future::multicore, workers = 2)
  }
  for (p in names(plans)) {
    plans[[p]]()
    expect_identical(fit(lambda = c(0, 0.05, 0.5)), user_grid, info = p)
    expect_identical(fit(nlambda = 3), sequential, info = p)
  }
  # ncores = 2 under a sequential plan starts workers for the call (background
  # sessions, or below their threshold forked ones where R can fork), then
  # restores the plan.
  future::plan(future::sequential)
  expect_identical(fit(nlambda = 3, ncores = 2), sequential)
  expect_s3_class(future::plan(), "sequential")
  withr::with_options(list(tavrin.parallel_min_n = Inf),
                      expect_identical(fit(nlambda = 3, ncores = 2), sequential))
  expect_s3_class(future::plan(), "sequential")
})

test_that("a cold start travels as its data, and its rebuilt setup fits the same", {
  setup <- function(n, budget) {
    a <- core_args(model_data(n = n, d = 3, seed = 8))
    Tavrin:::fit_setup(a, Tavrin:::pair_design(a$x, budget = budget))
  }
  bytes <- function(x) length(serialize(x, NULL))
  data_bytes <- function(n) bytes(model_data(n = n, d = 3, seed = 8))
  # O(n d) bytes: the data grow by 10 kB from 40 to 160 runs, the pairs by 290 kB
  growth <- bytes(Tavrin:::setup_recipe(setup(160, Inf))) -
    bytes(Tavrin:::setup_recipe(setup(40, Inf)))
  expect_lt(growth, 2 * (data_bytes(160) - data_bytes(40)))
  # the squared differences kept or recomputed, as the caller's budget decided
  for (budget in c(Inf, 0)) {
    s <- setup(40, budget)
    recipe <- unserialize(serialize(Tavrin:::setup_recipe(s), NULL))
    p <- Tavrin:::start_points(s)[[1L]]
    expect_identical(Tavrin:::cold_start_task(p, recipe, 0.01),
                     Tavrin:::cold_step(s, 0.01, p), info = paste("budget", budget))
  }
})

test_that("every fold reports progress through progressr", {
  dat <- model_data(n = 12, d = 2, seed = 6)
  withr::local_options(progressr.enable = TRUE)  # off by default outside interactive use
  steps <- 0
  withCallingHandlers(
    pgp(dat$x, dat$y, lambda = 0, nfolds = 3),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1
  )
  expect_identical(steps, 3)
})

test_that("with warm starts each fold is one task, started from the path", {
  dat <- model_data(n = 12, d = 2, seed = 6)
  args <- core_args(dat, lambda = c(0, 0.1), initialvals = Tavrin:::default_initialvals(2))
  warm <- Tavrin:::warm_points(matrix(1:4, 2), c(0.1, 0.2), g_est = TRUE)
  expect_identical(warm, cbind(c(1, 2), c(3, 4), log(c(0.1, 0.2))))
  seen <- list()
  local_mocked_bindings(multi_fit = function(a, penalty = TRUE, warm = NULL, ...) {
    seen[[length(seen) + 1L]] <<- list(starts = nrow(a$initialvals), warm = warm)
    list(theta = matrix(1, 2, 2), s2 = c(1, 1), mu = c(0, 0), g = c(1e-6, 1e-6),
         objective = c(0, 0))
  })
  Tavrin:::cv_loop(dat$y, dat$x, matrix(rep(1:3, 4)), args, warm = warm)
  expect_length(seen, 3L)
  for (call in seen) expect_identical(call, list(starts = 2L, warm = warm))
})
