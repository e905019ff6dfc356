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
  expect_error(pgp(y ~ a + b, data = df), "`data` must hold finite numbers",
               class = "tavrin_error_input")
  expect_error(pgp(flat ~ a, data = df), "`flat` must not be constant",
               class = "tavrin_error_input")
})
