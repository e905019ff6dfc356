# Speed of the penalised fit: 5-fold cross-validation over a 12-value grid plus the
# final refit, at n = 80 and d = 12 (the borehole function with 4 inert inputs), against
# DiceKriging's SCAD-penalised fit over the same 12 values, measured in the same run.
# Then an Rprof profile of the cross-validation and the cost of one likelihood
# evaluation.
#
#   Rscript bench/model-speed.R            # full run (a few minutes)
#   TAVRIN_BENCH_QUICK=1 Rscript bench/model-speed.R   # 4-value grid, no DiceKriging

suppressPackageStartupMessages(library(Tavrin))
quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))

set.seed(2024)
n <- 80
d <- 12
x <- lhs::maximinLHS(n, d)
y <- borehole_flow(x)
y <- (y - mean(y)) / sd(y)
lambda <- c(0, 10^seq(-3.5, 0.5, length.out = 11))
if (quick) lambda <- lambda[c(1, 4, 8, 12)]
fixed_g <- 1e-6
starts <- Tavrin:::default_initialvals(d)

timed <- function(expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t)
}

cat(sprintf("n = %d, d = %d, grid of %d values, 5 folds, starts: %d rows of initialvals\n",
            n, d, length(lambda), nrow(starts)))

prof_file <- tempfile(fileext = ".out")
Rprof(prof_file, interval = 0.005)
cvr <- timed(cv(y, x, lambda, initialvals = starts, nfolds = 5L, fixed_g = fixed_g))
Rprof(NULL)
pos <- cvr$value$mse_min
args <- list(y = y, x = x, d = d, mu = TRUE, g = FALSE, fixed_g = fixed_g, profile = TRUE,
             scad = TRUE, initialvals = starts, lambda = lambda[pos], theta_upper = 100,
             theta_lower = 0, ncores = 1L)
refit <- timed(multi(args))
ours <- cvr$time + refit$time
cat(sprintf("cross-validation %.1f s + refit %.1f s = %.1f s\n", cvr$time, refit$time, ours))

# Full-grid fit on all data, to count evaluations per penalty value and start.
full <- timed(multi(modifyList(args, list(lambda = lambda))))
ev <- full$value$evaluations
cat(sprintf("one fit over the whole grid on all %d points: %.1f s, %d likelihood evaluations:",
            n, full$time, sum(ev)),
    sprintf("%d at the first value (%d cold starts), %.0f per later value (warm path continuations);",
            ev[1], nrow(starts), mean(ev[-1])),
    sprintf("convergence codes: %s\n", paste(full$value$convergence, collapse = " ")))

# Cost of one evaluation (value and gradient) at the training size of a fold.
ns <- asNamespace("Tavrin")
m <- round(n * 4 / 5)
P <- ns$pair_design(x[seq_len(m), ])
obj <- ns$gp_objective(y[seq_len(m)], P, fixed_g = fixed_g, lambda = 0.01)
reps <- 300
t_eval <- system.time(for (i in seq_len(reps)) {
  p <- rep(0.5, d) + i * 1e-9
  obj$fn(p)
  obj$gr(p)
})[["elapsed"]] / reps
A <- kernel_exp(x[seq_len(m), ], x[seq_len(m), ], rep(0.5, d), fixed_g)
t_chol <- system.time(for (i in seq_len(reps)) chol(A))[["elapsed"]] / reps
C <- chol(A)
t_inv <- system.time(for (i in seq_len(reps)) chol2inv(C))[["elapsed"]] / reps
cat(sprintf("one evaluation at n = %d: %.2f ms (chol %.2f ms, chol2inv %.2f ms, rest %.2f ms)\n",
            m, 1e3 * t_eval, 1e3 * t_chol, 1e3 * t_inv, 1e3 * (t_eval - t_chol - t_inv)))

prof <- summaryRprof(prof_file)
cat("\nWhere the cross-validation spends its time (Rprof, self time):\n")
print(utils::head(prof$by.self[, c("self.time", "self.pct")], 12))
cat("\nTotal time of the main steps:\n")
steps <- c("multi", "fit", "stats::optim", "evaluate", "chol_jitter", "chol2inv",
           "kriging", "score", "dpe")
tot <- prof$by.total
print(tot[intersect(paste0("\"", steps, "\""), rownames(tot)), c("total.time", "total.pct")])

if (!quick && requireNamespace("DiceKriging", quietly = TRUE)) {
  # km looks its penalty function up by name on the search path
  library(DiceKriging, include.only = c("SCAD", "SCAD.derivative"))
  # km's Gaussian kernel is exp(-h^2 / (2 r^2)): theta = 1 / (2 r^2); our theta range
  # [0, 100] maps to ranges from 1 / sqrt(200) upwards (capped at 1e3, theta = 5e-7).
  km_fit <- function(lam) {
    DiceKriging::km(design = data.frame(x), response = y, covtype = "gauss",
                    penalty = if (lam > 0) list(fun = "SCAD", value = lam),
                    lower = rep(1 / sqrt(200), d), upper = rep(1e3, d),
                    control = list(trace = FALSE))
  }
  set.seed(1)
  dk <- timed(suppressWarnings(lapply(lambda, function(l) try(km_fit(l), silent = TRUE))))
  fails <- sum(vapply(dk$value, inherits, logical(1), "try-error"))
  cat(sprintf("\nDiceKriging SCAD fit over the same %d values (all data, no CV): %.1f s%s\n",
              length(lambda), dk$time, if (fails) sprintf(" (%d failed)", fails) else ""))
  cat(sprintf("ratio (our CV + refit) / (DiceKriging grid fit): %.2f\n", ours / dk$time))
}
