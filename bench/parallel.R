# Parallel cross-validation: a default pgp() fit of data(borehole12) (n = 80,
# d = 12: the borehole function with 4 inert inputs) with one worker (the
# sequential plan) and with two (a cluster of two local workers started and
# warmed up before the fits, so start-up is not timed), in the same run,
# alternating, medians over replications; and pgp(ncores = 2) under the
# sequential plan, which starts and stops its two workers within the call.
# Every fit uses the same seed, so all fits are identical (checked). The load
# average of the machine is reported beside the times, since other work
# competes for the cores.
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
# The cross-validation step alone, as pgp() runs it on the standardised data,
# grid, folds and path of a fit.
cv_inputs <- function(fit) {
  sc <- fit$scaling
  ys <- (y - sc$y_center) / sc$y_scale
  args <- list(y = ys, x = fit$x, d = 12L, mu = TRUE, g = FALSE, fixed_g = 1e-6,
               profile = TRUE, scad = TRUE, initialvals = Tavrin:::default_initialvals(12),
               lambda = fit$lambda, theta_upper = 100, theta_lower = 0, ncores = 1L)
  list(ys = ys, args = args, warm = Tavrin:::warm_starts(fit$path, FALSE))
}
cv_once <- function(fit) {
  p <- cv_inputs(fit)
  t <- system.time(out <- Tavrin:::cv_loop(p$ys, fit$x, fit$foldid, p$args,
                                           warm = p$warm))[["elapsed"]]
  list(values = out$values, time = t)
}
# Where the machine is shared, the wall-clock ratio says little (the kernel
# shares the CPU between sessions, not processes, so extra workers gain nothing
# while others compute). So the cross-validation step is also measured as CPU
# time: every fold's task alone, in task order, and the whole step; the
# two-worker time is then the makespan of the tasks handed out in that order to
# whichever worker is free first, plus the step's serial rest.
cv_cpu <- function(fit) {
  cpu <- function(expr) { t <- proc.time(); force(expr); sum((proc.time() - t)[1:2]) }
  p <- cv_inputs(fit)
  whole <- cpu(Tavrin:::cv_loop(p$ys, fit$x, fit$foldid, p$args, warm = p$warm))
  tasks <- vapply(seq_len(max(fit$foldid)), function(k) {
    a <- p$args
    test <- fit$foldid[, 1] == k
    a$y <- p$ys[!test]
    a$x <- fit$x[!test, ]
    cpu(Tavrin:::evaluate_fold(p$ys, fit$x, test, multi(a, warm = p$warm),
                               data.frame(fold = k, rep = 1L), fit$lambda))
  }, numeric(1))
  free <- c(0, 0)
  for (t in tasks) free[which.min(free)] <- free[which.min(free)] + t
  rest <- max(whole - sum(tasks), 0)
  c(one = whole, two = rest + max(free))
}
fit_once <- function(ncores = 1L) {
  set.seed(1)
  t <- system.time(fit <- pgp(x, y, ncores = ncores))[["elapsed"]]
  list(fit = fit, time = t, load = load_avg())
}

# Two workers that live through the whole run (a cluster made here is not shut
# down when the plan changes), warmed up by one fit before any timing.
cl <- parallelly::makeClusterPSOCK(2L)
two_workers <- function() future::plan(future::cluster, workers = cl)
future::plan(future::sequential)
ref <- fit_once()$fit   # warm-up, and the reference fit
two_workers()
invisible(fit_once())
one <- two <- own <- list()
for (r in seq_len(reps)) {
  future::plan(future::sequential)
  one[[r]] <- fit_once()
  one[[r]]$cv <- cv_once(ref)
  two_workers()
  two[[r]] <- fit_once()
  two[[r]]$cv <- cv_once(ref)
  future::plan(future::sequential)
  own[[r]] <- fit_once(ncores = 2L)
}
parallel::stopCluster(cl)
same <- all(vapply(c(one, two, own), function(o) {
  identical(o$fit[setdiff(names(o$fit), "call")], ref[setdiff(names(ref), "call")])
}, logical(1)))

times1 <- vapply(one, `[[`, numeric(1), "time")
times2 <- vapply(two, `[[`, numeric(1), "time")
times3 <- vapply(own, `[[`, numeric(1), "time")
cv1 <- vapply(one, function(o) o$cv$time, numeric(1))
cv2 <- vapply(two, function(o) o$cv$time, numeric(1))
same_cv <- all(vapply(c(one, two), function(o) identical(o$cv$values, one[[1]]$cv$values),
                      logical(1)))
loads <- vapply(c(one, two, own), `[[`, numeric(1), "load")
cat(sprintf("pgp(borehole12 inputs, y), defaults: %d-value grid, 5-fold cross-validation (5 fold tasks)\n",
            length(ref$lambda)))
cat(sprintf("%-22s %s\n", "1 worker, seconds:", paste(sprintf("%.2f", times1), collapse = " ")))
cat(sprintf("%-22s %s\n", "2 workers, seconds:", paste(sprintf("%.2f", times2), collapse = " ")))
cat(sprintf("%-22s %s\n", "ncores = 2, seconds:", paste(sprintf("%.2f", times3), collapse = " ")))
cat(sprintf("median 1 worker %.2f s, 2 workers %.2f s, speed-up %.2fx\n",
            stats::median(times1), stats::median(times2),
            stats::median(times1) / stats::median(times2)))
cat(sprintf("median ncores = 2 (workers started in the call) %.2f s, speed-up %.2fx\n",
            stats::median(times3), stats::median(times1) / stats::median(times3)))
cat(sprintf("cross-validation step alone: 1 worker %s s, 2 workers %s s; medians %.2f and %.2f s, speed-up %.2fx (identical: %s)\n",
            paste(sprintf("%.2f", cv1), collapse = " "), paste(sprintf("%.2f", cv2), collapse = " "),
            stats::median(cv1), stats::median(cv2), stats::median(cv1) / stats::median(cv2),
            same_cv))
cpu <- vapply(seq_len(reps), function(r) cv_cpu(ref), numeric(2))
cat(sprintf("cross-validation step in CPU seconds: 1 worker %s, 2 workers (task makespan) %s; speed-up %.2fx\n",
            paste(sprintf("%.2f", cpu["one", ]), collapse = " "),
            paste(sprintf("%.2f", cpu["two", ]), collapse = " "),
            stats::median(cpu["one", ]) / stats::median(cpu["two", ])))
cat(sprintf("1-minute load average during the fits: %s (2 cores)\n",
            paste(sprintf("%.1f", loads), collapse = " ")))
cat(sprintf("all fits identical: %s\n", same))
