# What an interrupt leaves behind: Ctrl-C (SIGINT to the process group, as a
# terminal sends it) at a random moment of a fit on two forked workers
# (120 runs; tavrin.fork_min_n = 50 forks from 50 runs on). Each try is a fresh R
# process in its own process group: it fits once to warm up, arms the
# interrupt, fits again inside tryCatch(), then reports what the user would
# see: how the fit ended, whether anything was printed, whether the plan is
# still pgp()'s two-worker one, how many forked processes are left, and
# whether a later fit warns.
#   Rscript bench/interrupts.R [--quick] [--lib PATH]
# --lib runs the tries with the Tavrin installed in PATH (an earlier version,
# for comparison); results are written only for the installed version in full
# mode, to bench/interrupts-results.md.
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
lib <- if ("--lib" %in% args) args[[match("--lib", args) + 1L]]
tries <- if (quick) 4L else 30L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results-header.R"))

child <- tempfile(fileext = ".R")
writeLines(c(
  'suppressPackageStartupMessages(library(Tavrin))',
  'set.seed(1)',
  'x <- matrix(runif(120 * 8), 120, 8)',
  'y <- sin(5 * x[, 1]) + x[, 2]^2 + 0.5 * x[, 3]',
  '# forked workers from 50 runs on (the control of earlier versions read the option)',
  'options(tavrin.fork_min_n = 50)',
  'invisible(pgp(x, y))',
  'children <- function() length(get("children", envir = asNamespace("parallel"))())',
  'pgid <- trimws(system(sprintf("ps -o pgid= %d", Sys.getpid()), intern = TRUE))',
  'system(sprintf("sleep %s; kill -INT -%s", commandArgs(TRUE)[1], pgid), wait = FALSE)',
  'printed <- 0L',
  'ended <- withCallingHandlers(',
  '  tryCatch({ pgp(x, y); "finished" }, interrupt = function(i) "interrupt",',
  '           error = function(e) paste0("error:", class(e)[1])),',
  '  message = function(m) printed <<- printed + 1L)',
  'left <- children()',
  'plan <- if (inherits(future::plan(), "sequential")) "restored" else "switched"',
  'warned <- 0L',
  'withCallingHandlers(invisible(pgp(x[1:60, ], y[1:60], nlambda = 3)),',
  '                    warning = function(w) warned <<- warned + 1L)',
  'cat(sprintf("RESULT %s %d %s %d %d\\n", ended, printed, plan, left, warned))'
), child)

# one try, its interrupt `delay` seconds into the second fit
run_try <- function(delay) {
  env <- if (!is.null(lib)) paste0("R_LIBS=", lib, ":", Sys.getenv("R_LIBS"))
  out <- suppressWarnings(system2("setsid", c("env", env, "Rscript", child, delay),
                                  stdout = TRUE, stderr = TRUE))
  line <- grep("^RESULT ", out, value = TRUE)
  # an interrupt that arrives after the fit stops the script itself
  if (!length(line)) return(NULL)
  f <- strsplit(line, " ")[[1L]]
  data.frame(delay = delay, ended = f[2], printed = as.integer(f[3]), plan = f[4],
             left = as.integer(f[5]), later_warnings = as.integer(f[6]))
}

set.seed(3)
delays <- round(runif(tries, 0.05, 0.9), 2)
rows <- do.call(rbind, lapply(delays, run_try))
interrupted <- rows[rows$ended != "finished", ]
summary_rows <- c(
  sprintf("| tries that reported (interrupt before the fit ended) | %d of %d |", nrow(interrupted), tries),
  sprintf("| ended as an interrupt | %d |", sum(interrupted$ended == "interrupt")),
  sprintf("| ended as an error | %d (%s) |", sum(grepl("^error", interrupted$ended)),
          paste(unique(interrupted$ended[grepl("^error", interrupted$ended)]), collapse = ", ")),
  sprintf("| printed something | %d |", sum(interrupted$printed > 0)),
  sprintf("| plan left switched | %d |", sum(interrupted$plan != "restored")),
  sprintf("| forked processes left | %d (in %d tries) |", sum(interrupted$left), sum(interrupted$left > 0)),
  sprintf("| a later fit warned | %d |", sum(interrupted$later_warnings > 0))
)
version <- if (is.null(lib)) "the installed Tavrin" else paste("the Tavrin in", lib)
out <- c(results_header("interrupts.R", "What an interrupt of a forked fit leaves behind", quick), "",
         sprintf("%d tries with %s, SIGINT to the process group %s s into a fit of 120 runs on two forked workers.",
                 tries, version, paste(range(delays), collapse = " to ")), "",
         "| | count |", "|---|---|", summary_rows)
if (!quick && is.null(lib)) writeLines(out, file.path(here, "interrupts-results.md"))
writeLines(out)
