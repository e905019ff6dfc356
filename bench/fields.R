# Emulating output fields: pgp(x, Y) against RobustGaSP::ppgasp() (its defaults) on
# two field-output simulators with inert inputs added, at k = 100 and 1000 outputs:
# accuracy over the field, coverage of 95% intervals, fit time, inert inputs zeroed;
# and the fit time of pgp() on one output of the same design.
#   Rscript bench/fields.R [--quick]
# Writes bench/fields-results.md and bench/fields.png.
suppressPackageStartupMessages({
  library(Tavrin)
  library(RobustGaSP)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE))), "results-header.R"))
quick <- "--quick" %in% commandArgs(TRUE)
seeds <- if (quick) 1:3 else 1:7
n_train <- 60
n_test <- 200

# Pollutant spill in a long channel: two releases of mass M at 0 and L (the
# second at time tau), diffusion rate D; the concentration at locations s and
# times t. Inputs: M in [7, 13], D in [0.02, 0.12], L in [0.01, 3],
# tau in [30.01, 30.295]. k outputs: 5 locations x k / 5 times.
spill <- function(u, k) {
  M <- 7 + 6 * u[, 1]
  D <- 0.02 + 0.1 * u[, 2]
  L <- 0.01 + 2.99 * u[, 3]
  tau <- 30.01 + 0.285 * u[, 4]
  grid <- expand.grid(t = seq(60 / (k / 5), 60, length.out = k / 5),
                      s = seq(0.5, 2.5, length.out = 5))
  out <- vapply(seq_len(nrow(grid)), function(j) {
    s <- grid$s[j]
    t <- grid$t[j]
    first <- M / sqrt(4 * pi * D * t) * exp(-s^2 / (4 * D * t))
    late <- t > tau
    second <- numeric(length(M))
    second[late] <- M[late] / sqrt(4 * pi * D[late] * (t - tau[late])) *
      exp(-(s - L[late])^2 / (4 * D[late] * (t - tau[late])))
    sqrt(4 * pi) * (first + second)
  }, numeric(nrow(u)))
  matrix(out, nrow(u))
}

# Diffusion of a point release in a rod [0, 1] with absorbing ends: mass A
# released at a, diffusivity kappa, observed at x0 over k times in [0.1, 2];
# forty terms of the series solution (converged there to double precision).
diffusion <- function(u, k) {
  A <- 1 + u[, 1]
  kappa <- 0.01 + 0.04 * u[, 2]
  a <- 0.1 + 0.8 * u[, 3]
  x0 <- 0.2 + 0.6 * u[, 4]
  t <- seq(0.1, 2, length.out = k)
  out <- matrix(0, nrow(u), k)
  for (m in 1:40) {
    amp <- 2 * A * sin(m * pi * a) * sin(m * pi * x0)
    out <- out + amp * exp(-outer(kappa, t) * m^2 * pi^2)
  }
  out
}

simulators <- list(spill = spill, diffusion = diffusion)
d_active <- 4
d_inert <- 2

design <- function(n, seed) {
  set.seed(seed)
  x <- lhs::maximinLHS(n, d_active + d_inert)
  colnames(x) <- paste0("x", seq_len(ncol(x)))
  x
}

nrmse <- function(pred, truth) sqrt(mean((pred - truth)^2)) / stats::sd(as.vector(truth))
cover <- function(lwr, upr, truth) mean(truth >= lwr & truth <= upr)

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

one_case <- function(sim, k, seed) {
  x <- design(n_train, seed)
  xt <- design(n_test, 1000 + seed)
  f <- simulators[[sim]]
  y <- f(x[, 1:d_active], k)
  yt <- f(xt[, 1:d_active], k)
  inert <- d_active + seq_len(d_inert)
  rows <- list()
  add <- function(method, pred, lwr, upr, time, fit = NULL) {
    per_output <- colMeans(yt >= lwr & yt <= upr)
    rows[[length(rows) + 1L]] <<- data.frame(
      simulator = sim, k = k, seed = seed, method = method, nrmse = nrmse(pred, yt),
      coverage = cover(lwr, upr, yt), cover_lo = stats::quantile(per_output, 0.1),
      cover_hi = stats::quantile(per_output, 0.9), time = time,
      inert_zeroed = if (is.null(fit)) NA else sum(fit$theta[inert] == 0),
      inert_active = if (is.null(fit)) NA else
        sum(Tavrin:::input_status(fit)[inert] == "active"))
  }
  pgp_variant <- function(method, opts = list()) {
    op <- options(opts)
    on.exit(options(op))
    set.seed(seed)
    fit <- timed(pgp(x, y, ncores = 1))
    p <- predict(fit$value, xt, interval = "confidence")
    add(method, p$fit, p$lwr, p$upr, fit$time, fit$value)
    fit$value
  }
  fit <- list(value = pgp_variant("pgp"))
  calibration <- calibration_choice(fit$value, y, xt, yt)
  calibration$simulator <- sim
  calibration$k <- k
  calibration$seed <- seed
  pgp_variant("pgp, variance per output", list(tavrin.field_shared_min = Inf))
  if (k == 1000) pgp_variant("pgp, exact factor", list(tavrin.field_basis_tol = 0))
  pp <- timed(ppgasp(design = x, response = y))
  q <- predict(pp$value, xt)
  add("ppgasp", q$mean, q$lower95, q$upper95, pp$time)
  # one output of the same design: the one of largest variance
  j <- which.max(apply(y, 2L, stats::var))
  set.seed(seed)
  single <- timed(pgp(x, y[, j], ncores = 1))
  rows[[length(rows) + 1L]] <- data.frame(
    simulator = sim, k = k, seed = seed, method = "pgp, one output", nrmse = NA,
    coverage = NA, cover_lo = NA, cover_hi = NA, time = single$time,
    inert_zeroed = sum(single$value$theta[inert] == 0),
    inert_active = sum(Tavrin:::input_status(single$value)[inert] == "active"))
  list(rows = do.call(rbind, rows), calibration = calibration,
       example = if (seed == seeds[1L]) list(sim = sim, xt = xt, yt = yt, pgp = fit$value,
                                              ppgasp = pp$value))
}

# One calibration factor for the whole field against one per output (what
# pgp() makes): both from the same held-out residuals (the fit's first fold
# draw, its chosen parameters held, so without refits), judged by the coverage
# of the test field's 95% intervals.
calibration_choice <- function(fit, y, xt, yt) {
  at <- Tavrin:::pgp_at(fit)
  ys <- Tavrin:::standardise_response(y, fit$scaling)
  folds <- fit$foldid[, 1L]
  r <- matrix(NA_real_, nrow(y), ncol(y))
  for (f in unique(folds)) {
    test <- folds == f
    factor <- Tavrin:::field_krige_factor(ys[!test, , drop = FALSE],
                                          fit$x[!test, , drop = FALSE], unname(at$theta),
                                          at$g, fit$settings$kernel, fit$settings$mu)
    p <- Tavrin:::field_krige_at(factor, fit$x[test, , drop = FALSE])
    r[test, ] <- (ys[test, , drop = FALSE] - p$mean) / sqrt(outer(diag(p$R), at$s2))
  }
  p <- predict(fit, xt, se.fit = TRUE)
  # the standard errors without the fit's own factors
  plug_in <- sweep(p$se.fit, 2L, Tavrin:::output_calibration(fit, at$index), `/`)
  q <- Tavrin:::predictive_quantile(fit, 0.95)
  covered <- function(c) abs(yt - p$fit) <= q * sweep(plug_in, 2L, c, `*`)
  per_output <- lapply(list(sqrt(mean(r^2)), sqrt(colMeans(r^2))),
                       function(c) colMeans(covered(c)))
  data.frame(factor = c("one for the field", "one per output"),
             coverage = c(mean(covered(sqrt(mean(r^2)))), mean(covered(sqrt(colMeans(r^2))))),
             cover_lo = vapply(per_output, stats::quantile, 0, 0.1),
             cover_hi = vapply(per_output, stats::quantile, 0, 0.9),
             in_band = vapply(per_output, function(v) mean(v >= 0.9 & v <= 0.99), 0))
}

cases <- expand.grid(sim = names(simulators), k = c(100, 1000), seed = seeds,
                     stringsAsFactors = FALSE)
results <- lapply(seq_len(nrow(cases)), function(i) {
  cs <- cases[i, ]
  out <- one_case(cs$sim, cs$k, cs$seed)
  message(cs$sim, " k = ", cs$k, " seed ", cs$seed, " done")
  out
})
table <- do.call(rbind, lapply(results, `[[`, "rows"))

measures <- c("nrmse", "coverage", "cover_lo", "cover_hi", "time", "inert_zeroed",
              "inert_active")
coded <- table
coded[measures][is.na(coded[measures])] <- -1
summ <- stats::aggregate(coded[measures], coded[c("simulator", "k", "method")], stats::median)
summ[measures][summ[measures] == -1] <- NA
single_time <- with(summ[summ$method == "pgp, one output", ], stats::setNames(time,
                                                                          paste(simulator, k)))
summ$time_vs_one_output <- summ$time / single_time[paste(summ$simulator, summ$k)]
summ <- summ[order(summ$simulator, summ$k, summ$method), ]

cal <- do.call(rbind, lapply(results, `[[`, "calibration"))
cal_summ <- stats::aggregate(cal[c("coverage", "cover_lo", "cover_hi", "in_band")],
                             cal[c("simulator", "k", "factor")], stats::median)
cal_summ <- cal_summ[order(cal_summ$simulator, cal_summ$k, cal_summ$factor), ]

# k = 10^4: the spill field on 5 locations x 2000 times, one seed, time and memory
big <- local({
  x <- design(n_train, 1)
  y <- spill(x[, 1:d_active], 10000)
  gc(reset = TRUE)
  set.seed(1)
  fit <- timed(pgp(x, y, ncores = 1))
  mem <- sum(gc()[, 6L])
  xt <- design(n_test, 1001)
  p <- predict(fit$value, xt)
  list(time = fit$time, mem = mem, nrmse = nrmse(p, spill(xt[, 1:d_active], 10000)),
       zeroed = sum(fit$value$theta[d_active + seq_len(d_inert)] == 0),
       shared = fit$value$settings$field$shared)
})

fmt <- function(v, digits = 3) ifelse(is.na(v), "-", formatC(signif(v, digits), format = "g",
                                                            digits = digits))
md_table <- c(paste("| simulator | k | method | NRMSE | coverage (95%) | per-output coverage,",
                    "10% to 90% | fit time (s) | time / one output | inert zeroed (of 2) |",
                    "inert reported active |"),
              "|---|---|---|---|---|---|---|---|---|---|",
              sprintf("| %s | %d | %s | %s | %s | %s to %s | %s | %s | %s | %s |",
                      summ$simulator, summ$k, summ$method, fmt(summ$nrmse),
                      fmt(summ$coverage), fmt(summ$cover_lo), fmt(summ$cover_hi),
                      fmt(summ$time), fmt(summ$time_vs_one_output), fmt(summ$inert_zeroed),
                      fmt(summ$inert_active)))
lines <- c(
  results_header("fields.R", "Output fields: pgp(x, Y) against RobustGaSP::ppgasp()", quick),
  "",
  sprintf(paste0("Designs: %d runs (maximin LHS) of 4 active and 2 inert inputs, %d test runs; ",
                 "medians over %d seeds. NRMSE: root mean squared error over all test runs and ",
                 "outputs over the standard deviation of the test field. Coverage: of the 95%% ",
                 "intervals (pgp: `interval = \"confidence\"`; ppgasp: `lower95`, `upper95`). ",
                 "Fit times single-threaded except for ppgasp's own; \"time / one output\": ",
                 "over the time of `pgp()` on the output of largest variance of the same design. ",
                 "ppgasp() with its defaults; pgp() with its defaults and `ncores = 1`: ",
                 "one process variance shared by the outputs relative to each output's ",
                 "spread, from a basis of the outputs that leaves out at most 1e-8 of ",
                 "their sum of squares. Variants: a variance per output estimated by ",
                 "maximum likelihood (`field_shared_min = Inf`), and the exact factor ",
                 "(`field_basis_tol = 0`), both fields of `pgp_control()`."),
          n_train, n_test, length(seeds)),
  "",
  "Simulators: `spill`, concentrations of a two-release pollutant spill at 5 locations x k/5 times (inputs mass, diffusion rate, location and time of the second release); `diffusion`, a point release in a rod with absorbing ends observed at k times in [0.1, 2] (mass, diffusivity, release and observation points). \"Inert reported active\": inert inputs that `print()` lists as active (theta > 0, neither negligible in the Sobol indices nor unsupported by the likelihood).",
  "",
  md_table,
  "",
  paste("Calibration of the default fit: one factor for the field against one per output",
        "(what pgp() does, each floored at 1), both measured without the floor on the",
        "same held-out residuals (the fit's first fold draw with its chosen parameters,",
        "without refits); coverage of the test field's 95% intervals, and the share of",
        "outputs covered between 90% and 99%."),
  "",
  "| simulator | k | factor | coverage | per-output coverage, 10% to 90% | outputs in [0.90, 0.99] |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %s | %s to %s | %s |", cal_summ$simulator, cal_summ$k,
          cal_summ$factor, fmt(cal_summ$coverage), fmt(cal_summ$cover_lo),
          fmt(cal_summ$cover_hi), fmt(cal_summ$in_band)),
  "",
  sprintf(paste0("k = 10^4 (spill, 5 locations x 2000 times, seed 1): fit %.1f s, peak R memory ",
                 "%.0f MB, NRMSE %s, inert inputs zeroed %d of 2, variance shared: %s."),
          big$time, big$mem, fmt(big$nrmse), big$zeroed, big$shared)
)
writeLines(lines, file.path(bench_root(), "bench", "fields-results.md"))
write.csv(table, file.path(tempdir(), "fields-table.csv"), row.names = FALSE)

# One test run's field: the truth, pgp's prediction and band, ppgasp's.
ex <- Filter(Negate(is.null), lapply(results, `[[`, "example"))
grDevices::png(file.path(bench_root(), "bench", "fields.png"), width = 1100, height = 800,
               res = 110)
graphics::par(mfrow = c(2, 2), mar = c(4, 4, 2.5, 1))
for (e in ex) {
  r <- 1
  p <- predict(e$pgp, e$xt[r, , drop = FALSE], interval = "confidence")
  q <- predict(e$ppgasp, e$xt[r, , drop = FALSE])
  k <- ncol(e$yt)
  idx <- seq_len(k)
  graphics::plot(idx, e$yt[r, ], type = "n", ylim = range(e$yt[r, ], p$lwr, p$upr),
                 xlab = "output index", ylab = "output",
                 main = sprintf("%s, k = %d: test run %d", e$sim, k, r))
  graphics::polygon(c(idx, rev(idx)), c(p$lwr, rev(p$upr)), col = "grey85", border = NA)
  graphics::lines(idx, e$yt[r, ], lwd = 2)
  graphics::lines(idx, p$fit, col = "blue", lty = 2)
  graphics::lines(idx, q$mean, col = "red", lty = 3)
  graphics::legend("topright", c("truth", "pgp (95% band grey)", "ppgasp"),
                   col = c("black", "blue", "red"), lty = 1:3, bty = "n", cex = 0.8)
}
grDevices::dev.off()
