# Does the test error of a default fit fall as n grows past the exact-prediction
# limit? Default pgp() fits (ncores = 1) at 2500, 6000 and 10^4 runs of two
# 8-input functions, Dette & Pepelyshev's (curved, long ranges) and borehole,
# on uniform random designs (seed n + 1); 3000 uniform test points (seed 777).
# Per fit: elapsed seconds of the fit and of predict(interval = "confidence")
# of the test points, test nRMSE (RMSE / sd of the test responses), coverage and
# mean width of the 95% intervals, how it predicted and the peak resident memory
# of the child process that made it.
#
# With --before LIB the same fits are also made by the Tavrin of library LIB (an
# earlier version) at the sizes past its exact-prediction limit of 3000 runs.
#
#   Rscript bench/large-accuracy.R [--quick] [--before /path/to/lib] [--jobs 3]
# --quick: Dette-Pepelyshev only, at 2500 and 6000 runs, printed only. Each fit runs in its own
# child process, --jobs of them at once (default 2).

args <- commandArgs(trailingOnly = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(self))

if (length(args) && args[1] == "--child") {
  fun <- args[2]
  n <- as.integer(args[3])
  suppressPackageStartupMessages(library(Tavrin))
  source(file.path(bench_dir, "suite-functions.R"))
  f <- switch(fun, "dette-pepelyshev" = dette_pepelyshev8,
              borehole = function(x) Tavrin::borehole_flow(x))
  set.seed(n + 1)
  x <- matrix(runif(n * 8), n, 8, dimnames = list(NULL, paste0("x", 1:8)))
  set.seed(777)
  xt <- matrix(runif(3000 * 8), 3000, 8, dimnames = list(NULL, paste0("x", 1:8)))
  y <- f(x)
  yt <- f(xt)
  set.seed(1)
  t_fit <- system.time(fit <- pgp(x, y, ncores = 1))[["elapsed"]]
  t_pred <- system.time(p <- predict(fit, xt, interval = "confidence"))[["elapsed"]]
  s <- fit$settings
  how <- if (!identical(s$approx, "vecchia")) "exact fit" else
    if (Tavrin:::predicts_by_neighbours(s, n)) "neighbours" else
      if (!is.null(fit$kriging_weights)) "exact means, neighbour variances" else "exact kriging"
  refined <- if (is.null(fit$path$refined)) 0L else
    if (is.null(fit$path$refined_runs)) n else fit$path$refined_runs
  status <- readLines("/proc/self/status")
  rss <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
  row <- data.frame(fun = fun, n = n, fit_s = t_fit, predict_s = t_pred,
                    nrmse = sqrt(mean((p[, "fit"] - yt)^2)) / stats::sd(yt),
                    coverage = mean(yt >= p[, "lwr"] & yt <= p[, "upr"]),
                    width = mean(p[, "upr"] - p[, "lwr"]) / stats::sd(yt),
                    predictions = how, refined_runs = refined, kernel = s$kernel,
                    rss_mb = rss)
  saveRDS(row, args[4])
  quit(save = "no")
}

quick <- "--quick" %in% args
before <- if ("--before" %in% args) args[which(args == "--before") + 1L] else ""
jobs <- if ("--jobs" %in% args) as.integer(args[which(args == "--jobs") + 1L]) else 2L
funs <- if (quick) "dette-pepelyshev" else c("dette-pepelyshev", "borehole")
sizes <- if (quick) c(2500, 6000) else c(2500, 6000, 1e4)
cases <- expand.grid(n = sizes, fun = funs, version = "this", stringsAsFactors = FALSE)
if (nzchar(before)) {
  cases <- rbind(cases, expand.grid(n = sizes[sizes > 3000], fun = funs, version = "before",
                                    stringsAsFactors = FALSE))
}
run_case <- function(i) {
  out <- tempfile(fileext = ".rds")
  lib <- if (cases$version[i] == "before") before else Sys.getenv("R_LIBS")
  system2("Rscript", c(shQuote(self), "--child", cases$fun[i], cases$n[i], out),
          env = paste0("R_LIBS=", lib))
  if (!file.exists(out)) return(NULL)
  row <- readRDS(out)
  row$version <- cases$version[i]
  print(row)
  row
}
rows <- parallel::mclapply(seq_len(nrow(cases)), run_case, mc.cores = jobs,
                           mc.preschedule = FALSE)
res <- do.call(rbind, rows[!vapply(rows, is.null, logical(1))])
res <- res[order(res$version != "this", res$fun, res$n), ]
source(file.path(bench_dir, "results-header.R"))
lines <- c(
  results_header("large-accuracy.R", "Test error past the exact-prediction limit", quick),
  sprintf("BLAS: %s.", basename(extSoftVersion()[["BLAS"]])),
  "",
  "Default `pgp()` fits (`ncores = 1`), uniform random designs, 3000 uniform test points;",
  "one design per row. nRMSE: test RMSE / sd of the test responses; width: mean width of",
  "the 95% confidence intervals / that sd. Refined on: runs of the exact refinement of",
  "the chosen fit (0: none). RSS: peak resident memory of the fit's process.",
  if (nzchar(before)) "Version \"before\": the Tavrin of the library given as `--before`.",
  "",
  "| version | function | n | fit (s) | predict (s) | nRMSE | coverage | width | predictions | refined on | kernel | RSS (MB) |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d | %.0f | %.1f | %.5f | %.3f | %.4f | %s | %d | %s | %.0f |",
          res$version, res$fun, res$n, res$fit_s, res$predict_s, res$nrmse, res$coverage,
          res$width, res$predictions, res$refined_runs, res$kernel, res$rss_mb),
  "",
  sprintf("Shared machine; load average at the end %s.",
          tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
                   error = function(e) "unknown"))
)
cat(lines, sep = "\n")
if (!quick) writeLines(lines, file.path(bench_dir, "large-accuracy-results.md"))
