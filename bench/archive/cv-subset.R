# The cross-validation of a large approximate fit runs on a random subset of 2000 runs
# (option tavrin.vecchia_cv_max). How far does that move the penalty chosen, the zeros
# and the accuracy? The default fit against the same fit whose folds see every run,
# on the data of bench/scale.R (borehole on inputs 1-8 plus 2 inert inputs, d = 10,
# uniform design, 2000 test points), seeds 1-3. Each fit runs in its own forked process
# on one core; set.seed(seed) before pgp() fixes its folds and subset.
#
#   Rscript bench/cv-subset.R [N] [WORKERS]      (defaults 4000, 6)
#
# Prints one markdown row per fit; bench/cv-subset-results.md holds a run.
suppressPackageStartupMessages(library(Tavrin))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.integer(args[1]) else 4000L
workers <- if (length(args) >= 2L) as.integer(args[2]) else 6L
d <- 10L

# bench/scale.R's make_data() for n > 3000
make_data <- function(n, seed) {
  set.seed(1000L * seed + 7L)
  xt <- matrix(runif(2000L * d), 2000L, d)
  set.seed(n + 100000L * seed)
  x <- matrix(runif(n * d), n, d)
  colnames(x) <- colnames(xt) <- paste0("x", seq_len(d))
  list(x = x, y = borehole_flow(x), xt = xt, yt = borehole_flow(xt))
}

one_fit <- function(seed, cv_runs) {
  dat <- make_data(n, seed)
  options(tavrin.vecchia_cv_max = cv_runs)
  set.seed(seed)
  time <- system.time(fit <- pgp(dat$x, dat$y, ncores = 1))[["elapsed"]]
  p <- predict(fit, dat$xt, interval = "confidence")
  t <- dat$yt
  theta <- coef(fit)
  at <- fit$index_opt
  sprintf("| %d | %s | %d of 12 | %.3g | %s | %.3g | %.3f | %.0f |", seed,
          if (cv_runs >= n) "all runs" else paste(cv_runs, "runs"), at, fit$lambda[at],
          paste(names(theta)[theta == 0], collapse = ", "),
          mean((p[, "fit"] - t)^2) / mean((t - mean(t))^2),
          mean(p[, "lwr"] <= t & t <= p[, "upr"]), time)
}

units <- expand.grid(seed = 1:3, cv_runs = c(2000L, n))
rows <- parallel::mclapply(seq_len(nrow(units)), function(i) {
  one_fit(units$seed[i], units$cv_runs[i])
}, mc.cores = workers, mc.preschedule = FALSE)
cat(sprintf("n = %d\n\n", n))
cat("| seed | folds fitted on | penalty chosen (position) | lambda | inputs zeroed |",
    "FVU | coverage | seconds |\n|---|---|---|---|---|---|---|---|\n")
cat(unlist(rows), sep = "\n")
