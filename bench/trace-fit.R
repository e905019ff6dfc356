# Which of the package's functions one default fit runs, and in which files: every
# namespace function is traced during `pgp(x, y)` on a borehole design of 100 runs in 8
# inputs, in one process. Reports the functions and files reached, how often the reader
# changes file when following them in the order they are first called, and how many
# times the design's squared differences are built.
#   Rscript bench/trace-fit.R            (writes trace-fit-results.md)
#   Rscript bench/trace-fit.R --quick    (prints only)
suppressPackageStartupMessages(library(Tavrin))
source("bench/results-header.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

# Function name -> file, from the checkout's sources (the installed package keeps no
# source references).
function_files <- function(dir = "R") {
  out <- character()
  for (f in list.files(dir, pattern = "[.]R$", full.names = TRUE)) {
    for (e in as.list(parse(f, keep.source = FALSE))) {
      if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]]) &&
          is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("function"))) {
        out[as.character(e[[2L]])] <- basename(f)
      }
    }
  }
  out
}

trace_fit <- function(fit_call) {
  ns <- asNamespace("Tavrin")
  files <- function_files()
  fns <- intersect(names(files), ls(ns, all.names = TRUE))
  fns <- fns[vapply(fns, function(f) is.function(get(f, ns)), logical(1))]
  calls <- new.env()
  # the tracer only calls record(), so it leaves the traced function's frame alone
  record <- function(fname) {
    n <- get0(fname, envir = calls, inherits = FALSE, ifnotfound = 0L)
    if (n == 0L) calls$.order <- c(calls$.order, fname)
    assign(fname, n + 1L, envir = calls)
  }
  for (f in fns) {
    suppressMessages(trace(f, where = ns, print = FALSE,
                           tracer = as.call(list(record, f))))
  }
  on.exit(for (f in fns) suppressMessages(untrace(f, where = ns)), add = TRUE)
  force(fit_call)
  fit_call()
  first <- calls$.order
  counts <- unlist(mget(first, envir = calls))
  list(counts = counts, files = files[first])
}

data("borehole12", package = "Tavrin")
set.seed(1)
x <- matrix(runif(800), 100, 8)
y <- borehole_flow(x)
res <- trace_fit(function() pgp(x, y, ncores = 1))
file_changes <- sum(res$files[-1L] != res$files[-length(res$files)])
sq <- sum(res$counts[names(res$counts) %in% c("pair_design", "squared_differences")])
lines <- c(
  sprintf("- functions run: %d, in %d files", length(res$counts), length(unique(res$files))),
  sprintf("- changes of file, read in the order first called: %d", file_changes),
  sprintf("- squared differences of the inputs built: %d times", sq),
  "", "| function | file | calls |", "|---|---|---|",
  sprintf("| `%s` | %s | %d |", names(res$counts), res$files, res$counts)
)
if (quick) {
  cat(lines[1:3], sep = "\n")
} else {
  writeLines(c(results_header("trace-fit.R", "One default fit traced"), "", lines),
             "bench/trace-fit-results.md")
  cat(lines[1:3], sep = "\n")
}
