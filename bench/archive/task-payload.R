# What each task of a pgp() fit ships to a worker. Every future the fit creates
# is caught as it is made (a trace on future::future(), both the binding that
# Tavrin calls and the one future.apply imports), and its globals -- what the
# plan sends to the worker besides the task's short expression -- are
# serialised and counted, whole and one by one (the elements of future.apply's
# `...` separately). The task kind is read from the calls that created the
# future: a fold task (cv_loop), a cold start (cold_grid), the all-data path
# (path_and_cv_loop) or the nugget-choice task (choose_nugget). The data are
# the standardised ys and xs the fit works on, also serialised.
#
# Default pgp() of the borehole function with 2 inert inputs (d = 10) on a
# seeded uniform design, the automatic grid (so the path is a task) and
# nugget = "auto" (so the nugget choice is a task), under a multisession plan
# of two workers with tavrin.parallel_min_n = 0 so that every task is shipped.
#
#   R_LIBS=/work/lib-g Rscript bench/task-payload.R            # n = 100 and 300
#   R_LIBS=/work/lib-g Rscript bench/task-payload.R 100 detail # and every global
# With TAVRIN_PAYLOAD_FITS=file.rds the fits are saved (without their calls), so
# that those of two versions can be compared with identical().
suppressPackageStartupMessages(library(Tavrin))
cmd <- commandArgs(trailingOnly = TRUE)
detail <- "detail" %in% cmd
sizes <- if (any(grepl("^[0-9]+$", cmd))) as.integer(grep("^[0-9]+$", cmd, value = TRUE)) else
  c(100L, 300L)
d <- 10L
kinds <- c(fold = "cv_loop", cold_start = "cold_grid", path = "path_and_cv_loop",
           nugget = "choose_nugget")

bytes <- function(x) length(serialize(x, NULL))

# The globals of one future, each by name; future.apply's `...` by element.
global_sizes <- function(globals) {
  out <- c()
  for (nm in names(globals)) {
    g <- globals[[nm]]
    if (nm %in% c("...", "future.call.arguments") && length(g)) {
      sub <- vapply(g, bytes, numeric(1))
      names(sub) <- paste0(nm, "$", names(g))
      out <- c(out, sub)
    } else {
      out[nm] <- bytes(g)
    }
  }
  out
}

seen <- new.env()
seen$rows <- list()
ns <- asNamespace("Tavrin")
record <- function(fut) {
  # the innermost frame running one of the functions of `kinds` (pgp() calls
  # path_and_cv_loop() under another name)
  fns <- lapply(rev(seq_len(sys.nframe())), sys.function)
  hit <- NA_character_
  for (f in fns) {
    for (k in names(kinds)) if (identical(f, ns[[kinds[[k]]]])) hit <- k
    if (!is.na(hit)) break
  }
  kind <- if (is.na(hit)) "other" else hit
  seen$rows[[length(seen$rows) + 1L]] <- list(kind = kind, total = bytes(fut$globals),
                                              parts = global_sizes(fut$globals))
}
tracer <- quote(record(returnValue()))
invisible(suppressMessages({
  trace("future", exit = tracer, print = FALSE, where = asNamespace("future"))
  trace("future", exit = tracer, print = FALSE, where = asNamespace("future.apply"))
}))

# The standardised data of the fit, as cv_loop() receives them.
data_bytes <- NA_real_
invisible(suppressMessages(trace("cv_loop", where = asNamespace("Tavrin"), print = FALSE,
                       tracer = quote(data_bytes <<- bytes(ys) + bytes(xs)))))

options(tavrin.parallel_min_n = 0)
future::plan(future::multisession, workers = 2L)
results <- list()
fits <- list()
for (n in sizes) {
  set.seed(n)
  x <- matrix(runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  y <- borehole_flow(x[, 1:8])
  seen$rows <- list()
  set.seed(1)
  fit <- pgp(x, y, nlambda = 4, nfolds = 4)
  fits[[as.character(n)]] <- fit[names(fit) != "call"]
  rows <- seen$rows
  kind <- vapply(rows, `[[`, character(1), "kind")
  total <- vapply(rows, `[[`, numeric(1), "total")
  for (k in unique(kind)) {
    results[[length(results) + 1L]] <- data.frame(
      n = n, kind = k, tasks = sum(kind == k), min = min(total[kind == k]),
      max = max(total[kind == k]), data = data_bytes)
  }
  if (detail) {
    for (k in unique(kind)) {
      cat(sprintf("\nn = %d, %s, largest globals of its first task (bytes):\n", n, k))
      p <- rows[[which(kind == k)[1L]]]$parts
      print(sort(p, decreasing = TRUE)[seq_len(min(8L, length(p)))])
    }
  }
}
future::plan(future::sequential)
if (nzchar(Sys.getenv("TAVRIN_PAYLOAD_FITS"))) saveRDS(fits, Sys.getenv("TAVRIN_PAYLOAD_FITS"))

tab <- do.call(rbind, results)
cat(sprintf("\nR %s, future %s, future.apply %s; multisession, 2 workers\n\n",
            getRversion(), packageVersion("future"), packageVersion("future.apply")))
cat("| n | task | tasks | bytes shipped per task | data bytes (ys, xs) | per task / data |\n")
cat("|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  range <- if (r$min == r$max) format(r$min, big.mark = ",") else
    paste(format(r$min, big.mark = ","), "to", format(r$max, big.mark = ","))
  cat(sprintf("| %d | %s | %d | %s | %s | %.1f |\n", r$n, r$kind, r$tasks, range,
              format(r$data, big.mark = ","), r$max / r$data))
}
