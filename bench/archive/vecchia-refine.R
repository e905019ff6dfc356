# An approximate fit that predicts by exact kriging (up to 3000 runs) refines its chosen
# fit by the exact likelihood. Before and after, on the data of bench/approx-vs-dense.R
# (borehole on inputs 1-8 plus 2 inert inputs, d = 10, uniform design with seed n,
# 2000 test points): the default fit pgp(x, y), and the same fit without the refinement
# (tavrin.vecchia_exact_predict_max = 0), predicted by exact kriging with its
# approximate parameters as the default fit did before the refinement existed. Each fit
# runs in its own forked process with the default two workers; set.seed(1) before it.
#
#   Rscript bench/vecchia-refine.R N [N ...]
#
# Prints one markdown row per fit; bench/vecchia-refine-results.md holds a run.
suppressPackageStartupMessages(library(Tavrin))
sizes <- as.integer(commandArgs(TRUE))
d <- 10L

make_data <- function(n) {
  set.seed(n)
  x <- matrix(runif(n * d), n, dimnames = list(NULL, paste0("x", 1:d)))
  xt <- matrix(runif(2000 * d), 2000, dimnames = list(NULL, paste0("x", 1:d)))
  list(x = x, y = borehole_flow(x[, 1:8]), xt = xt, yt = borehole_flow(xt[, 1:8]))
}

one_fit <- function(n, refine) {
  dat <- make_data(n)
  if (!refine) options(tavrin.vecchia_exact_predict_max = 0)
  set.seed(1)
  time <- system.time(fit <- pgp(dat$x, dat$y))[["elapsed"]]
  if (!refine) fit$settings$exact_predict_max <- n
  p <- predict(fit, dat$xt, interval = "confidence")
  t <- dat$yt
  theta <- coef(fit)
  sprintf("| %d | %s | %.3g | %.3f | %s | %d | %.0f |", n,
          if (refine) "refined (default)" else "approximate theta",
          mean((p[, "fit"] - t)^2) / mean((t - mean(t))^2),
          mean(p[, "lwr"] <= t & t <= p[, "upr"]),
          paste(names(theta)[theta == 0], collapse = ", "), fit$index_opt, time)
}

units <- expand.grid(refine = c(FALSE, TRUE), n = sizes)
# Staggered: each fit starts two background sessions, and forked siblings that start
# theirs at the same moment can race for the same free port.
rows <- parallel::mclapply(seq_len(nrow(units)), function(i) {
  Sys.sleep(20 * (i - 1))
  one_fit(units$n[i], units$refine[i])
}, mc.cores = nrow(units), mc.preschedule = FALSE)
cat("| n | chosen fit | FVU | coverage | inputs zeroed | penalty position | seconds |\n",
    "|---|---|---|---|---|---|---|\n", sep = "")
cat(unlist(rows), sep = "\n")
