# Controlled stand-ins for the R functions that the compiled cv calls back. multi and
# kriging are mocked in the package namespace, where cv looks them up; score and dpe are
# defined in the global environment, where it looks them up. Everything is restored when
# the calling test ends.
local_callbacks <- function(multi, kriging, score, dpe, env = parent.frame()) {
  mocks <- list()
  if (!missing(multi)) mocks$multi <- multi
  if (!missing(kriging)) mocks$kriging <- kriging
  if (length(mocks) > 0) {
    do.call(local_mocked_bindings, c(mocks, list(.package = "Tavrin", .env = env)))
  }
  define_globally <- function(name, f) {
    had <- exists(name, envir = globalenv(), inherits = FALSE)
    old <- if (had) get(name, envir = globalenv())
    assign(name, f, envir = globalenv())
    withr::defer(
      if (had) assign(name, old, envir = globalenv()) else rm(list = name, envir = globalenv()),
      envir = env
    )
  }
  if (!missing(score)) define_globally("score", score)
  if (!missing(dpe)) define_globally("dpe", dpe)
  invisible()
}

# A fake model that logs every call. Fold f (in call order) and penalty position i are
# tracked from the call sequence, so designed metric values can be returned per cell:
# with y all zero, a held-out prediction of sqrt(v) in its first row makes the squared-
# error sum of the cell v (up to rounding). `fit` lets a test replace what multi returns.
scripted_model <- function(n_lambda, p = 2, mse = NULL, score = NULL, md = NULL,
                           dpe = NULL, fit = NULL) {
  log <- new.env()
  log$calls <- list(multi = list(), kriging = list(), score = list(), dpe = list())
  log$fold <- 0L
  log$i <- 0L
  designed <- list(mse = mse, score = score, md = md, dpe = dpe)
  record <- function(name, call) {
    log$calls[[name]][[length(log$calls[[name]]) + 1L]] <- call
  }
  cell <- function(name) {
    m <- designed[[name]]
    if (is.null(m)) 0 else m[log$i, log$fold]
  }
  default_fit <- list(
    theta = matrix(seq_len(n_lambda * p) / 10, n_lambda, p),
    s2 = seq_len(n_lambda) + 0.5, mu = -seq_len(n_lambda) + 0, g = rep(1e-6, n_lambda)
  )
  callbacks <- list(
    multi = function(args, penalty) {
      record("multi", list(call = sys.call(), args = args, penalty = penalty))
      log$fold <- log$fold + 1L
      log$i <- 0L
      if (is.null(fit)) default_fit else if (is.function(fit)) fit(args) else fit
    },
    kriging = function(y, x, xx, sigma2, theta, mu, g) {
      record("kriging", list(call = sys.call(), y = y, x = x, xx = xx, sigma2 = sigma2,
                             theta = theta, mu = mu, g = g))
      log$i <- log$i + 1L
      mup <- numeric(nrow(xx))
      if (length(mup) > 0) mup[1] <- sqrt(cell("mse"))
      m <- nrow(xx)
      list(mup = mup, Sigmap = diag(1, m), R = diag(2, m))
    },
    score = function(y, mu, sigma, md) {
      record("score", list(call = sys.call(), y = y, mu = mu, sigma = sigma, md = md))
      list(score = cell("score"), md = cell("md"))
    },
    dpe = function(y, mu, R) {
      record("dpe", list(call = sys.call(), y = y, mu = mu, R = R))
      cell("dpe")
    }
  )
  list(callbacks = callbacks, log = log)
}

local_scripted_model <- function(..., env = parent.frame()) {
  model <- scripted_model(...)
  do.call(local_callbacks, c(model$callbacks, list(env = env)))
  model$log
}

# The compiled routine itself, with the defaults of the cv() wrapper for everything the
# fake model ignores: the contract is tested on .Call, below the wrapper's checks.
run_cv <- function(y, x, lambda, initialvals = matrix(c(0.5, 5), 2, ncol(x)), nobs = -1L,
                   nfolds = -1L, ncols = -1L, d = if (isTRUE(ncols < 0)) ncol(x) else ncols,
                   profile = TRUE, mu = TRUE, g = FALSE, fixed_g = 1e-6, scad = TRUE,
                   theta_upper = 100, theta_lower = 0, ignored_flag = FALSE, ncores = 1L) {
  .Call(Tavrin:::`_Tavrin_cv`, y, x, lambda, initialvals, nobs, nfolds, ncols, d, profile,
        mu, g, fixed_g, scad, theta_upper, theta_lower, ignored_flag, ncores)
}

call_arg_names <- function(call) names(as.list(call))[-1]
