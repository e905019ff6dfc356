# Where does a default fit spend its likelihood evaluations? Every call of the fitting
# core (multi_fit()) reports the evaluations it made; this script attributes them to
# the stage of pgp() that made the call (the nugget choice, the unpenalised first fit,
# the path, the folds, the calibration) and times the stages, for a few test functions
# and design sizes. The fits run in one process (ncores = 1): the trace below sees only
# the calls made in this session, so under pgp()'s default workers the stages whose
# tasks ran in a worker would be missing. The fits are the same under every plan.
#   Rscript bench/evaluations.R [n ...]             (default: 100 300)
#   Rscript bench/evaluations.R --quick             (one function at 60 runs, printed only)
# Writes bench/evaluations-results.md (not in quick mode).
suppressPackageStartupMessages(library(Tavrin))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "suite-functions.R"))
source(file.path(here, "results-header.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
functions <- if (quick) "borehole" else c("borehole", "otl-circuit", "friedman-noisy")
sizes <- as.integer(setdiff(args, "--quick"))
if (!length(sizes)) sizes <- if (quick) 60L else c(100L, 300L)

# The stage of the innermost pgp() step on the call stack, found by the functions
# of the frames (tasks are called under other names, such as FUN).
stages <- c(cv_fold_task = "folds", fit_path = "path", choose_nugget = "nugget choice",
            unpenalised_fit = "first fit", automatic_grid = "first fit",
            matern_from_gaussian = "Matern family", calibrate_predictive = "calibration")
stage_functions <- lapply(names(stages), get, envir = asNamespace("Tavrin"))
stage_of <- function(depth) {
  for (i in rev(seq_len(depth))) {
    f <- sys.function(i)
    hit <- which(vapply(stage_functions, identical, logical(1), f))
    if (length(hit)) return(stages[[hit[1L]]])
  }
  "other"
}

log <- new.env()
record <- function() {
  value <- returnValue()
  stage <- stage_of(sys.nframe() - 1L)
  log$rows[[length(log$rows) + 1L]] <- data.frame(
    stage = stage, evaluations = sum(value$evaluations), time = proc.time()[["elapsed"]]
  )
}
invisible(suppressMessages(trace("multi_fit", exit = quote(record()), print = FALSE,
                       where = asNamespace("Tavrin"))))
environment(record)$log <- log

one <- function(entry, n) {
  entry$dummies <- if (entry$name == "friedman-noisy") 5L else 2L
  d <- length(entry$lower) + entry$dummies
  set.seed(500L + n)
  x <- to_physical(lhs::maximinLHS(n, d), entry)
  y <- true_response(x, entry) +
    if (entry$noise_sd > 0) stats::rnorm(n, sd = entry$noise_sd) else 0
  log$rows <- list()
  set.seed(1)
  start <- proc.time()[["elapsed"]]
  pgp(x, y, ncores = 1)
  total <- proc.time()[["elapsed"]] - start
  rows <- do.call(rbind, log$rows)
  # each call's time runs from the previous call's end (or the start of the fit)
  rows$seconds <- diff(c(start, rows$time))
  by <- stats::aggregate(cbind(evaluations, seconds) ~ stage, rows, sum)
  calls <- stats::aggregate(evaluations ~ stage, rows, length)
  data.frame(fun = entry$name, n = n, stage = by$stage, calls = calls$evaluations,
             evaluations = by$evaluations, seconds = by$seconds, fit_seconds = total)
}

catalogue <- suite_catalogue()
res <- do.call(rbind, lapply(sizes, function(n) {
  do.call(rbind, lapply(functions, function(f) one(catalogue[[f]], n)))
}))
lines <- c(
  results_header("evaluations.R", "Likelihood evaluations of a default fit, by stage", quick),
  "",
  paste0("One seeded maximin LHS ",
         "design per cell (2 inert dummies, 5 for friedman-noisy), the default fit in one ",
         "process, `pgp(x, y, ncores = 1)`. An evaluation is one factorisation of an n x n ",
         "correlation matrix or of a subset's (the cold starts' nested subsets count with ",
         "their own size). Seconds: the time until the core call returned, since the ",
         "previous one."),
  "",
  "| function | n | stage | core calls | evaluations | seconds | share of the fit's time |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %d | %d | %.1f | %.0f%% |", res$fun, res$n, res$stage, res$calls,
          res$evaluations, res$seconds, 100 * res$seconds / res$fit_seconds)
)
if (!quick) writeLines(lines, file.path(here, "evaluations-results.md"))
cat(lines, sep = "\n")
