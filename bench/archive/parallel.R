# Parallel fitting: default pgp() fits of the borehole function with 2 inert
# inputs (d = 10, one seeded maximin Latin hypercube design per size, as in
# bench/scale.R) with one worker (the sequential plan) and with two (a cluster
# of two local workers started and warmed up before the fits, so start-up is
# not timed), alternating, medians over replications; and pgp(ncores = 2)
# under the sequential plan, which starts and stops its two workers within the
# call. Every fit of a size uses the same seed, so all its fits must be
# identical (checked). The time of each step of the fit is split out (the
# unpenalised fits that choose the family and the nugget; the path and the
# cross-validation, which run side by side), and the machine's load average is
# reported beside the times, since other work competes for the cores.
#
#   Rscript bench/parallel.R              # n = 80 and 320, 3 replications
#   TAVRIN_BENCH_REPS=5 Rscript bench/parallel.R 320 640

suppressPackageStartupMessages(library(Tavrin))
reps <- as.integer(Sys.getenv("TAVRIN_BENCH_REPS", "3"))
cmd <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(cmd)) as.integer(cmd) else c(80L, 320L)
d <- 10
ns <- asNamespace("Tavrin")

load_avg <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}

# Elapsed time of pgp()'s steps, recorded by tracing them.
steps <- c(nugget = "choose_pgp_model", path_and_cv = "path_and_cv_loop")
clock <- new.env()
for (s in names(steps)) {
  suppressMessages(trace(steps[[s]], where = ns, print = FALSE,
    tracer = bquote(assign(.(paste0(s, "_start")), proc.time()[["elapsed"]], envir = .(clock))),
    exit = bquote(assign(.(s), proc.time()[["elapsed"]] - get(.(paste0(s, "_start")),
                                                              envir = .(clock)),
                         envir = .(clock)))))
}

fit_once <- function(x, y, ncores = 1L) {
  set.seed(1)
  t <- system.time(fit <- pgp(x, y, ncores = ncores))[["elapsed"]]
  list(fit = fit[setdiff(names(fit), "call")], time = t, load = load_avg(),
       steps = vapply(names(steps), get, numeric(1), envir = clock))
}

# Two workers that live through the whole run (a cluster made here is not shut
# down when the plan changes).
cl <- parallelly::makeClusterPSOCK(2L)
two_workers <- function() future::plan(future::cluster, workers = cl)

cat(sprintf("BLAS: %s; R %s; %d replications; 2 cores\n\n", basename(extSoftVersion()[["BLAS"]]),
            getRversion(), reps))
cat("| n | setting | time (s), per replication | median (s) | speed-up | family and nugget (s) | path and cross-validation (s) | load |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (n in sizes) {
  set.seed(n)
  x <- lhs::maximinLHS(n, d)
  y <- borehole_flow(x)
  colnames(x) <- paste0("x", seq_len(d))
  future::plan(future::sequential)
  ref <- fit_once(x, y)$fit   # warm-up, and the reference fit
  two_workers()
  invisible(fit_once(x, y))
  runs <- list(one = list(), two = list(), own = list())
  for (r in seq_len(reps)) {
    future::plan(future::sequential)
    runs$one[[r]] <- fit_once(x, y)
    two_workers()
    runs$two[[r]] <- fit_once(x, y)
    future::plan(future::sequential)
    runs$own[[r]] <- fit_once(x, y, ncores = 2L)
  }
  same <- all(vapply(unlist(runs, recursive = FALSE),
                     function(o) identical(o$fit, ref), logical(1)))
  base <- stats::median(vapply(runs$one, `[[`, numeric(1), "time"))
  labels <- c(one = "1 worker", two = "2 workers", own = "ncores = 2 (workers started in the call)")
  for (k in names(runs)) {
    t <- vapply(runs[[k]], `[[`, numeric(1), "time")
    st <- apply(vapply(runs[[k]], `[[`, numeric(2), "steps"), 1, stats::median)
    loads <- vapply(runs[[k]], `[[`, numeric(1), "load")
    cat(sprintf("| %d | %s | %s | %.2f | %.2fx | %.2f | %.2f | %s |\n", n, labels[[k]],
                paste(sprintf("%.2f", t), collapse = " "), stats::median(t),
                base / stats::median(t), st[["nugget"]], st[["path_and_cv"]],
                paste(sprintf("%.1f", loads), collapse = " ")))
  }
  cat(sprintf("| %d | all fits identical: %s | | | | | | |\n", n, same))
}
parallel::stopCluster(cl)
