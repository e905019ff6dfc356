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
#   Rscript bench/predict-speed.R [--quick] [--before /path/to/lib]
# --quick: n = 50 and 200, seed 1, printed only.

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
  "Machine shared with other benchmarks; the load average at the end was ",
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) "unknown")
)
cat(lines, sep = "\n")
if (!quick) writeLines(lines, file.path(dirname(self), "predict-speed-results.md"))
