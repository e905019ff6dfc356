# What the methods do with fits edited by hand: each case takes a valid fit, changes one
# field (NULL, the wrong sign, NA/NaN/Inf in one element, one element fewer, a string, a
# huge value, a matrix whose dims disagree with its length) and calls every method on it.
# Each call ends in a classed error (class "tavrin_error"), an unclassed error, or a
# result, which is checked for NaN/Inf values, intervals with lwr > upr, negative standard
# errors and Sobol indices outside [0, 1].
#   Rscript bench/forged-fits.R [--quick] [--cases N] [--baseline LIB --baseline-label L]
# Writes bench/forged-fits-results.md (not in quick mode). Uses the installed Tavrin;
# with --baseline, the same edits are also made on the version installed in the library
# LIB (in a child process), and its counts shown beside.
# --counts-to FILE (used for that child) saves the counts and writes nothing else.
suppressPackageStartupMessages(library(Tavrin))
script_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(script_dir, "results-header.R"))
source(file.path(script_dir, "..", "tests", "testthat", "helper-forged.R"))
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
n_cases <- if ("--cases" %in% args) as.integer(args[match("--cases", args) + 1L]) else
  if (quick) 60L else 600L

set.seed(1)
x <- matrix(runif(60), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
y <- sin(5 * x[, 1]) + x[, 2]^2
fit <- pgp(x, y, nlambda = 4, nfolds = 4, ncores = 1)
xnew <- matrix(runif(12), 4, 3, dimnames = list(NULL, colnames(x)))

# The numeric leaves of the fit, two levels deep, as paths c("path", "s2").
leaves <- function(obj) {
  out <- list()
  for (nm in names(obj)) {
    v <- obj[[nm]]
    if (is.numeric(v) || is.logical(v)) out <- c(out, list(nm))
    if (is.list(v) && !is.data.frame(v)) {
      for (sub in names(v)) if (is.numeric(v[[sub]])) out <- c(out, list(c(nm, sub)))
    }
  }
  out
}

mutations <- list(
  null = function(v) NULL,
  negative = function(v) -abs(v) - 1,
  na = function(v) replace(v, 1L, NA),
  nan = function(v) replace(v, 1L, NaN),
  inf = function(v) replace(v, 1L, Inf),
  shorter = function(v) if (length(v) > 1L) v[-length(v)] else numeric(0),
  string = function(v) "a",
  huge = function(v) v * 1e300,
  forged = function(v) forged_matrix(as.numeric(v)[seq_len(max(1L, length(v) %/% 2L))],
                                    if (is.matrix(v)) dim(v) else c(length(v), 1L))
)

edit <- function(obj, path, f) {
  if (length(path) == 1L) obj[path] <- list(f(obj[[path]]))
  else obj[[path[1L]]][path[2L]] <- list(f(obj[[path[1L]]][[path[2L]]]))
  obj
}

methods <- list(
  predict = function(o) predict(o, xnew, interval = "confidence"),
  predict_se = function(o) predict(o, xnew, se.fit = TRUE),
  predict_cov = function(o) predict(o, xnew, cov = TRUE)$cov,
  coef = function(o) coef(o),
  importance = function(o) importance(o),
  print = function(o) utils::capture.output(print(o)),
  summary = function(o) utils::capture.output(print(summary(o))),
  simulate = function(o) simulate(o, 2, seed = 1, newdata = xnew),
  fitted = function(o) fitted(o),
  loo = function(o) residuals(o, type = "loo"),
  logLik = function(o) logLik(o),
  sigma = function(o) sigma(o),
  add_runs = function(o) predict(add_runs(o, xnew[1, , drop = FALSE], 1), xnew),
  plot = function(o) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    for (type in c("cv", "path", "loo", "importance")) plot(o, type = type)
    invisible(NULL)  # plot() returns the fit, edits and all
  }
)

# What a result shows that no valid fit gives.
impossible <- function(res) {
  nums <- function(v) if (is.data.frame(v)) unlist(v[vapply(v, is.numeric, NA)]) else
    if (is.list(v)) unlist(lapply(v, nums)) else if (is.numeric(v)) as.numeric(v)
  values <- nums(res)
  if (length(values) && any(is.nan(values) | is.infinite(values))) return("NaN/Inf")
  if (is.matrix(res) && all(c("lwr", "upr") %in% colnames(res)) &&
      any(res[, "lwr"] > res[, "upr"], na.rm = TRUE)) return("lwr > upr")
  if (is.list(res) && !is.null(res$se.fit) && any(res$se.fit < 0, na.rm = TRUE)) {
    return("negative se")
  }
  if (is.data.frame(res) && "total" %in% names(res) &&
      any(res$total < -1e-12 | res$total > 1 + 1e-12, na.rm = TRUE)) return("Sobol outside [0, 1]")
  "valid result"
}

outcome <- function(f, o) {
  res <- tryCatch(suppressWarnings(f(o)), error = function(e) e)
  if (inherits(res, "tavrin_error")) return("classed error")
  if (inherits(res, "error")) return("unclassed error")
  impossible(res)
}

paths <- leaves(unclass(fit))
cases <- lapply(seq_len(n_cases), function(i) {
  list(path = paths[[sample.int(length(paths), 1L)]], mutation = sample(names(mutations), 1L))
})
rows <- do.call(rbind, lapply(cases, function(case) {
  bad <- edit(fit, case$path, mutations[[case$mutation]])
  data.frame(field = paste(case$path, collapse = "$"), mutation = case$mutation,
             method = names(methods),
             outcome = vapply(methods, outcome, "", o = bad), row.names = NULL)
}))
baseline <- vapply(methods, outcome, "", o = fit)

kinds <- c("classed error", "unclassed error", "NaN/Inf", "lwr > upr", "negative se",
           "Sobol outside [0, 1]", "valid result")
counts <- table(factor(rows$outcome, kinds))
by_method <- table(rows$method, factor(rows$outcome, kinds))
counts_to <- if ("--counts-to" %in% args) args[match("--counts-to", args) + 1L]
if (!is.null(counts_to)) {
  saveRDS(counts, counts_to)
  quit(save = "no")
}
baseline_lib <- if ("--baseline" %in% args) args[match("--baseline", args) + 1L]
baseline_label <- if ("--baseline-label" %in% args) {
  args[match("--baseline-label", args) + 1L]
} else "baseline"
baseline_counts <- NULL
if (!is.null(baseline_lib)) {
  out <- tempfile(fileext = ".rds")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--cases", n_cases, "--counts-to", out),
                    env = paste0("R_LIBS=", paste(c(baseline_lib, .libPaths()), collapse = ":")))
  if (status == 0L) baseline_counts <- readRDS(out)
}
cat(sprintf("%-22s %6d\n", names(counts), as.integer(counts)), sep = "")
if (!is.null(baseline_counts)) {
  cat(baseline_label, ":\n")
  cat(sprintf("%-22s %6d\n", names(baseline_counts), as.integer(baseline_counts)), sep = "")
}
cat("the valid fit: ", paste(unique(baseline), collapse = ", "), "\n")

if (quick) print(unique(rows[!rows$outcome %in% c("classed error", "valid result"), ]))
if (!quick) {
  md_table <- function(tab) {
    c(paste0("| method | ", paste(colnames(tab), collapse = " | "), " |"),
      paste0("|---|", strrep("---|", ncol(tab))),
      vapply(rownames(tab), function(r) paste0("| ", r, " | ",
                                                paste(tab[r, ], collapse = " | "), " |"), ""))
  }
  unclassed <- unique(rows[rows$outcome != "classed error" & rows$outcome != "valid result",
                           c("field", "mutation", "method", "outcome")])
  lines <- c(
    results_header("forged-fits.R", "Methods on edited fits"), "",
    sprintf(paste("%d random edits of one field of a valid fit (20 runs, 3 inputs), each",
                  "passed to %d methods: %d calls. On the unedited fit every method gave",
                  "a valid result: %s."), n_cases, length(methods), nrow(rows),
            if (all(baseline == "valid result")) "yes" else "no"), "",
    if (is.null(baseline_counts)) {
      c("| outcome | calls |", "|---|---|",
        sprintf("| %s | %d |", names(counts), as.integer(counts)))
    } else {
      c(paste0("| outcome | this version | ", baseline_label, " |"), "|---|---|---|",
        sprintf("| %s | %d | %d |", names(counts), as.integer(counts),
                as.integer(baseline_counts[names(counts)])))
    }, "",
    "A valid result after an edit is right where the edited field is one the method does",
    "not read (the call, a curve a method does not show) or the edit keeps the fit valid",
    "(a larger value in range). The checker refuses an edited fit in every method, also",
    "where that method would not have read the edited field: hence fewer valid results.",
    "",
    "By method:", "", md_table(by_method), "",
    if (nrow(unclassed)) c("Calls that were neither a classed error nor a valid result:", "",
                           "| field | edit | method | outcome |", "|---|---|---|---|",
                           sprintf("| `%s` | %s | %s | %s |", unclassed$field,
                                   unclassed$mutation, unclassed$method,
                                   unclassed$outcome))
    else "Every other call ended in a classed error."
  )
  writeLines(lines, file.path(script_dir, "forged-fits-results.md"))
}
