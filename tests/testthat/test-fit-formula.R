# The formula interface of pgp().

test_that("a formula fit equals the matrix fit and predicts from a data frame", {
  dat <- model_data(n = 15, d = 3, seed = 3)
  df <- data.frame(a = dat$x[, 1], b = dat$x[, 2], c = dat$x[, 3], resp = dat$y)
  x <- as.matrix(df[c("a", "b", "c")])
  set.seed(4)
  by_matrix <- pgp(x, df$resp, lambda = c(0, 0.1), nfolds = 3)
  set.seed(4)
  by_formula <- pgp(resp ~ ., data = df, lambda = c(0, 0.1), nfolds = 3)
  keep <- setdiff(names(by_matrix), c("call", "terms"))
  expect_identical(by_formula[keep], by_matrix[keep])
  expect_s3_class(by_formula$terms, "terms")
  expect_identical(by_formula$call[[1]], quote(pgp))
  new <- df[1:3, c("c", "b", "a")]
  expect_equal(predict(by_formula, new), predict(by_matrix, x[1:3, ]), ignore_attr = TRUE)

  set.seed(4)
  two <- pgp(log(resp + 10) ~ a + c, data = df, lambda = 0, nfolds = 3)
  expect_named(coef(two), c("a", "c"))
  expect_identical(two$y, log(df$resp + 10))
})

test_that("non-syntactic column names work in backticks, through `.` and in predict()", {
  dat <- model_data(n = 15, d = 3, seed = 3)
  df <- data.frame(dat$x, dat$y, check.names = FALSE)
  names(df) <- c("R b1", "Rb1 (ohm)", "x3", "my y")
  x <- as.matrix(df[1:3])
  new <- df[c(2, 5), c("x3", "Rb1 (ohm)", "R b1")]
  cases <- list(
    list(`my y` ~ ., 1:3),
    list(`my y` ~ `R b1` + `Rb1 (ohm)`, 1:2),
    list(log(`my y` + 10) ~ `Rb1 (ohm)` + x3 + `R b1`, c(2, 3, 1))
  )
  for (case in cases) {
    info <- deparse(case[[1]])
    set.seed(4)
    by_formula <- pgp(case[[1]], data = df, lambda = c(0, 0.1), nfolds = 3)
    set.seed(4)
    response <- if (grepl("log", info)) log(df[["my y"]] + 10) else df[["my y"]]
    by_matrix <- pgp(x[, case[[2]], drop = FALSE], response, lambda = c(0, 0.1), nfolds = 3)
    expect_identical(coef(by_formula), coef(by_matrix), info = info)
    expect_identical(predict(by_formula, new), predict(by_matrix, new), info = info)
  }
  bad <- list(`my y` ~ log(`R b1`), `my y` ~ `R b1`:x3, `my y` ~ `R b2`)
  for (f in bad) {
    expect_error(pgp(f, data = df, lambda = 0, nfolds = 2), class = "tavrin_error_input",
                 info = deparse(f))
  }
  df[["my y"]] <- 1
  expect_error(pgp(`my y` ~ ., data = df), "`my y` must not be constant",
               class = "tavrin_error_input")
})

test_that("a formula fit keeps nothing of the frame it was made in", {
  dat <- model_data(n = 15, d = 3, seed = 3)
  df <- data.frame(a = dat$x[, 1], b = dat$x[, 2], c = dat$x[, 3], resp = dat$y)
  fit_here <- function(df, by_value) {
    big <- numeric(1e6)
    f <- log(resp + 10) ~ a + c
    set.seed(4)
    if (by_value) do.call(pgp, list(f, data = df, lambda = 0, nfolds = 3))
    else pgp(f, data = df, lambda = 0, nfolds = 3)
  }
  set.seed(4)
  here <- pgp(log(resp + 10) ~ a + c, data = df, lambda = 0, nfolds = 3)
  for (by_value in c(FALSE, TRUE)) {
    fit <- fit_here(df, by_value)
    expect_lt(length(serialize(fit, NULL)), 1e5)
    expect_identical(environment(fit$terms), baseenv())
    expect_identical(predict(fit, df[1:2, ]), predict(here, df[1:2, ]))
  }
  expect_identical(fit$call, quote(pgp(formula = log(resp + 10) ~ a + c,
                                       data = `<15 x 4 data frame>`, lambda = 0,
                                       nfolds = 3)))
})

test_that("formulas with transformed, non-numeric or missing inputs are refused", {
  df <- data.frame(a = 1:6 / 6, b = letters[1:6], y = sin(1:6))
  bad <- list(y ~ log(a), y ~ a + b, y ~ a:b, y ~ z, ~ a)
  for (f in bad) {
    expect_error(pgp(f, data = df, lambda = 0, nfolds = 2), class = "tavrin_error",
                 info = deparse(f))
  }
  expect_error(pgp(y ~ a, data = list(a = 1, y = 2)), class = "tavrin_error_input")
})

test_that("formula messages name the data and the response, not x and y", {
  df <- data.frame(a = 1:6 / 6, b = c(1:5 / 5, NA), y = sin(1:6), flat = 1)
  expect_error(pgp(y ~ a + b, data = df), "`data` has missing values in 1 row",
               class = "tavrin_error_input")
  expect_error(pgp(flat ~ a, data = df), "`flat` must not be constant",
               class = "tavrin_error_input")
})

test_that("the formula method takes subset, na.action and no intercept as lm() does", {
  d <- withr::with_seed(2, data.frame(a = runif(16), b = runif(16), c = runif(16)))
  d$y <- sin(5 * d$a) + d$b
  fit_with <- function(...) withr::with_seed(1, pgp(..., lambda = c(0, 0.1), nfolds = 3,
                                                     ncores = 1))
  expect_identical(nobs(fit_with(y ~ ., data = d, subset = a > 0.2)), sum(d$a > 0.2))
  expect_identical(coef(fit_with(y ~ ., data = d, subset = -(1:2))),
                   coef(fit_with(y ~ ., data = d[-(1:2), ])))
  with_na <- replace(d, "b", replace(d$b, 3, NA))
  expect_identical(coef(fit_with(y ~ ., data = with_na, na.action = na.omit)),
                   coef(fit_with(y ~ ., data = d[-3, ])))
  # an NA in a column the formula does not use is no reason to drop the row
  expect_identical(nobs(fit_with(y ~ a + c, data = with_na, na.action = "na.omit")), 16L)
  no_mean <- fit_with(y ~ 0 + ., data = d)
  expect_false(no_mean$settings$mu)
  expect_identical(coef(no_mean), coef(fit_with(y ~ ., data = d, mu = FALSE)))
})

test_that("offsets, weights, a contradicted intercept and missing data are refused", {
  d <- withr::with_seed(2, data.frame(a = runif(8), b = runif(8), y = runif(8)))
  cases <- list(
    list(quote(pgp(y ~ a + offset(b), data = d)), "cannot take an offset \\(`offset\\(b\\)`\\)"),
    list(quote(pgp(y ~ 0 + ., data = d, mu = TRUE)), "`mu = TRUE` contradicts the formula"),
    list(quote(pgp(y ~ ., data = d, weights = rep(1, 8))), "`weights` are not supported"),
    list(quote(pgp(y ~ .)), "`data` must be given with a formula"),
    list(quote(coef(pgp(y ~ .))), "`data` must be given with a formula"),
    list(quote(pgp(y ~ ., data = d, subset = c(TRUE, FALSE))), "`subset` must be"),
    list(quote(pgp(y ~ ., data = replace(d, "a", NA), na.action = na.fail)),
         "`na.action` refused the data"),
    list(quote(pgp(y ~ ., data = d, na.action = 3)), "`na.action` must be a function")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tavrin_error_input",
                 info = deparse(case[[1]]))
  }
})
