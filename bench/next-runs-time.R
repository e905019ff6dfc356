# The time of one next_runs() call at 100 runs, next to the peers' selection of one
# run from a fitted model: hetGP's IMSPE_optim(h = 0), laGP's alcGPsep() over 2000
# candidates and the predictive variance of 2000 candidates from RobustGaSP (the
# hand-written loop of a user who picks the most uncertain candidate).
#
#   Rscript bench/next-runs-time.R           10 repetitions, writes
#                                            bench/next-runs-time-results.md
#   Rscript bench/next-runs-time.R --quick   3 repetitions, printed only
#
# Borehole (8 inputs) plus 4 inert ones at 100 random runs; medians of the
# repetitions, one core.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
reps <- if (quick) 3L else 10L
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
suppressPackageStartupMessages({
  library(Tavrin); library(hetGP); library(laGP); library(RobustGaSP)
})
source("bench/suite-functions.R")
source("bench/results-header.R")
b <- suite_catalogue()[[1L]]
f <- function(u) b$fun(sweep(sweep(u[, 1:8, drop = FALSE], 2L, b$upper - b$lower, `*`), 2L,
                             b$lower, `+`))
set.seed(1)
x <- matrix(runif(100 * 12), 100, dimnames = list(NULL, paste0("x", 1:12)))
y <- f(x)
cand <- matrix(runif(2000 * 12), 2000)
median_time <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(replicate(reps, system.time(eval(expr, env))[["elapsed"]]))
}

rows <- list()
for (kernel in c("gaussian", "matern5_2")) {
  set.seed(2)
  fit <- pgp(x, y, kernel = kernel, ncores = 1)
  active <- sum(fit$theta > 0)
  for (n in c(1L, 10L)) for (criterion in c("imspe", "variance")) {
    rows[[length(rows) + 1L]] <- data.frame(
      method = sprintf("next_runs(n = %d, criterion = \"%s\"), %s, %d active inputs", n,
                       criterion, kernel, active),
      seconds = median_time(next_runs(fit, n = n, criterion = criterion)))
  }
}
hom <- mleHomGP(x, y)
rows[[length(rows) + 1L]] <- data.frame(method = "hetGP IMSPE_optim(h = 0), one run",
                                        seconds = median_time(IMSPE_optim(hom, h = 0)))
da <- darg(list(mle = TRUE, max = 100), x)
ga <- garg(list(mle = TRUE), y)
gpi <- newGPsep(x, y, d = da$start, g = ga$start, dK = TRUE)
mleGPsep(gpi, param = "both", tmin = c(da$min, ga$min), tmax = c(da$max, ga$max))
rows[[length(rows) + 1L]] <- data.frame(method = "laGP alcGPsep over 2000 candidates, one run",
                                        seconds = median_time(alcGPsep(gpi, cand)))
deleteGPsep(gpi)
rg <- rgasp(x, y)
rows[[length(rows) + 1L]] <- data.frame(
  method = "RobustGaSP predict() at 2000 candidates, the largest sd",
  seconds = median_time(which.max(predict(rg, cand)$sd)))
res <- do.call(rbind, rows)

lines_out <- c(
  results_header("next-runs-time.R", "Time of one next_runs() call at 100 runs", quick),
  "",
  sprintf("Median of %d repetitions, one core. Borehole (8 inputs) plus 4 inert ones, 100", reps),
  "random runs, default pgp() fits; next_runs() with its defaults (3000 candidates, the",
  "best polished). The peers select one run.",
  "",
  "| method | seconds |",
  "| --- | --- |",
  sprintf("| %s | %.3f |", res$method, res$seconds)
)
if (quick) writeLines(lines_out) else writeLines(lines_out, "bench/next-runs-time-results.md")
