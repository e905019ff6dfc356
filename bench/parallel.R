# Parallel cross-validation: a default pgp() fit of data(borehole12) (n = 80,
# d = 12: the borehole function with 4 inert inputs) with one worker and with two
# (a multisession plan set before the fits, so worker start-up is not timed),
# in the same run, alternating, medians over replications. Every fit uses the
# same seed, so all fits are identical (checked). The load average of the
# machine is reported beside the times, since other work competes for the cores.
#
#   Rscript bench/parallel.R            # 3 replications
#   TAVRIN_BENCH_REPS=5 Rscript bench/parallel.R

suppressPackageStartupMessages(library(Tavrin))
reps <- as.integer(Sys.getenv("TAVRIN_BENCH_REPS", "3"))
data(borehole12, package = "Tavrin")
x <- as.matrix(borehole12[, 1:12])
y <- borehole12$y

load_avg <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
fit_once <- function() {
  set.seed(1)
  t <- system.time(fit <- pgp(x, y))[["elapsed"]]
  list(fit = fit, time = t, load = load_avg())
}

future::plan(future::sequential)
ref <- fit_once()$fit   # warm-up, and the reference fit
one <- two <- list()
for (r in seq_len(reps)) {
  future::plan(future::sequential)
  one[[r]] <- fit_once()
  future::plan(future::multisession, workers = 2)
  invisible(future::value(future::future(NULL)))   # workers up before timing
  two[[r]] <- fit_once()
}
future::plan(future::sequential)
same <- all(vapply(c(one, two), function(o) {
  identical(o$fit[setdiff(names(o$fit), "call")], ref[setdiff(names(ref), "call")])
}, logical(1)))

times1 <- vapply(one, `[[`, numeric(1), "time")
times2 <- vapply(two, `[[`, numeric(1), "time")
loads <- c(vapply(one, `[[`, numeric(1), "load"), vapply(two, `[[`, numeric(1), "load"))
cat(sprintf("pgp(borehole12 inputs, y), defaults: %d-value grid, 5-fold cross-validation, %d fold x start tasks\n",
            length(ref$lambda), 5L * 2L))
cat(sprintf("%-22s %s\n", "1 worker, seconds:", paste(sprintf("%.2f", times1), collapse = " ")))
cat(sprintf("%-22s %s\n", "2 workers, seconds:", paste(sprintf("%.2f", times2), collapse = " ")))
cat(sprintf("median 1 worker %.2f s, 2 workers %.2f s, speed-up %.2fx\n",
            stats::median(times1), stats::median(times2),
            stats::median(times1) / stats::median(times2)))
cat(sprintf("1-minute load average during the fits: %s (2 cores)\n",
            paste(sprintf("%.1f", loads), collapse = " ")))
cat(sprintf("all fits identical: %s\n", same))
