# Fit time, evaluations and memory as the number of runs grows, against peers in the
# same run.
#
# Data: the borehole function (8 inputs) plus 2 inert inputs, d = 10, maximin Latin
# hypercube designs of n = 80, 160, 320, 640, 1280 points on [0, 1]^10, 2000 uniform
# test points, one seeded design per size. Per size and method: elapsed time, likelihood
# evaluations (ours), peak memory of the R heap (gc "max used"), held-out RMSE / sd and
# convergence codes.
#   * pgp(): the default fit (5 folds, 12 values), one worker;
#   * path + warm folds: what a cross-validation loop in R gets from multi(warm = ):
#     the maximum-likelihood fit and the all-data path over the automatic grid (started
#     from the maximum-likelihood solution alone), then
#     each fold fitted over the grid from that path, the penalty chosen by the mean
#     squared error (min rule) and the path's fit at it used;
#   * DiceKriging km, maximum likelihood with theta bounds matched to ours;
#   * DiceKriging km with the SCAD penalty over a 12-value grid (0 and 11 values from
#     10^-3.5 to 10^0.5), chosen by its own leave-one-out error;
#   * hetGP mleHomGP (Gaussian kernel, its default bounds and nugget estimation).
# The peers fit the standardised response; km starts from our first default start
# with our nugget (see km_fit()).
# A peer whose time, extrapolated from the previous size with exponent 3, exceeds the
# cap (TAVRIN_SCALE_CAP seconds, default 600) is not run; its extrapolated time is shown.
# Rows are appended to bench/scale-results.csv as they finish (so long sizes can run in
# the background, one size per call), and bench/scale-results.md is rewritten from it.
#
#   Rscript bench/scale.R 80 160 320      # sizes to run (default: all five)
#   Rscript bench/scale.R report          # rewrite the markdown table only
#   TAVRIN_SCALE_METHODS=2,1 Rscript bench/scale.R 1280   # some methods, in that order
#   TAVRIN_SCALE_CSV=scale-openblas.csv ...                 # another results file

suppressPackageStartupMessages(library(Tavrin))
cmd <- commandArgs(trailingOnly = TRUE)
csv <- file.path(if (dir.exists("bench")) "bench" else ".",
                 Sys.getenv("TAVRIN_SCALE_CSV", "scale-results.csv"))
md <- sub("\\.csv$", ".md", csv)
cap <- as.numeric(Sys.getenv("TAVRIN_SCALE_CAP", "600"))
sizes <- if (length(cmd) && !identical(cmd, "report")) as.integer(cmd) else
  if (identical(cmd, "report")) integer(0) else c(80, 160, 320, 640, 1280)
d <- 10
n_test <- 2000
ns <- asNamespace("Tavrin")
# km looks its penalty function up by name on the search path
library(DiceKriging, include.only = c("SCAD", "SCAD.derivative"))

rel_rmse <- function(pred, truth) sqrt(mean((pred - truth)^2)) / sd(truth)
predict_mean <- function(y, x, xx, theta, mu, g) {
  C <- chol(kernel_exp(x, x, theta, g))
  alpha <- backsolve(C, backsolve(C, y - mu, transpose = TRUE))
  drop(mu + kernel_exp(xx, x, theta, 0) %*% alpha)
}

# Evaluations: every fit over a grid goes through multi_fit(); its result counts them.
counter <- new.env()
counter$evals <- 0
counter$codes <- integer(0)
suppressMessages(trace("multi_fit", where = ns, print = FALSE, exit = quote({
  r <- returnValue()
  counter$evals <- counter$evals + sum(r$evaluations)
  counter$codes <- c(counter$codes, r$convergence)
})))

# Time, evaluations and peak memory of one method; `fit` returns list(rmse, codes).
measure <- function(fit) {
  counter$evals <- 0
  counter$codes <- integer(0)
  invisible(gc(reset = TRUE))
  t <- system.time(res <- fit())[["elapsed"]]
  peak <- sum(gc()[, 6])
  list(time = t, evals = counter$evals, peak_mb = peak, rmse = res$rmse,
       codes = paste(res$codes, collapse = " "), all_codes = counter$codes)
}

# The automatic grid, the path over it and a fold loop with warm starts.
path_and_warm_folds <- function(x, y, xt, yt) {
  m0 <- mean(y)
  s0 <- sd(y)
  ys <- (y - m0) / s0
  args <- list(y = ys, x = x, d = d, mu = TRUE, g = FALSE, fixed_g = 1e-6, profile = TRUE,
               scad = TRUE, initialvals = ns$default_initialvals(d), lambda = 0,
               theta_upper = 100, theta_lower = 0, ncores = 1L)
  # the grid is built by the fitting core, which takes the checked argument list
  grid <- ns$automatic_grid(ns$check_multi_args(args, TRUE, "gaussian", NULL), 12L, 1e-3)
  args$lambda <- grid$lambda
  # the maximum-likelihood fit has explored the default starts already: the path
  # starts from its solution alone
  args$initialvals <- grid$initialvals[nrow(grid$initialvals), , drop = FALSE]
  path <- multi(args)
  folds <- sample(rep_len(1:5, length(y)))
  sse <- matrix(0, length(grid$lambda), 5)
  for (k in 1:5) {
    out <- folds == k
    a <- modifyList(args, list(y = ys[!out], x = x[!out, , drop = FALSE]))
    f <- multi(a, warm = path$theta)
    sse[, k] <- vapply(seq_along(grid$lambda), function(j) {
      p <- predict_mean(a$y, a$x, x[out, , drop = FALSE], f$theta[j, ], f$mu[j], f$g[j])
      sum((ys[out] - p)^2)
    }, numeric(1))
  }
  j <- which.min(rowMeans(sse))
  pred <- m0 + s0 * predict_mean(ys, x, xt, path$theta[j, ], path$mu[j], path$g[j])
  list(rmse = rel_rmse(pred, yt), codes = path$convergence[j])
}

# The peers fit the standardised response (as in bench/accuracy.R); predictions are
# compared on that scale.
standardised <- function(fit) {
  function(x, y, xt, yt) fit(x, (y - mean(y)) / sd(y), xt, (yt - mean(y)) / sd(y))
}
km_bounds <- list(lower = rep(1 / sqrt(200), d), upper = rep(1e3, d))
km_fit <- function(x, y, lam = 0) {
  # km's Gaussian kernel is exp(-h^2 / (2 r^2)), so theta = 1 / (2 r^2): theta in
  # [0, 100] maps to r >= 1 / sqrt(200), capped at r = 1e3 (theta = 5e-7). It starts
  # where our first default start is (theta = 0.5, r = 1) with our nugget: from its
  # own random start its single BFGS run often ends at a bound far from the optimum.
  suppressWarnings(DiceKriging::km(
    design = data.frame(x), response = y, covtype = "gauss",
    penalty = if (lam > 0) list(fun = "SCAD", value = lam), nugget = 1e-6,
    lower = km_bounds$lower, upper = km_bounds$upper, parinit = rep(1, d),
    control = list(trace = FALSE)))
}
km_predict <- function(m, xt) {
  DiceKriging::predict(m, newdata = data.frame(xt), type = "UK", checkNames = FALSE,
                       se.compute = FALSE, light.return = TRUE)$mean
}
km_scad_loo <- function(x, y, xt, yt) {
  grid <- c(0, 10^seq(-3.5, 0.5, length.out = 11))
  fits <- lapply(grid, function(l) km_fit(x, y, l))
  loo <- vapply(fits, function(m) {
    p <- DiceKriging::leaveOneOut.km(m, type = "UK", trend.reestim = TRUE)
    mean((y - p$mean)^2)
  }, numeric(1))
  best <- fits[[which.min(loo)]]
  list(rmse = rel_rmse(km_predict(best, xt), yt), codes = NA)
}

methods <- list(
  "pgp() default" = function(x, y, xt, yt) {
    f <- pgp(x, y)
    list(rmse = rel_rmse(predict(f, xt), yt), codes = f$convergence)
  },
  "path + warm folds" = path_and_warm_folds,
  "DiceKriging km ML" = standardised(function(x, y, xt, yt) {
    m <- km_fit(x, y)
    list(rmse = rel_rmse(km_predict(m, xt), yt), codes = NA)
  }),
  "DiceKriging km SCAD 12 + LOO" = standardised(km_scad_loo),
  "hetGP mleHomGP" = standardised(function(x, y, xt, yt) {
    # its default bounds (from the design's distances) and nugget estimation
    m <- hetGP::mleHomGP(x, y, covtype = "Gaussian")
    list(rmse = rel_rmse(predict(m, xt)$mean, yt), codes = m$msg)
  })
)
peers <- names(methods)[3:5]
# TAVRIN_SCALE_METHODS="2,1,3" runs those methods, in that order
pick <- Sys.getenv("TAVRIN_SCALE_METHODS")
if (nzchar(pick)) methods <- methods[as.integer(strsplit(pick, ",")[[1]])]

previous <- if (file.exists(csv)) utils::read.csv(csv, stringsAsFactors = FALSE) else NULL
for (n in sizes) {
  set.seed(n)
  x <- lhs::maximinLHS(n, d)
  xt <- matrix(runif(n_test * d), n_test, d)
  y <- borehole(x)
  yt <- borehole(xt)
  colnames(x) <- colnames(xt) <- paste0("x", seq_len(d))
  for (m in names(methods)) {
    if (m %in% peers && !is.null(previous)) {
      prev <- previous[previous$method == m & previous$n < n & previous$run, ]
      if (nrow(prev)) {
        prev <- prev[which.max(prev$n), ]
        guess <- prev$time_s * (n / prev$n)^3
        if (guess > cap) {
          row <- data.frame(n = n, method = m, run = FALSE, time_s = guess, evals = NA,
                            peak_mb = NA, rmse = NA, codes = "not run (extrapolated time)",
                            blas = NA)
          previous <- rbind(previous, row)
          utils::write.csv(previous, csv, row.names = FALSE)
          next
        }
      }
    }
    set.seed(n + 1)
    r <- measure(function() methods[[m]](x, y, xt, yt))
    if (m == "pgp() default") {
      r$codes <- paste0(r$codes, " (all fits: ",
                        paste(sprintf("%s: %d", names(table(r$all_codes)),
                                      as.vector(table(r$all_codes))), collapse = ", "), ")")
    }
    row <- data.frame(n = n, method = m, run = TRUE, time_s = r$time,
                      evals = if (m %in% peers) NA else r$evals, peak_mb = r$peak_mb,
                      rmse = r$rmse, codes = r$codes,
                      blas = basename(extSoftVersion()[["BLAS"]]))
    cat(sprintf("n = %4d  %-30s %8.1f s  %7s evaluations  %6.0f MB  RMSE/sd %.4f  %s\n",
                n, m, r$time, format(row$evals), r$peak_mb, r$rmse, r$codes))
    previous <- rbind(previous[!(previous$n == n & previous$method == m), , drop = FALSE], row)
    utils::write.csv(previous, csv, row.names = FALSE)
  }
}

# The markdown table: times, growth exponents between successive sizes, ratios.
if (!is.null(previous)) {
  tab <- previous[order(match(previous$method, c(names(methods), peers)), previous$n), ]
  tab$exponent <- NA
  for (m in unique(tab$method)) {
    i <- which(tab$method == m)
    if (length(i) > 1L) {
      tab$exponent[i[-1]] <- log(tab$time_s[i[-1]] / tab$time_s[i[-length(i)]]) /
        log(tab$n[i[-1]] / tab$n[i[-length(i)]])
    }
  }
  scad <- tab[tab$method == "DiceKriging km SCAD 12 + LOO", c("n", "time_s")]
  tab$vs_km_scad <- tab$time_s / scad$time_s[match(tab$n, scad$n)]
  blas <- unique(stats::na.omit(tab$blas))
  lines <- c(
    "# Fit time against the number of runs (borehole + 2 inert inputs, d = 10)",
    "",
    sprintf("Generated by `bench/scale.R` on %s; one worker; BLAS: %s; R %s.",
            format(Sys.Date()), paste(blas, collapse = ", "), getRversion()),
    "Time: elapsed seconds; exponent: growth of the time from the previous size",
    "(time ~ n^exponent); vs km SCAD: ratio to DiceKriging's SCAD grid with its",
    "leave-one-out choice at the same size; peak: R heap (gc max used). Italic times",
    "were not run: extrapolated from the previous size with exponent 3.",
    "",
    "| n | method | time (s) | exponent | vs km SCAD | evaluations | peak (MB) | RMSE/sd | convergence |",
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", tab$n, tab$method,
            ifelse(tab$run, sprintf("%.1f", tab$time_s), sprintf("*%.0f*", tab$time_s)),
            ifelse(is.na(tab$exponent), "-", sprintf("%.2f", tab$exponent)),
            ifelse(is.na(tab$vs_km_scad), "-", sprintf("%.2f", tab$vs_km_scad)),
            ifelse(is.na(tab$evals), "-", format(tab$evals)),
            ifelse(is.na(tab$peak_mb), "-", sprintf("%.0f", tab$peak_mb)),
            ifelse(is.na(tab$rmse), "-", sprintf("%.4f", tab$rmse)), tab$codes)
  )
  writeLines(lines, md)
  cat("Written to", md, "\n")
}
