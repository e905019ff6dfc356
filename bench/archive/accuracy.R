# Prediction accuracy of the penalised fit with the penalty chosen by cross-validation.
#
# Borehole function (8 inputs scaled to [0, 1]) plus 4 inert inputs (d = 12), noise-free,
# maximin Latin hypercube training designs of n = 80 and n = 40 points, 2000 uniform test
# points, responses standardised with the training mean and sd, 10 seeded replications.
# Reported: held-out RMSE / sd(test y) for
#   * the SCAD fit at the penalty chosen by cv() under each of its 8 selections (refitted
#     on all data; the all-data fit over the whole grid gives the refit for every value);
#   * the unpenalised maximum-likelihood fit of this package (multi(penalty = FALSE));
#   * DiceKriging::km (Gaussian kernel, ML, same theta range) and its SCAD-penalised fit
#     (best grid value on the test set, which favours it);
#   * the oracle: our best grid value on the test set.
# plus how often the 4 inert inputs all get theta = 0, how often an active input is
# dropped, the optimiser's convergence codes and the time per method.
#
#   Rscript bench/accuracy.R          # full run, about 20-30 minutes
#   Rscript bench/accuracy.R n=80     # one training size, to accuracy-results-n80.md
#   Rscript bench/accuracy.R quick    # (or TAVRIN_BENCH_QUICK=1) 2 replications, n = 40,
#                                     # a 6-value grid, 500 test points, no DiceKriging SCAD
#
# Fold assignment inside cv() draws its seed from the operating system, so repeated runs
# differ slightly in the cross-validated selections; everything else is seeded.
#
# The grid. The penalty enters as n * sum p_lambda(theta_k), so lambda is on the scale of
# the per-observation log-likelihood and the same grid serves n = 40 and n = 80. SCAD
# acts on theta_k in [0, 3.7 lambda] and leaves larger values alone; the fitted theta of
# the borehole inputs (unit-cube scaling) lie between about 0.005 and 1, so lambda from
# 10^-3.5 (touches none of them) to 10^0.5 (shrinks every one, dropping all but the
# strongest inputs) spans the whole path, with lambda = 0 (plain ML) as the first value.

suppressPackageStartupMessages(library(Tavrin))
cmd <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% cmd || nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
have_dk <- requireNamespace("DiceKriging", quietly = TRUE)
# km looks its penalty function up by name on the search path
if (have_dk) library(DiceKriging, include.only = c("SCAD", "SCAD.derivative"))

d <- 12
inert <- 9:12
influential <- c(1, 4, 6, 7, 8)  # rw, Hu, Hl, L, Kw; r, Tu and Tl matter very little
lambda <- c(0, 10^seq(-3.5, 0.5, length.out = 11))
sizes <- c(80, 40)
reps <- 10
n_test <- 2000
# "n=80" (say) runs one training size only, written to accuracy-results-n80.md
only <- grep("^n=[0-9]+$", cmd, value = TRUE)
if (length(only)) sizes <- as.integer(sub("n=", "", only))
if (quick) {
  lambda <- lambda[c(1, 3, 5, 7, 9, 11)]
  sizes <- 40
  reps <- 2
  n_test <- 500
}
fixed_g <- 1e-6
# theta below this changes the correlation across the unit range by less than 1e-4, the
# scale of the nugget: with a tiny nugget the likelihood has shallow optima there that no
# sensible penalty removes, so both exact zeros and such values are counted
tiny <- 1e-4
starts <- Tavrin:::default_initialvals(d)
selections <- c("score_max", "score_1se", "mse_min", "mse_1se", "dpe_min", "dpe_1se",
                "md_min", "md_1se")

# Kriging mean only (the 2000 x 2000 predictive covariance is not needed here).
predict_mean <- function(y, x, xx, theta, mu, g) {
  C <- chol(kernel_exp(x, x, theta, g))
  alpha <- backsolve(C, backsolve(C, y - mu, transpose = TRUE))
  drop(mu + kernel_exp(xx, x, theta, 0) %*% alpha)
}
rel_rmse <- function(pred, truth) sqrt(mean((pred - truth)^2)) / sd(truth)
timed <- function(expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t)
}

km_fit <- function(x, y, lam = 0) {
  # km's Gaussian kernel is exp(-h^2 / (2 r^2)), so theta = 1 / (2 r^2); theta in
  # [0, 100] maps to r >= 1 / sqrt(200), capped at r = 1e3 (theta = 5e-7).
  fit1 <- function(nugget) {
    DiceKriging::km(design = data.frame(x), response = y, covtype = "gauss",
                    penalty = if (lam > 0) list(fun = "SCAD", value = lam),
                    nugget = nugget, lower = rep(1 / sqrt(200), d), upper = rep(1e3, d),
                    control = list(trace = FALSE))
  }
  m <- try(suppressWarnings(fit1(NULL)), silent = TRUE)
  # without a nugget the correlation matrix can be numerically singular
  if (inherits(m, "try-error")) m <- try(suppressWarnings(fit1(1e-6 * var(y))), silent = TRUE)
  m
}
km_rmse <- function(m, xx, truth) {
  if (inherits(m, "try-error")) return(NA_real_)
  p <- DiceKriging::predict(m, newdata = data.frame(xx), type = "UK", checkNames = FALSE,
                            se.compute = FALSE, light.return = TRUE)$mean
  rel_rmse(p, truth)
}

one_replication <- function(n, rep) {
  set.seed(1000 * n + rep)
  x <- lhs::maximinLHS(n, d)
  xt <- matrix(runif(n_test * d), n_test, d)
  y_raw <- borehole_flow(x)
  m0 <- mean(y_raw)
  s0 <- sd(y_raw)
  y <- (y_raw - m0) / s0
  yt <- (borehole_flow(xt) - m0) / s0

  args <- list(y = y, x = x, d = d, mu = TRUE, g = FALSE, fixed_g = fixed_g,
               profile = TRUE, scad = TRUE, initialvals = starts, lambda = lambda,
               theta_upper = 100, theta_lower = 0, ncores = 1L)
  cvr <- timed(cv(y, x, lambda, initialvals = starts, nfolds = 5L, fixed_g = fixed_g))
  full <- timed(multi(args))
  f <- full$value
  grid_rmse <- vapply(seq_along(lambda), function(i) {
    rel_rmse(predict_mean(y, x, xt, f$theta[i, ], f$mu[i], f$g[i]), yt)
  }, numeric(1))
  pos <- unlist(cvr$value[selections])
  ml <- timed(multi(args, penalty = FALSE))
  ml_rmse <- rel_rmse(predict_mean(y, x, xt, ml$value$theta[1, ], ml$value$mu,
                                   ml$value$g), yt)

  res <- data.frame(n = n, rep = rep, method = c(selections, "unpenalised", "oracle"),
                    rmse = c(grid_rmse[pos], ml_rmse, min(grid_rmse)),
                    lambda = c(lambda[pos], NA, lambda[which.min(grid_rmse)]),
                    inert_all_zero = c(apply(f$theta[pos, inert, drop = FALSE] == 0, 1, all),
                                       all(ml$value$theta[1, inert] == 0),
                                       all(f$theta[which.min(grid_rmse), inert] == 0)),
                    inert_all_tiny = c(apply(f$theta[pos, inert, drop = FALSE] < tiny, 1, all),
                                       all(ml$value$theta[1, inert] < tiny),
                                       all(f$theta[which.min(grid_rmse), inert] < tiny)),
                    active_dropped = c(apply(f$theta[pos, 1:8, drop = FALSE] == 0, 1, any),
                                       any(ml$value$theta[1, 1:8] == 0),
                                       any(f$theta[which.min(grid_rmse), 1:8] == 0)),
                    influential_dropped = c(
                      apply(f$theta[pos, influential, drop = FALSE] == 0, 1, any),
                      any(ml$value$theta[1, influential] == 0),
                      any(f$theta[which.min(grid_rmse), influential] == 0)),
                    time = c(rep(cvr$time + full$time, length(selections)), ml$time, NA))
  codes <- c(f$convergence, ml$value$convergence)

  if (have_dk) {
    km <- timed(km_fit(x, y))
    res <- rbind(res, data.frame(n = n, rep = rep, method = "DiceKriging ML",
                                 rmse = km_rmse(km$value, xt, yt), lambda = NA,
                                 inert_all_zero = NA, inert_all_tiny = NA,
                                 active_dropped = NA, influential_dropped = NA,
                                 time = km$time))
    if (!quick) {
      dks <- timed(lapply(lambda[-1], function(l) km_fit(x, y, l)))
      dk_rmse <- vapply(dks$value, km_rmse, numeric(1), xx = xt, truth = yt)
      res <- rbind(res, data.frame(n = n, rep = rep, method = "DiceKriging SCAD (oracle)",
                                   rmse = min(dk_rmse, na.rm = TRUE),
                                   lambda = lambda[-1][which.min(dk_rmse)],
                                   inert_all_zero = NA, inert_all_tiny = NA,
                                   active_dropped = NA, influential_dropped = NA,
                                   time = dks$time))
    }
  }
  cat(sprintf("n = %d, replication %d: cv %.1f s, all-data grid fit %.1f s; %s\n", n, rep,
              cvr$time, full$time,
              paste(sprintf("%s %.4f", res$method, res$rmse)[c(3, 9, 10)], collapse = ", ")))
  list(res = res, codes = codes, path = f$theta)
}

runs <- list()
for (n in sizes) for (r in seq_len(reps)) runs[[length(runs) + 1L]] <- one_replication(n, r)
res <- do.call(rbind, lapply(runs, `[[`, "res"))
codes <- unlist(lapply(runs, `[[`, "codes"))

q <- function(v, p) unname(stats::quantile(v, p, na.rm = TRUE))
summary_table <- do.call(rbind, lapply(split(res, list(res$method, res$n), drop = TRUE),
  function(s) data.frame(n = s$n[1], method = s$method[1], median = q(s$rmse, 0.5),
                         q25 = q(s$rmse, 0.25), q75 = q(s$rmse, 0.75),
                         inert_all_zero = sum(s$inert_all_zero),
                         inert_all_tiny = sum(s$inert_all_tiny), active_dropped =
                           sum(s$active_dropped), influential_dropped =
                           sum(s$influential_dropped), reps = nrow(s),
                         time_s = mean(s$time))))
order_m <- c(selections, "unpenalised", "DiceKriging ML", "DiceKriging SCAD (oracle)", "oracle")
summary_table <- summary_table[order(-summary_table$n, match(summary_table$method, order_m)), ]
rownames(summary_table) <- NULL

cat("\nHeld-out RMSE / sd(test y): median [quartiles]; counts over replications\n")
print(format(summary_table, digits = 3), row.names = FALSE)
cat("\nConvergence codes of the all-data fits (one per grid value, plus the ML fit):\n")
print(table(codes))
cat("\nTheta path of the last replication (rows: lambda):\n")
path <- runs[[length(runs)]]$path
dimnames(path) <- list(format(signif(lambda, 2)), paste0("x", seq_len(d)))
print(round(path, 4))

out <- paste0("accuracy-results", if (length(only)) paste0("-n", sizes), ".md")
if (dir.exists("bench")) out <- file.path("bench", out)
fmt <- function(v) formatC(v, format = "f", digits = 4)
lines <- c(
  "# Accuracy on the borehole function with 4 inert inputs (d = 12)",
  "",
  sprintf("Generated by `bench/accuracy.R`%s on %s. Noise-free, %d test points, %d seeded",
          if (quick) " (quick mode)" else "", format(Sys.Date()), n_test, reps),
  sprintf("replications per size, 5-fold CV over lambda = 0, %s; fixed nugget %g.",
          paste(format(signif(lambda[-1], 2)), collapse = ", "), fixed_g),
  "Time: seconds per replication (CV + all-data grid fit for the selections).",
  "",
  "| n | method | median RMSE/sd | quartiles | 4 inert all 0 | 4 inert all < 1e-4 | active dropped | influential dropped | time (s) |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %s | %s | %s - %s | %s | %s | %s | %s | %s |", summary_table$n,
          summary_table$method, fmt(summary_table$median), fmt(summary_table$q25),
          fmt(summary_table$q75),
          ifelse(is.na(summary_table$inert_all_zero), "-",
                 paste0(summary_table$inert_all_zero, "/", summary_table$reps)),
          ifelse(is.na(summary_table$inert_all_tiny), "-",
                 paste0(summary_table$inert_all_tiny, "/", summary_table$reps)),
          ifelse(is.na(summary_table$active_dropped), "-",
                 paste0(summary_table$active_dropped, "/", summary_table$reps)),
          ifelse(is.na(summary_table$influential_dropped), "-",
                 paste0(summary_table$influential_dropped, "/", summary_table$reps)),
          ifelse(is.na(summary_table$time_s), "-", sprintf("%.1f", summary_table$time_s))),
  "",
  sprintf("Convergence codes of the all-data fits: %s.",
          paste(sprintf("%s: %d", names(table(codes)), as.vector(table(codes))),
                collapse = ", ")),
  "\"active dropped\": one of the 8 borehole inputs got theta = 0; \"influential\": one of",
  "rw, Hu, Hl, L, Kw (r, Tu and Tl have almost no effect on the borehole flow)."
)
writeLines(lines, out)
cat("\nWritten to", out, "\n")
