# Time, memory, accuracy and interval coverage from 100 to 100,000 runs, Tavrin
# against peers in the same run.
#
# Data: d = 10 inputs on [0, 1]^10, the borehole function of inputs 1-8 plus 2 inert
# inputs (9, 10). Designs: a maximin Latin hypercube (lhs::maximinLHS) for n <= 300, a
# random Latin hypercube (lhs::randomLHS) for 300 < n <= 3000, uniform random points
# above 3000. 2000 uniform test points. Replications: seeds 1-3 for n <= 1000, seed 1
# above; the data of (n, seed) are the same for every method.
#
# Methods, each with its own defaults:
#   * "Tavrin pgp"          pgp(x, y): the default fit (penalty chosen by
#                           cross-validation); `approx` is passed (TAVRIN_SCALE_APPROX,
#                           default "auto") only if pgp.default() has that argument.
#   * "Tavrin pgp ncores=2" the same with ncores = 2.
#   * "RobustGaSP rgasp"    rgasp(design, response), dense, and its predict().
#   * "GpGp matern25_scaledim" fit_model(y, locs, X = intercept, "matern25_scaledim")
#                           (Vecchia likelihood, m_seq = c(10, 30)), predictions(m = 60).
#   * "laGP aGPsep"         aGPsep(x, y, xt): local approximate GP, separable
#                           lengthscales by MLE with its darg() prior, its default nugget
#                           (1e-4) and ALC local designs of 50 points; one thread.
# laGP's local GPs have zero mean: it fits the standardised response (mean 0, sd 1) and
# its predictions are mapped back. The others fit the raw response.
#
# Each fit runs in its own child process (`Rscript bench/scale.R --child ...`), so the
# process peak resident memory (VmHWM in /proc/self/status) is that fit's own. Per fit:
#   time_s     elapsed seconds of fit + prediction of the 2000 test points with intervals
#              (pred_s: the prediction part where it is separate);
#   rheap_mb   R heap high-water mark during fit + prediction: gc(reset = TRUE) before,
#              the "max used" column of gc() after (misses memory allocated in C/C++);
#   rss_mb     the child's VmHWM after the fit (all memory, R start-up and data
#              included); rss0_mb the same just before the fit;
#   fvu        mean squared test error / var(test y);
#   coverage   share of test y inside the nominal 95% intervals: Tavrin predict(...,
#              interval = "confidence") (the noise-free surface, as the simulator is
#              deterministic); RobustGaSP lower95/upper95 of its predict(); GpGp mean
#              -/+ 1.96 sd of 100 conditional simulations (cond_sim, m = 60); laGP mean
#              -/+ t(50 df) quantile * sqrt(var);
#   zeroed     inert inputs (9, 10) with theta exactly 0 (Tavrin only, else NA);
#   approx     the approximation Tavrin used (fit$settings$approx, else "none").
# A method is not run at a size if its median time at the largest smaller size run,
# extrapolated (see exponent_of()), exceeds the cap TAVRIN_SCALE_CAP seconds (default
# 600); a child is killed after 3 x cap seconds (row marked "timeout"). A (size,
# method, seed) already run is skipped unless TAVRIN_SCALE_RERUN=1.
#
# Rows are appended to bench/scale-results.csv one per fit (so several sizes can run in
# background jobs at once); the latest row of each (n, method, seed) counts, and
# bench/scale-results.md and bench/scale-time.png are rewritten from the file.
#
#   Rscript bench/scale.R 100 300           # sizes to run (default: all six)
#   Rscript bench/scale.R report            # rewrite the markdown table and plot only
#   TAVRIN_SCALE_METHODS="GpGp,laGP" Rscript bench/scale.R 3000   # methods named so, or
#                                           # whose name contains one of these, in order
#   TAVRIN_SCALE_SEEDS=1 ...                # only these seeds
#   TAVRIN_SCALE_CSV=other.csv ...          # another results file (in bench/)
#   TAVRIN_SCALE_RPROF=/tmp/prof ...        # Rprof each fit to /tmp/prof-<method>-<n>.out

cmd <- commandArgs(trailingOnly = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
d <- 10L
n_test <- 2000L

# The data of (n, seed): the same in every child.
make_data <- function(n, seed) {
  set.seed(1000L * seed + 7L)
  xt <- matrix(runif(n_test * d), n_test, d)
  set.seed(n + 100000L * seed)
  x <- if (n <= 300) lhs::maximinLHS(n, d) else if (n <= 3000) lhs::randomLHS(n, d) else
    matrix(runif(n * d), n, d)
  colnames(x) <- colnames(xt) <- paste0("x", seq_len(d))
  list(x = x, y = Tavrin::borehole_flow(x), xt = xt, yt = Tavrin::borehole_flow(xt),
       design = if (n <= 300) "maximin LHS" else if (n <= 3000) "random LHS" else "uniform")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

vmhwm_mb <- function() {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  v <- grep("^VmHWM:", s, value = TRUE)
  if (length(v)) as.numeric(gsub("[^0-9]", "", v)) / 1024 else NA_real_
}

tavrin_fit <- function(ncores) {
  function(x, y, xt) {
    args <- list(x = x, y = y)
    if ("approx" %in% names(formals(Tavrin:::pgp.default))) {
      args$approx <- Sys.getenv("TAVRIN_SCALE_APPROX", "auto")
    }
    if (ncores > 1L) args$ncores <- ncores
    f <- do.call(Tavrin::pgp, args)
    t0 <- proc.time()[["elapsed"]]
    p <- predict(f, xt, interval = "confidence", level = 0.95)
    th <- coef(f)
    list(mean = p[, "fit"], lwr = p[, "lwr"], upr = p[, "upr"],
         pred_s = proc.time()[["elapsed"]] - t0,
         zeroed = sum(th[9:10] == 0),
         approx = if (!is.null(f$settings$approx)) as.character(f$settings$approx)[1] else "none",
         note = sprintf("theta 9-10: %s", paste(signif(th[9:10], 2), collapse = ", ")))
  }
}

methods <- list(
  "Tavrin pgp" = tavrin_fit(1L),
  "Tavrin pgp ncores=2" = tavrin_fit(2L),
  "RobustGaSP rgasp" = function(x, y, xt) {
    # rgasp() prints its optimisation trace
    utils::capture.output(m <- RobustGaSP::rgasp(design = x, response = y))
    t0 <- proc.time()[["elapsed"]]
    p <- RobustGaSP::predict(m, xt)
    list(mean = p$mean, lwr = p$lower95, upr = p$upper95,
         pred_s = proc.time()[["elapsed"]] - t0, zeroed = NA, approx = NA,
         note = sprintf("range 9-10: %s", paste(signif(1 / m@beta_hat[9:10], 2),
                                                  collapse = ", ")))
  },
  "GpGp matern25_scaledim" = function(x, y, xt) {
    m <- GpGp::fit_model(y, x, X = matrix(1, length(y)), covfun_name = "matern25_scaledim",
                         silent = TRUE)
    t0 <- proc.time()[["elapsed"]]
    X0 <- matrix(1, nrow(xt))
    mu <- GpGp::predictions(m, locs_pred = xt, X_pred = X0)
    sims <- GpGp::cond_sim(m, locs_pred = xt, X_pred = X0, nsims = 100)
    s <- apply(sims, 1, sd)
    r <- m$covparms[2:(d + 1)]  # variance, ranges 1-10, nugget
    list(mean = mu, lwr = mu - 1.96 * s, upr = mu + 1.96 * s,
         pred_s = proc.time()[["elapsed"]] - t0, zeroed = NA, approx = NA,
         note = sprintf("range 9-10: %s; converged %s",
                        paste(signif(r[9:10], 2), collapse = ", "), m$conv))
  },
  "laGP aGPsep" = function(x, y, xt) {
    m0 <- mean(y)
    s0 <- sd(y)
    a <- laGP::aGPsep(x, (y - m0) / s0, xt, verb = 0)
    q <- qt(0.975, df = 50)  # the local designs' size (end = 50)
    mu <- m0 + s0 * a$mean
    half <- q * s0 * sqrt(a$var)
    list(mean = mu, lwr = mu - half, upr = mu + half, pred_s = NA, zeroed = NA,
         approx = NA, note = "")
  }
)
dense <- c("Tavrin pgp", "Tavrin pgp ncores=2", "RobustGaSP rgasp")

# ---- child: one fit, one result row written to the file named last -------------
if (length(cmd) && cmd[1] == "--child") {
  m <- cmd[2]
  n <- as.integer(cmd[3])
  seed <- as.integer(cmd[4])
  out <- cmd[5]
  suppressPackageStartupMessages({
    library(Tavrin)
    if (grepl("RobustGaSP", m)) library(RobustGaSP)
  })
  dat <- make_data(n, seed)
  rss0 <- vmhwm_mb()
  set.seed(seed)
  invisible(gc(reset = TRUE))
  t0 <- proc.time()[["elapsed"]]
  prof <- Sys.getenv("TAVRIN_SCALE_RPROF")
  if (nzchar(prof)) Rprof(sprintf("%s-%s-%d.out", prof, gsub("[^A-Za-z0-9]", "", m), n),
                          interval = 0.1)
  r <- tryCatch(methods[[m]](dat$x, dat$y, dat$xt), error = function(e) {
    saveRDS(data.frame(n = n, method = m, seed = seed, run = FALSE, design = dat$design,
                       time_s = proc.time()[["elapsed"]] - t0,
                       note = paste("error:", conditionMessage(e))), out)
    quit(save = "no", status = 1)
  })
  time_s <- proc.time()[["elapsed"]] - t0
  if (nzchar(prof)) Rprof(NULL)
  rheap <- sum(gc()[, 6])
  rss <- vmhwm_mb()
  row <- data.frame(
    n = n, method = m, seed = seed, run = TRUE, design = dat$design, time_s = time_s,
    pred_s = r$pred_s, rheap_mb = rheap, rss_mb = rss, rss0_mb = rss0,
    fvu = mean((r$mean - dat$yt)^2) / var(dat$yt),
    coverage = mean(dat$yt >= r$lwr & dat$yt <= r$upr), zeroed = r$zeroed,
    approx = r$approx, note = r$note,
    blas = basename(extSoftVersion()[["BLAS"]]), stringsAsFactors = FALSE)
  saveRDS(row, out)
  quit(save = "no")
}

# ---- parent -------------------------------------------------------------------
bench_dir <- if (dir.exists("bench")) "bench" else "."
csv <- file.path(bench_dir, Sys.getenv("TAVRIN_SCALE_CSV", "scale-results.csv"))
md <- sub("\\.csv$", ".md", csv)
png_file <- sub("-results\\.csv$|\\.csv$", "-time.png", csv)
cap <- as.numeric(Sys.getenv("TAVRIN_SCALE_CAP", "600"))
report_only <- identical(cmd, "report")
sizes <- if (report_only) integer(0) else if (length(cmd)) as.integer(cmd) else
  c(100, 300, 1000, 3000, 1e4, 1e5)
pick <- Sys.getenv("TAVRIN_SCALE_METHODS")
run_methods <- if (nzchar(pick)) {
  unique(unlist(lapply(trimws(strsplit(pick, ",")[[1]]), function(p)
    if (p %in% names(methods)) p else grep(p, names(methods), value = TRUE, fixed = TRUE))))
} else setdiff(names(methods), "Tavrin pgp ncores=2")
pick_seeds <- Sys.getenv("TAVRIN_SCALE_SEEDS")
columns <- c("n", "method", "seed", "run", "design", "time_s", "pred_s", "rheap_mb",
             "rss_mb", "rss0_mb", "fvu", "coverage", "zeroed", "approx", "note", "blas",
             "load", "date")

read_results <- function() {
  if (!file.exists(csv)) return(NULL)
  r <- utils::read.csv(csv, stringsAsFactors = FALSE)
  # the latest run of each (n, method, seed) counts; a row of a fit not run (skipped
  # or failed) only where there is no run
  r <- r[order(r$run, seq_len(nrow(r))), , drop = FALSE]
  r[!duplicated(r[, c("n", "method", "seed")], fromLast = TRUE), , drop = FALSE]
}
append_row <- function(row) {
  row$load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1],
                       error = function(e) NA)
  row$date <- format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC")
  for (k in setdiff(columns, names(row))) row[[k]] <- NA
  utils::write.table(row[columns], csv, sep = ",", append = file.exists(csv),
                     col.names = !file.exists(csv), row.names = FALSE, qmethod = "double")
}
# Growth exponent for the cap: the growth of the median time between the two largest
# sizes run, clamped to [2.5, 3] for dense fits (the O(n^3) factorisations take over as
# n grows) and to [0.3, 3] for approximate ones (laGP's local designs have a fixed size,
# only its neighbour search grows with n); 3 or 1 when only one size has run.
exponent_of <- function(m, runs) {
  a <- runs$approx[!is.na(runs$approx)]
  is_dense <- m %in% dense && (!length(a) || all(a == "none"))
  t <- stats::aggregate(time_s ~ n, runs, stats::median)
  t <- t[order(t$n), ]
  k <- nrow(t)
  if (k < 2) return(if (is_dense) 3 else 1)
  e <- log(t$time_s[k] / t$time_s[k - 1]) / log(t$n[k] / t$n[k - 1])
  min(3, max(if (is_dense) 2.5 else 0.3, e))
}

for (n in sizes) {
  seeds <- if (n <= 1000) 1:3 else 1L
  if (nzchar(pick_seeds)) seeds <- intersect(seeds, as.integer(strsplit(pick_seeds, ",")[[1]]))
  for (m in run_methods) {
    for (seed in seeds) {
      res <- read_results()
      done <- res[res$method == m & res$n == n & res$seed == seed & res$run, , drop = FALSE]
      if (!is.null(done) && nrow(done) && Sys.getenv("TAVRIN_SCALE_RERUN") != "1") {
        cat(sprintf("n = %6d  %-24s seed %d  already in %s\n", n, m, seed, basename(csv)))
        next
      }
      runs <- res[res$method == m & res$n < n & res$run, , drop = FALSE]
      # Tavrin's default turns approximate above 1500 runs, where its dense times
      # say nothing of its time
      if (startsWith(m, "Tavrin") && n > 1500) runs <- runs[runs$n > 1500, , drop = FALSE]
      if (!is.null(runs) && nrow(runs)) {
        prev <- runs[runs$n == max(runs$n), , drop = FALSE]
        guess <- stats::median(prev$time_s) * (n / prev$n[1])^exponent_of(m, runs)
        if (guess > cap) {
          append_row(data.frame(n = n, method = m, seed = seed, run = FALSE,
                                time_s = guess, note = sprintf(
                                  "not run: extrapolated %.0f s > cap %.0f s", guess, cap)))
          cat(sprintf("n = %6d  %-24s seed %d  not run (extrapolated %.0f s)\n",
                      n, m, seed, guess))
          next
        }
      }
      out <- tempfile(fileext = ".rds")
      rc <- system2("timeout", c(3 * cap, "Rscript", shQuote(self), "--child",
                                 shQuote(m), n, seed, out))
      row <- if (file.exists(out)) readRDS(out) else
        data.frame(n = n, method = m, seed = seed, run = FALSE,
                   note = if (rc == 124) sprintf("timeout after %.0f s", 3 * cap) else
                     sprintf("child failed (exit %s)", rc))
      unlink(out)
      append_row(row)
      cat(sprintf("n = %6d  %-24s seed %d  %8.1f s  heap %6.0f MB  RSS %6.0f MB  FVU %.2e  cover %.3f  zeroed %s  %s\n",
                  n, m, seed, row$time_s %||% NA, row$rheap_mb %||% NA, row$rss_mb %||% NA,
                  row$fvu %||% NA, row$coverage %||% NA, row$zeroed %||% NA,
                  row$note %||% ""))
    }
  }
}

# ---- report: medians over seeds, the time plot -----------------------------------
res <- read_results()
if (is.null(res)) quit(save = "no")
order_m <- c(names(methods), setdiff(unique(res$method), names(methods)))
res <- res[order(match(res$method, order_m), res$n, res$seed), ]
fmt <- function(v, f) ifelse(is.na(v), "-", sprintf(f, v))
groups <- unique(res[, c("n", "method")])
groups <- groups[order(match(groups$method, order_m), groups$n), ]
rows <- character(0)
for (i in seq_len(nrow(groups))) {
  g <- res[res$n == groups$n[i] & res$method == groups$method[i], , drop = FALSE]
  ok <- g[g$run, , drop = FALSE]
  if (!nrow(ok)) {
    rows <- c(rows, sprintf("| %d | %s | *%s* | - | - | - | - | - | - | - | - | %s |",
                            g$n[1], g$method[1],
                            if (all(is.na(g$time_s))) "-" else sprintf("%.0f", max(g$time_s, na.rm = TRUE)),
                            g$note[nrow(g)]))
    next
  }
  med <- function(k) stats::median(ok[[k]])
  zer <- if (all(is.na(ok$zeroed))) "NA" else paste(ok$zeroed, collapse = ",")
  rows <- c(rows, sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    g$n[1], g$method[1], fmt(med("time_s"), "%.1f"),
    if (nrow(ok) > 1) sprintf("%.1f-%.1f", min(ok$time_s), max(ok$time_s)) else "-",
    fmt(med("rheap_mb"), "%.0f"), fmt(med("rss_mb"), "%.0f"), fmt(med("rss0_mb"), "%.0f"),
    fmt(med("fvu"), "%.2e"), fmt(med("coverage"), "%.3f"), zer,
    paste(unique(ok$approx), collapse = ","),
    paste0(nrow(ok), " seed", if (nrow(ok) > 1) "s" else "", "; load ",
           paste(unique(range(ok$load)), collapse = "-"),
           if (nzchar(ok$note[1])) paste0("; seed ", ok$seed[1], ": ", ok$note[1]) else "")))
}

# growth exponent of the median time between the two largest sizes run
runs <- res[res$run, ]
med_t <- stats::aggregate(time_s ~ n + method, runs, stats::median)
expo <- vapply(split(med_t, med_t$method), function(t) {
  t <- t[order(t$n), ]
  if (nrow(t) < 2) return(NA_real_)
  k <- nrow(t)
  log(t$time_s[k] / t$time_s[k - 1]) / log(t$n[k] / t$n[k - 1])
}, numeric(1))

blas <- unique(stats::na.omit(res$blas))
lines <- c(
  "# Time, memory, accuracy and coverage from 100 to 100,000 runs (borehole + 2 inert inputs, d = 10)",
  "",
  sprintf("Generated by `bench/scale.R` (results in `%s`), last rewritten %s UTC; BLAS: %s; R %s.",
          basename(csv), format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
          paste(blas, collapse = ", "), getRversion()),
  "",
  "Designs: maximin Latin hypercube for n <= 300, random Latin hypercube for n <= 3000,",
  "uniform random above; 2000 uniform test points. Seeds 1-3 for n <= 1000, seed 1 above.",
  "Each fit ran in its own `Rscript` child. Time: median elapsed seconds of fit + prediction",
  "of the test set with intervals over the seeds (range beside it). R heap: gc() \"max used\"",
  "during fit + prediction (misses C/C++ allocations). RSS: the child's peak resident memory",
  "(VmHWM) after the fit; RSS before: the same before the fit (R, packages and data).",
  "FVU: test MSE / var(test y). Coverage: share of test points inside the nominal 95%",
  "intervals (Tavrin: `interval = \"confidence\"`; RobustGaSP: its lower95/upper95; GpGp:",
  "mean -/+ 1.96 sd of 100 `cond_sim` draws; laGP: mean -/+ t(50) sd). Zeroed: inert",
  "inputs 9-10 with theta exactly 0, per seed (Tavrin only). Italic times: not run,",
  "extrapolated from the previous size (growth exponent of the two largest sizes run, at",
  "least 2.5 for dense fits, 0.3 for approximate ones; see `exponent_of()`).",
  "Medians are over the seeds that ran. The machine was shared with other work (the load",
  "average at the start of each fit is in the notes): times are noisy, and fits that ran",
  "at the same time slowed each other.",
  "",
  "| n | method | time (s) | time range | R heap (MB) | RSS (MB) | RSS before (MB) | FVU | coverage | zeroed | approx | notes |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  rows,
  "",
  "Growth exponent of the median time between the two largest sizes run (time ~ n^k):",
  "",
  paste0("- ", names(expo), ": ", fmt(expo, "%.2f")),
  "",
  sprintf("![time against n](%s)", basename(png_file))
)
notes <- file.path(bench_dir, "scale-notes.md")
if (file.exists(notes)) lines <- c(lines, "", readLines(notes))
writeLines(lines, md)

grDevices::png(png_file, width = 900, height = 650, res = 110)
cols <- c("Tavrin pgp" = "black", "Tavrin pgp ncores=2" = "grey50",
          "RobustGaSP rgasp" = "firebrick", "GpGp matern25_scaledim" = "royalblue",
          "laGP aGPsep" = "darkgreen")
ms <- intersect(names(cols), unique(runs$method))
graphics::plot(runs$n, runs$time_s, log = "xy", type = "n", xlab = "runs n",
               ylab = "elapsed seconds (fit + prediction of 2000 points)",
               main = "Time against the number of runs (d = 10, borehole + 2 inert)",
               xlim = c(100, 1e5), ylim = range(c(runs$time_s, 1, cap), na.rm = TRUE),
               xaxt = "n")
graphics::axis(1, at = c(100, 300, 1000, 3000, 1e4, 3e4, 1e5),
               labels = c("100", "300", "1000", "3000", "10^4", "3x10^4", "10^5"))
for (m in ms) {
  r <- runs[runs$method == m, ]
  graphics::points(r$n, r$time_s, col = cols[m], pch = 1, cex = 0.8)
  t <- med_t[med_t$method == m, ]
  t <- t[order(t$n), ]
  graphics::lines(t$n, t$time_s, col = cols[m], lwd = 2)
}
graphics::abline(h = cap, lty = 3)
graphics::text(100, cap * 1.2, sprintf("cap %.0f s", cap), pos = 4, cex = 0.8)
graphics::mtext("shared machine: noisy times, some fits ran at once (see the load per row)",
                side = 3, line = 0.3, cex = 0.75)
graphics::legend("bottomright", legend = c(ms, "one seed", "median over seeds"),
                 col = c(cols[ms], "grey40", "grey40"), lwd = c(rep(2, length(ms)), NA, 2),
                 pch = c(rep(NA, length(ms)), 1, NA), bty = "n", cex = 0.85)
invisible(grDevices::dev.off())
cat("Written to", md, "and", png_file, "\n")
