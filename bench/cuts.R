# Time, evaluations and accuracy of the default fit, to compare two versions of Tavrin
# (each installed in its own library) design by design:
#   R_LIBS=<lib> Rscript bench/cuts.R run <label> <n> [reps] [functions]
#       (default 3 replications of borehole, otl-circuit, piston, friedman-noisy and
#       linkletter-dec; writes bench/cuts-<label>-<n>.csv, one row per design)
#   Rscript bench/cuts.R table <label-before> <label-after>
#   Rscript bench/cuts.R --quick       (one small design, written to a temporary directory)
#       (writes bench/cuts-results.md from the designs both labels have, every size)
# One process per fit (ncores = 1), so that the times compare the work done; the
# default's two workers are timed against RobustGaSP in bench/default-time.R.
# Evaluations: likelihood evaluations the fitting core reports (its subsets' included).
suppressPackageStartupMessages(library(Tavrin))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "suite-functions.R"))
source(file.path(here, "results-header.R"))

default_functions <- c("borehole", "otl-circuit", "piston", "friedman-noisy", "linkletter-dec")
n_test <- 2000L

# The design of one replication: 2 inert dummies (5 for friedman-noisy) beside the
# function's inputs, a maximin LHS, uniform test points.
cut_design <- function(entry, n, rep) {
  entry$dummies <- if (entry$name == "friedman-noisy") 5L else 2L
  d <- length(entry$lower) + entry$dummies
  set.seed(9000L + 100L * match(entry$name, names(suite_catalogue())) + rep + n)
  x <- to_physical(lhs::maximinLHS(n, d), entry)
  y <- true_response(x, entry) +
    if (entry$noise_sd > 0) stats::rnorm(n, sd = entry$noise_sd) else 0
  xt <- to_physical(matrix(stats::runif(n_test * d), n_test, d), entry)
  list(x = x, y = y, xt = xt, truth = true_response(xt, entry),
       inert = c(entry$unused, length(entry$lower) + seq_len(entry$dummies)),
       active = setdiff(seq_along(entry$lower), entry$unused))
}

# Evaluations of every call of the fitting core, summed per fit.
count_evaluations <- function() {
  counter <- new.env()
  counter$n <- 0
  assign(".cuts_counter", counter, envir = globalenv())
  suppressMessages(trace("multi_fit", print = FALSE, where = asNamespace("Tavrin"),
                         exit = quote(.cuts_counter$n <- .cuts_counter$n +
                                        sum(returnValue()$evaluations))))
  counter
}

one_fit <- function(entry, n, rep, counter) {
  dat <- cut_design(entry, n, rep)
  counter$n <- 0
  set.seed(rep)
  time <- system.time(fit <- pgp(dat$x, dat$y, ncores = 1))[["elapsed"]]
  p <- predict(fit, dat$xt, interval = "confidence")
  truth <- dat$truth
  data.frame(fun = entry$name, n = n, rep = rep, time = time, evaluations = counter$n,
             fvu = mean((p[, "fit"] - truth)^2) / mean((truth - mean(truth))^2),
             coverage = mean(truth >= p[, "lwr"] & truth <= p[, "upr"]),
             inert_zeroed = sum(fit$theta[dat$inert] == 0), inert = length(dat$inert),
             active_zeroed = sum(fit$theta[dat$active] == 0),
             kernel = fit$settings$kernel, nugget = fit$settings$nugget_choice,
             fixed_g = fit$settings$fixed_g, lambda = fit$lambda_opt)
}

run <- function(label, n, reps, functions) {
  catalogue <- suite_catalogue()
  counter <- count_evaluations()
  rows <- NULL
  for (f in functions) for (r in seq_len(reps)) {
    rows <- rbind(rows, one_fit(catalogue[[f]], n, r, counter))
    message(label, ": ", f, " n = ", n, " rep ", r, ": ", round(utils::tail(rows$time, 1), 1),
            " s, FVU ", signif(utils::tail(rows$fvu, 1), 3))
  }
  utils::write.csv(rows, file.path(here, sprintf("cuts-%s-%d.csv", label, n)),
                   row.names = FALSE)
}

read_label <- function(label) {
  files <- list.files(here, sprintf("^cuts-%s-[0-9]+[.]csv$", label), full.names = TRUE)
  do.call(rbind, lapply(files, utils::read.csv))
}

table_of <- function(before, after) {
  b <- read_label(before)
  a <- read_label(after)
  key <- function(v) paste(v$fun, v$n, v$rep)
  b <- b[key(b) %in% key(a), ]
  a <- a[match(key(b), key(a)), ]
  by <- b[c("fun", "n")]
  med <- function(v, col) stats::aggregate(v[[col]], by, stats::median)$x
  cells <- stats::aggregate(b$time, by, length)
  ratio <- function(col) stats::aggregate(a[[col]] / b[[col]], by, stats::median)$x
  g <- function(v) formatC(v, digits = 3, format = "g")
  inert <- function(v) stats::aggregate(v$inert_zeroed, by, sum)$x
  total_inert <- stats::aggregate(b$inert, by, sum)$x
  dropped <- function(v) stats::aggregate(v$active_zeroed, by, sum)$x
  lines <- c(
    results_header("cuts.R", "Evaluations per fit: before and after"),
    "",
    paste0("`", before, "` against `", after, "` (the versions the csv files measured, each ",
           "installed in its own library); seeded maximin LHS designs (2 inert dummies, 5 for friedman-noisy), ", n_test,
           " uniform test points; the default `pgp(x, y)` in one process (`ncores = 1`), ",
           "reference BLAS, on a machine shared with other benchmarks. Medians over the ",
           "designs; time and evaluation ratios are medians of the per-design ratio. FVU = ",
           "test MSE / test variance; coverage of the 95% confidence intervals of the ",
           "noise-free response; inert zeroed: inert inputs with theta exactly 0, summed ",
           "over the designs; function inputs zeroed: inputs of the function (not all ",
           "influential: borehole's r and Tu, for instance, hardly matter) with theta 0."),
    "",
    paste("| function | n | designs | s before | s after | time ratio | evaluations ratio |",
          "FVU before | FVU after | coverage before | coverage after |",
          "inert zeroed before | after | function inputs zeroed before | after |"),
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %d | %.1f | %.1f | %.2f | %.2f | %s | %s | %.3f | %.3f | %d/%d | %d/%d | %d | %d |",
            cells$fun, cells$n, cells$x, med(b, "time"), med(a, "time"), ratio("time"),
            ratio("evaluations"), g(med(b, "fvu")), g(med(a, "fvu")), med(b, "coverage"),
            med(a, "coverage"), inert(b), total_inert, inert(a), total_inert, dropped(b),
            dropped(a)),
    "",
    "Per design (before -> after):",
    "",
    "| function | n | rep | s | FVU | coverage | kernel | nugget |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %d | %.1f -> %.1f | %s -> %s | %.3f -> %.3f | %s -> %s | %s %s -> %s %s |",
            b$fun, b$n, b$rep, b$time, a$time, g(b$fvu), g(a$fvu), b$coverage, a$coverage,
            b$kernel, a$kernel, b$nugget, g(b$fixed_g), a$nugget, g(a$fixed_g))
  )
  writeLines(lines, file.path(here, "cuts-results.md"))
  cat(lines, sep = "\n")
}

args <- commandArgs(trailingOnly = TRUE)
if ("--quick" %in% args) {
  # a smoke run: one borehole design of 60 runs, not written to bench/
  here <- tempdir()
  args <- c("run", "quick", "60", "1", "borehole")
}
if (identical(args[1], "run")) {
  run(args[2], as.integer(args[3]), if (length(args) > 3) as.integer(args[4]) else 3L,
      if (length(args) > 4) strsplit(args[5], ",")[[1]] else default_functions)
} else if (identical(args[1], "table")) {
  table_of(args[2], args[3])
} else {
  stop("Usage: bench/cuts.R run <label> <n> [reps] [functions] | table <before> <after>")
}
