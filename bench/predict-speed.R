# Time of predict() for 2000 points, Tavrin against RobustGaSP in the same run.
#
# Data: borehole (8 inputs) on uniform random designs of n runs, 2000 uniform
# test points; seeds 1-3. Both correlation families: Tavrin's "matern5_2"
# against rgasp()'s default "matern_5_2", Tavrin's "gaussian" against
# rgasp(kernel_type = "pow_exp", alpha = 2). The Tavrin fit is a short one
# (lambda = c(0, 0.01), 2 folds, fixed nugget): a prediction's cost depends on
# n and the family, not on how the penalty was chosen. Times are medians over
# the seeds of the median of 3 calls:
#   means      predict(fit, xt)
#   intervals  predict(fit, xt, interval = "confidence", se.fit = TRUE)
#   RobustGaSP predict(model, xt) (means, standard deviations and intervals)
# With --before LIB the same saved fits are also predicted by the Tavrin
# installed in library LIB (an earlier version), in a child process.
#
# Second table: a user's sequential-design loop of 20 steps from n0 random
# runs, each step predicting 2000 uniform candidates, picking the one of
# largest standard error and adding it: Tavrin's default pgp() fit (one core)
# with predict(se.fit = TRUE) and add_runs(), against rgasp() (same families as
# above) with predict() and a refit on all runs. The first fits are not
# timed; times are medians over the seeds of the loop's totals.
#
#   Rscript bench/predict-speed.R [--quick] [--before /path/to/lib]
# --quick: n = 50 and 200, seed 1, the loop from n0 = 50 only; printed only.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
before <- if ("--before" %in% args) args[which(args == "--before") + 1L] else ""
suppressPackageStartupMessages({
  library(Tavrin)
  library(RobustGaSP)
})
sizes <- if (quick) c(50, 200) else c(50, 200, 1000)
seeds <- if (quick) 1L else 1:3
d <- 8L

time_of <- function(f) stats::median(replicate(3, system.time(f())[["elapsed"]]))

# Times of predict() by the Tavrin in `lib` for the fit saved in `file`.
time_before <- function(file, xt_file) {
  code <- sprintf(paste0(
    "suppressPackageStartupMessages(library(Tavrin)); f <- readRDS('%s'); xt <- readRDS('%s');",
    "t <- function(g) median(replicate(3, system.time(g())[['elapsed']]));",
    "cat(t(function() predict(f, xt)),",
    "t(function() predict(f, xt, interval = 'confidence', se.fit = TRUE)))"), file, xt_file)
  out <- system2("Rscript", c("-e", shQuote(code)), stdout = TRUE,
                 env = paste0("R_LIBS=", before))
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

rows <- list()
for (n in sizes) for (kernel in c("gaussian", "matern5_2")) for (seed in seeds) {
  set.seed(seed)
  x <- matrix(runif(n * d), n, d)
  y <- Tavrin::borehole_flow(x)
  xt <- matrix(runif(2000 * d), 2000, d, dimnames = list(NULL, paste0("x", 1:d)))
  fit <- pgp(x, y, kernel = kernel, nugget = "fixed", lambda = c(0, 0.01), nfolds = 2,
             ncores = 1)
  utils::capture.output(model <- if (kernel == "gaussian") {
    rgasp(x, y, kernel_type = "pow_exp", alpha = rep(2, d))
  } else {
    rgasp(x, y)
  })
  row <- data.frame(n = n, kernel = kernel, seed = seed,
                    means = time_of(function() predict(fit, xt)),
                    intervals = time_of(function() {
                      predict(fit, xt, interval = "confidence", se.fit = TRUE)
                    }),
                    rgasp = time_of(function() RobustGaSP::predict(model, xt)),
                    before_means = NA_real_, before_intervals = NA_real_)
  if (nzchar(before)) {
    files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
    saveRDS(fit, files[1])
    saveRDS(xt, files[2])
    row[c("before_means", "before_intervals")] <- time_before(files[1], files[2])
    unlink(files)
  }
  print(row)
  rows[[length(rows) + 1L]] <- row
}
# The sequential-design loop from n0 runs; times of its parts, in seconds.
design_loop <- function(n0, kernel, seed, steps = 20L) {
  set.seed(seed)
  x <- matrix(runif(n0 * d), n0, d, dimnames = list(NULL, paste0("x", 1:d)))
  y <- Tavrin::borehole_flow(x)
  cand <- matrix(runif(2000 * d), 2000, d, dimnames = list(NULL, paste0("x", 1:d)))
  fit <- pgp(x, y, kernel = kernel, ncores = 1)
  pick <- add <- 0
  left <- cand
  for (i in seq_len(steps)) {
    pick <- pick + system.time({
      j <- which.max(predict(fit, left, se.fit = TRUE)$se.fit)
    })[["elapsed"]]
    new <- left[j, , drop = FALSE]
    left <- left[-j, , drop = FALSE]
    add <- add + system.time(fit <- add_runs(fit, new, Tavrin::borehole_flow(new)))[["elapsed"]]
  }
  refit <- function(x, y) {
    utils::capture.output(m <- if (kernel == "gaussian") {
      rgasp(x, y, kernel_type = "pow_exp", alpha = rep(2, d))
    } else {
      rgasp(x, y)
    })
    m
  }
  model <- refit(x, y)
  rpick <- radd <- 0
  left <- cand
  for (i in seq_len(steps)) {
    rpick <- rpick + system.time({
      j <- which.max(RobustGaSP::predict(model, left)$sd)
    })[["elapsed"]]
    x <- rbind(x, left[j, ])
    y <- c(y, Tavrin::borehole_flow(left[j, , drop = FALSE]))
    left <- left[-j, , drop = FALSE]
    radd <- radd + system.time(model <- refit(x, y))[["elapsed"]]
  }
  data.frame(n0 = n0, kernel = kernel, seed = seed, pick = pick, add = add,
             loop = pick + add, rpick = rpick, radd = radd, rloop = rpick + radd)
}
loops <- list()
for (n0 in if (quick) 50 else c(50, 200)) for (kernel in c("gaussian", "matern5_2")) {
  for (seed in seeds) {
    row <- design_loop(n0, kernel, seed)
    print(row)
    loops[[length(loops) + 1L]] <- row
  }
}
loops <- do.call(rbind, loops)
lmed <- stats::aggregate(cbind(pick, add, loop, rpick, radd, rloop) ~ n0 + kernel, loops,
                         stats::median)
lmed <- lmed[order(lmed$n0, lmed$kernel), ]

res <- do.call(rbind, rows)
med <- stats::aggregate(cbind(means, intervals, rgasp, before_means, before_intervals) ~
                          n + kernel, res, stats::median, na.action = stats::na.pass)
med <- med[order(med$n, med$kernel), ]
fmt <- function(v) ifelse(is.na(v), "-", sprintf("%.3f", v))
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(self), "results-header.R"))
lines <- c(
  results_header("predict-speed.R", "predict() of 2000 points: Tavrin against RobustGaSP",
                 quick),
  sprintf("BLAS: %s.", basename(extSoftVersion()[["BLAS"]])),
  "",
  "Borehole, uniform random designs, 2000 uniform test points; medians over seeds",
  sprintf("%s of the median of 3 calls, in seconds. Ratios are Tavrin / RobustGaSP.",
          paste(seeds, collapse = ", ")),
  "RobustGaSP's predict() always returns standard deviations and intervals.",
  if (nzchar(before)) "Before: the same fits predicted by the Tavrin of the library given as `--before`.",
  "",
  "| n | family | means | intervals | RobustGaSP | ratio means | ratio intervals | before: means | before: intervals |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %s | %s | %s | %s | %.2f | %.2f | %s | %s |", med$n, med$kernel,
          fmt(med$means), fmt(med$intervals), fmt(med$rgasp), med$means / med$rgasp,
          med$intervals / med$rgasp, fmt(med$before_means), fmt(med$before_intervals)),
  "",
  "## A sequential-design loop",
  "",
  "20 steps from n0 random runs: predict 2000 uniform candidates, pick the one of largest",
  "standard error, add it (Tavrin: the default `pgp()` fit, `predict(se.fit = TRUE)`,",
  "`add_runs()`; RobustGaSP: `rgasp()`, `predict()`, a refit on all runs). Totals over the",
  sprintf("steps in seconds, medians over seeds %s; the first fits are not timed.",
          paste(seeds, collapse = ", ")),
  "",
  "| n0 | family | Tavrin: pick | Tavrin: add_runs | Tavrin: loop | RobustGaSP: pick | RobustGaSP: refit | RobustGaSP: loop | ratio loop |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |", lmed$n0, lmed$kernel,
          lmed$pick, lmed$add, lmed$loop, lmed$rpick, lmed$radd, lmed$rloop,
          lmed$loop / lmed$rloop),
  "",
  "Machine shared with other benchmarks; the load average at the end was ",
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "unknown")
)
cat(lines, sep = "\n")
if (!quick) writeLines(lines, file.path(dirname(self), "predict-speed-results.md"))
