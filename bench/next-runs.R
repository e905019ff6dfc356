# Sequential design: test error against the number of runs, from 20 to 150, for
# next_runs() and for three peers, on six test functions with inert inputs added.
#
#   Rscript bench/next-runs.R            3 seeds, writes bench/next-runs-results.md and
#                                        bench/next-runs.png
#   Rscript bench/next-runs.R --seeds=5  more seeds
#   Rscript bench/next-runs.R --quick    smoke run (1 seed, up to 40 runs), printed only
#   Rscript bench/next-runs.R --report   the results file again from the saved per-task
#                                        results (in the directory of --parts=DIR)
#
# Every arm starts from the same 20-run maximin Latin hypercube of a seed and adds
# 10 runs per step up to 150; the test error is the RMSE on 2000 uniform test points
# divided by the test response's standard deviation, after every step.
#   lhs        lhs::augmentLHS() grows the Latin hypercube by 10; pgp() refitted at
#              every step (the best case for a space-filling design);
#   next_runs  next_runs(fit, n = 10), defaults; pgp() refitted at every step, as lhs;
#   next_runs_add  the same design loop with the cheap update: add_runs() after each
#              step, a full pgp() refit every third step (at 50, 80, 110, 140 runs);
#   hetGP      IMSPE_optim(model, h = 0) ten times per step, the model updated
#              without re-estimation (update(maxit = 0)) between them, then
#              mleHomGP() refitted (Gaussian kernel, its defaults);
#   laGP       alcGPsep() on 1000 fresh uniform candidates (reference set = the
#              candidates), the chosen point added by updateGPsep() ten times per
#              step, then the separable GP re-estimated by mleGPsep() (darg/garg
#              defaults, as in the package's documented usage).
# Fits use one core; up to three tasks (function x seed) run at once. Each task's
# results are saved as it ends, with the commit they were measured at.
args <- commandArgs(trailingOnly = TRUE)
option_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
quick <- "--quick" %in% args
report_only <- "--report" %in% args
seeds <- seq_len(if (quick) 1L else as.integer(option_value("seeds", "3")))
parts_dir <- option_value("parts", file.path(dirname(tempdir()), "next-runs-parts"))
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
suppressPackageStartupMessages({
  library(Tavrin); library(hetGP); library(laGP); library(lhs)
})
source("bench/suite-functions.R")
source("bench/results-header.R")

n_start <- 20L
n_step <- 10L
n_max <- if (quick) 40L else 150L
n_test <- 2000L

# A test problem: the unit cube of d inputs, the first mapped onto the function's box,
# the rest inert.
problem <- function(name, fun, lower, upper, inert) {
  p <- length(lower)
  list(name = name, d = p + inert, about = sprintf("%d inputs + %d inert", p, inert),
       f = function(u) {
         x <- sweep(sweep(u[, seq_len(p), drop = FALSE], 2L, upper - lower, `*`), 2L,
                    lower, `+`)
         # some formulas need two rows
         fun(rbind(x, x[1L, ], deparse.level = 0))[seq_len(nrow(x))]
       })
}
catalogue <- suite_catalogue()
entry <- function(name) catalogue[[which(vapply(catalogue, `[[`, "", "name") == name)]]
from_suite <- function(name, label, inert) {
  e <- entry(name)
  problem(label, e$fun, e$lower, e$upper, inert)
}
problems <- list(
  from_suite("borehole", "borehole", 4L),
  from_suite("friedman-noisy", "friedman", 5L),
  from_suite("otl-circuit", "otl-circuit", 4L),
  from_suite("piston", "piston", 3L),
  problem("gramacy-lee6", gramacy_lee6, rep(0, 6), rep(1, 6), 2L),
  problem("hartmann6", hartmann6, rep(0, 6), rep(1, 6), 2L)
)
if (quick) problems <- problems[1:2]
sizes <- seq(n_start, n_max, by = n_step)
# the runs at which the best peer's median error sets a target
targets <- if (quick) c(30L, 40L) else c(80L, 150L)

nrmse <- function(pred, y) sqrt(mean((pred - y)^2)) / stats::sd(y)

arm_lhs <- function(pb, X0, test) {
  X <- X0
  err <- numeric(0)
  repeat {
    fit <- pgp(X, pb$f(X), ncores = 1)
    err <- c(err, nrmse(predict(fit, test$x), test$y))
    if (nrow(X) >= n_max) break
    X <- lhs::augmentLHS(X, n_step)
  }
  list(err = err)
}

# refit_every = 1: pgp() after every step, as the lhs arm; 3: add_runs() between.
arm_next_runs <- function(pb, X0, test, refit_every = 1L) {
  X <- X0
  colnames(X) <- paste0("x", seq_len(ncol(X)))
  fit <- pgp(X, pb$f(X), ncores = 1)
  err <- nrmse(predict(fit, test$x), test$y)
  secs <- numeric(0)
  step <- 0L
  while (nrow(X) < n_max) {
    step <- step + 1L
    secs <- c(secs, system.time(new <- next_runs(fit, n = n_step))[["elapsed"]])
    xnew <- as.matrix(new)
    X <- rbind(X, xnew)
    fit <- if (step %% refit_every == 0L) pgp(X, pb$f(X), ncores = 1)
           else add_runs(fit, xnew, pb$f(xnew))
    err <- c(err, nrmse(predict(fit, test$x), test$y))
  }
  list(err = err, secs = secs)
}

arm_hetgp <- function(pb, X0, test) {
  X <- X0
  Z <- pb$f(X)
  model <- hetGP::mleHomGP(X, Z)
  err <- nrmse(predict(model, test$x)$mean, test$y)
  while (nrow(X) < n_max) {
    for (i in seq_len(n_step)) {
      xnew <- matrix(hetGP::IMSPE_optim(model, h = 0)$par, 1L)
      znew <- pb$f(xnew)
      model <- update(model, Xnew = xnew, Znew = znew, maxit = 0)
      X <- rbind(X, xnew)
      Z <- c(Z, znew)
    }
    model <- hetGP::mleHomGP(X, Z)
    err <- c(err, nrmse(predict(model, test$x)$mean, test$y))
  }
  list(err = err)
}

lagp_fit <- function(X, Z) {
  da <- laGP::darg(list(mle = TRUE, max = 100), X)
  ga <- laGP::garg(list(mle = TRUE), Z)
  gpi <- laGP::newGPsep(X, Z, d = da$start, g = ga$start, dK = TRUE)
  laGP::mleGPsep(gpi, param = "both", tmin = c(da$min, ga$min), tmax = c(da$max, ga$max))
  gpi
}

arm_lagp <- function(pb, X0, test) {
  X <- X0
  Z <- pb$f(X)
  gpi <- lagp_fit(X, Z)
  err <- nrmse(laGP::predGPsep(gpi, test$x, lite = TRUE)$mean, test$y)
  while (nrow(X) < n_max) {
    for (i in seq_len(n_step)) {
      cand <- matrix(stats::runif(1000 * ncol(X)), 1000)
      xnew <- cand[which.max(laGP::alcGPsep(gpi, cand)), , drop = FALSE]
      znew <- pb$f(xnew)
      laGP::updateGPsep(gpi, xnew, znew)
      X <- rbind(X, xnew)
      Z <- c(Z, znew)
    }
    laGP::deleteGPsep(gpi)
    gpi <- lagp_fit(X, Z)
    err <- c(err, nrmse(laGP::predGPsep(gpi, test$x, lite = TRUE)$mean, test$y))
  }
  laGP::deleteGPsep(gpi)
  list(err = err)
}

arms <- list(lhs = arm_lhs, next_runs = arm_next_runs,
             next_runs_add = function(pb, X0, test) arm_next_runs(pb, X0, test, 3L),
             hetGP = arm_hetgp, laGP = arm_lagp)

run_task <- function(task) {
  pb <- problems[[task$problem]]
  set.seed(1000 * task$problem + task$seed)
  X0 <- lhs::maximinLHS(n_start, pb$d)
  tx <- matrix(stats::runif(n_test * pb$d), n_test)
  test <- list(x = tx, y = pb$f(tx))
  lapply(names(arms), function(a) {
    set.seed(task$seed)
    t0 <- proc.time()[["elapsed"]]
    r <- tryCatch(arms[[a]](pb, X0, test), error = function(e) list(err = NA, msg = conditionMessage(e)))
    err <- rep_len(c(r$err, rep(NA, length(sizes))), length(sizes))
    data.frame(problem = pb$name, seed = task$seed, arm = a, n = sizes, err = err,
               secs = proc.time()[["elapsed"]] - t0,
               select_secs = if (is.null(r$secs)) NA else stats::median(r$secs),
               msg = if (is.null(r$msg)) "" else r$msg)
  })
}

# seed by seed, so that a run stopped early leaves whole seeds
tasks <- do.call(c, lapply(seeds, function(s) {
  lapply(seq_along(problems), function(p) list(problem = p, seed = s))
}))
commit_now <- function() {
  out <- tryCatch(system2("git", c("-C", bench_root(), "rev-parse", "--short", "HEAD"),
                          stdout = TRUE, stderr = FALSE), error = function(e) character(0))
  if (length(out)) out[1L] else "unknown"
}
if (!report_only) {
  dir.create(parts_dir, showWarnings = FALSE)
  commit <- commit_now()
  results <- parallel::mclapply(tasks, function(task) {
    out <- do.call(rbind, run_task(task))
    out$commit <- commit
    if (!quick) {
      saveRDS(out, file.path(parts_dir, sprintf("p%d-s%d.rds", task$problem, task$seed)))
    }
    out
  }, mc.cores = 3L, mc.preschedule = FALSE)
  res <- do.call(rbind, results[vapply(results, is.data.frame, logical(1))])
} else {
  res <- do.call(rbind, lapply(Sys.glob(file.path(parts_dir, "p*-s*.rds")), function(f) {
    part <- readRDS(f)
    if (is.null(part$commit)) part$commit <- option_value("commit", "unknown")
    part
  }))
  # only the seeds whose every function ended
  done <- table(unique(res[c("problem", "seed")])$seed)
  seeds <- sort(as.integer(names(done)[done == length(problems)]))
  res <- res[res$seed %in% seeds, ]
}
measured_at <- paste(unique(res$commit), collapse = ", ")

# Medians over seeds, and the runs each arm needs to reach a target error: the best
# peer's median error at 80 and at 150 runs.
med <- stats::aggregate(err ~ problem + arm + n, res, stats::median, na.action = stats::na.pass)
runs_to <- function(p, a, target) {
  m <- med[med$problem == p & med$arm == a, ]
  m <- m[order(m$n), ]
  hit <- m$n[m$err <= target * (1 + 1e-9)]
  if (length(hit)) min(hit) else NA
}
peers <- c("lhs", "hetGP", "laGP")
rows <- lapply(vapply(problems, `[[`, "", "name"), function(p) {
  at <- function(a, n) med$err[med$problem == p & med$arm == a & med$n == n]
  out <- list()
  for (n_ref in targets) {
    peer_err <- vapply(peers, function(a) at(a, n_ref), numeric(1))
    target <- min(peer_err)
    best_peer <- peers[which.min(peer_err)]
    need <- vapply(c(peers, "next_runs", "next_runs_add"), function(a) runs_to(p, a, target),
                   numeric(1))
    peer_need <- min(need[peers], na.rm = TRUE)
    out[[length(out) + 1L]] <- data.frame(
      problem = p, n_ref = n_ref, target = sprintf("best peer at %d (%s)", n_ref, best_peer),
      error = signif(target, 3), lhs = need[["lhs"]], hetGP = need[["hetGP"]],
      laGP = need[["laGP"]], next_runs = need[["next_runs"]],
      next_runs_add = need[["next_runs_add"]],
      met = !is.na(need[["next_runs"]]) && need[["next_runs"]] <= peer_need,
      met_add = !is.na(need[["next_runs_add"]]) && need[["next_runs_add"]] <= peer_need)
  }
  do.call(rbind, out)
})
reach <- do.call(rbind, rows)

png(if (quick) file.path(tempdir(), "next-runs.png") else "bench/next-runs.png",
    width = 1200, height = 780, res = 110)
op <- par(mfrow = c(2, 3), mar = c(4, 4, 2.5, 1))
cols <- c(lhs = "grey40", next_runs = "red", next_runs_add = "orange", hetGP = "steelblue",
          laGP = "darkgreen")
for (pb in problems) {
  m <- med[med$problem == pb$name, ]
  yl <- range(m$err[is.finite(m$err) & m$err > 0])
  plot(NA, xlim = range(sizes), ylim = yl, log = "y", xlab = "runs",
       ylab = "test RMSE / sd(y)", main = paste0(pb$name, " (", pb$about, ")"))
  for (a in names(cols)) {
    ma <- m[m$arm == a, ]
    lines(ma$n, ma$err, col = cols[[a]], lwd = 2, type = "o", pch = 20)
  }
  if (identical(pb, problems[[1]])) {
    legend("bottomleft", names(cols), col = cols, lwd = 2, bty = "n")
  }
}
par(op)
dev.off()

wide <- stats::reshape(med, idvar = c("problem", "n"), timevar = "arm", direction = "wide")
names(wide) <- sub("^err\\.", "", names(wide))
wide <- wide[order(match(wide$problem, vapply(problems, `[[`, "", "name")), wide$n), ]
fmt <- function(df) {
  df[] <- lapply(df, function(v) if (is.numeric(v)) format(signif(v, 3)) else v)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
secs <- stats::aggregate(secs ~ arm, res[!duplicated(res[c("problem", "seed", "arm")]), ],
                         stats::median)
sel <- stats::median(res$select_secs[grepl("next_runs", res$arm)], na.rm = TRUE)
failed <- unique(res[nzchar(res$msg), c("problem", "seed", "arm", "msg")])
lines_out <- c(
  results_header("next-runs.R", "Sequential design: test error against runs", quick),
  "",
  sprintf("Measured at commit %s (the per-task results; `--report` rebuilds this file from them), %d seeds.",
          measured_at, length(seeds)),
  "",
  "Every arm starts from the same 20-run maximin Latin hypercube per seed and adds 10 runs",
  "per step up to 150; error = RMSE on 2000 uniform test points / sd of the test",
  "response, median over seeds. Arms: `lhs` (lhs::augmentLHS + pgp() refitted every",
  "step), `next_runs` (next_runs(fit, 10), pgp() refitted every step), `next_runs_add`",
  "(next_runs(fit, 10) + add_runs(), pgp() refit every third step),",
  "`hetGP` (IMSPE_optim(h = 0) + mleHomGP, refit per step), `laGP` (alcGPsep on 1000",
  "candidates + mleGPsep, refit per step); see the script's header. Plot:",
  "bench/next-runs.png.",
  "",
  sprintf("## Runs needed to reach the best peer's median error at %d and at %d runs",
          targets[1], targets[2]),
  "",
  sprintf("`met`: next_runs needs at most as many runs as the best peer (NA: not reached by %d).",
          n_max),
  "",
  fmt(reach[names(reach) != "n_ref"]),
  "",
  sprintf(paste("Goal (at most the best peer's runs on at least 5 of 6 functions): next_runs",
                "meets it on %d of %d functions at the %d-run target, %d at the %d-run",
                "target; next_runs_add on %d and %d."),
          sum(reach$met[reach$n_ref == targets[2]]), length(problems), targets[2],
          sum(reach$met[reach$n_ref == targets[1]]), targets[1],
          sum(reach$met_add[reach$n_ref == targets[2]]),
          sum(reach$met_add[reach$n_ref == targets[1]])),
  "",
  sprintf("Median time of one next_runs(fit, n = 10) call over all steps: %.2f s.", sel),
  "Median time of a whole arm (one function, one seed), seconds:",
  "",
  fmt(secs),
  "",
  "## Median error by runs",
  "",
  fmt(wide),
  if (nrow(failed)) c("", "## Failures", "", fmt(failed))
)
if (quick) writeLines(lines_out) else writeLines(lines_out, "bench/next-runs-results.md")
