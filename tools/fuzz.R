# Random .Call invocations of the three compiled routines with R objects of every type,
# shape, NA pattern and size, malformed matrices included, and for cv callbacks that
# return wrong shapes and types, raise errors and warnings. Every chunk of calls runs in
# a child R process, so a crash (or a sanitizer report, when run under tools/sanitize.sh)
# ends that child and is reported with the seed that replays the call. Valid input of
# eucli_dist and kernel_exp must give the bits of an independent plain-R computation.
#
#   Rscript tools/fuzz.R [--calls N] [--seed S] [--chunk C]   # defaults 10000, 1, 500
#   Rscript tools/fuzz.R --replay SEED                         # one call, printed
#
# Uses the installed Tavrin (R_LIBS). Exit status 0 only if no call crashed, no
# sanitizer reported anything and no result differed from plain R.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(script_dir, "..", "tests", "testthat", "helper-forged.R"))
source(file.path(script_dir, "..", "tests", "testthat", "helper-kernels.R"))

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}

# ---- Random objects --------------------------------------------------------------------

pick <- function(x, prob = NULL) x[[sample.int(length(x), 1L, prob = prob)]]

# Numbers with a random pattern of NA, NaN, infinities and signed zeros.
random_numbers <- function(n) {
  v <- rnorm(n, sd = pick(list(1, 1e-3, 1e3, 1e150)))
  if (n > 0 && runif(1) < 0.4) {
    at <- sample.int(n, sample.int(n, 1L), replace = TRUE)
    v[at] <- sample(c(NA, NaN, Inf, -Inf, -0, 0), length(at), replace = TRUE)
  }
  if (runif(1) < 0.03) v[] <- NA
  v
}

as_type <- function(v, type) {
  switch(type,
         double = v,
         integer = suppressWarnings(as.integer(pmax(pmin(v, 1e9), -1e9))),
         logical = v > 0,
         complex = complex(real = v, imaginary = sample(c(0, 1), length(v), TRUE)),
         character = as.character(v),
         raw = as.raw(abs(replace(v, !is.finite(v), 0)) %% 256))
}

numeric_types <- c("double", "integer", "logical")
all_types <- c(numeric_types, "complex", "character", "raw")

random_matrix <- function(nrow, ncol, type = "double") {
  matrix(as_type(random_numbers(nrow * ncol), type), nrow, ncol)
}

# A matrix whose dims do not describe its storage.
random_forged <- function(nrow, ncol, type = "double") {
  length <- max(0L, nrow * ncol + pick(list(-1L, 1L, -nrow, 5L, -nrow * ncol)))
  dims <- pick(list(c(nrow, ncol), c(NA, ncol), c(-nrow, -ncol), c(65536L, 65536L),
                    c(-1L, length)))
  forged_matrix(as_type(random_numbers(length), type), dims)
}

# Anything an R caller could pass where a matrix or vector is expected.
random_object <- function(nrow, ncol) {
  switch(pick(c("matrix", "forged", "vector", "scalar", "other"),
              prob = c(0.55, 0.15, 0.15, 0.05, 0.10)),
    matrix = random_matrix(nrow, ncol, pick(all_types, prob = c(6, 2, 2, 1, 1, 1))),
    forged = random_forged(nrow, ncol, pick(numeric_types)),
    vector = as_type(random_numbers(nrow * ncol), pick(all_types)),
    scalar = pick(list(1, 1L, TRUE, NA, NaN, 1i)),
    other = pick(list(NULL, list(1, 2), data.frame(a = 1:2), quote(x), sum, globalenv(),
                      structure(1:6, dim = 2:3), array(1, c(2, 2, 2)), factor("a"))))
}

random_rows <- function() pick(list(0L, 1L, 2L, 3L, sample(4:40, 1), sample(41:300, 1)),
                               prob = c(1, 2, 2, 2, 8, 1))

# ---- The matrix routines ---------------------------------------------------------------

is_valid_matrix <- function(x) {
  is.matrix(x) && typeof(x) %in% numeric_types && !anyNA(dim(x)) && all(dim(x) >= 0) &&
    prod(dim(x)) == length(x)
}

as_double <- function(x) {
  storage.mode(x) <- "double"
  x
}

kernel_args <- function(kernel) {
  n1 <- random_rows()
  n2 <- random_rows()
  p <- pick(list(0L, 1L, 2L, sample(3:8, 1), sample(32:40, 1)), prob = c(1, 3, 3, 4, 1))
  if (n1 * n2 * p > 3e5) p <- 2L
  q <- if (runif(1) < 0.9) p + pick(list(0L, 1L)) else max(0L, p - 1L)
  n_theta <- max(0L, p + pick(list(0L, 0L, 2L, -1L)))
  # Missing columns or weights warn once per read: keep those calls small.
  if (q < p || (kernel && n_theta < p)) {
    n1 <- min(n1, 12L)
    n2 <- min(n2, 12L)
  }
  x1 <- if (runif(1) < 0.85) random_matrix(n1, p, pick(numeric_types, prob = c(8, 1, 1)))
        else random_object(n1, p)
  x2 <- switch(pick(c("same", "copy", "new"), prob = c(1, 1, 4)),
               same = x1, copy = if (is_valid_matrix(x1)) x1 + 0 else x1,
               new = if (runif(1) < 0.9) random_matrix(n2, q, pick(numeric_types))
                     else random_object(n2, q))
  if (!kernel) return(list(x1 = x1, x2 = x2))
  theta <- if (runif(1) < 0.85) abs(random_numbers(n_theta)) else random_object(1L, p)
  nugget <- pick(list(0, 1e-8, runif(1), NA, 1L, TRUE, c(1, 2), NULL, "a", 1i),
                 prob = c(5, 3, 3, 1, 1, 1, 0.5, 0.5, 0.5, 0.5))
  list(x1 = x1, x2 = x2, theta = theta, nugget = nugget)
}

kernel_input_valid <- function(a, kernel) {
  valid <- is_valid_matrix(a$x1) && is_valid_matrix(a$x2) && ncol(a$x2) >= ncol(a$x1)
  if (!kernel) return(valid)
  valid && typeof(a$theta) %in% numeric_types && length(a$theta) >= ncol(a$x1) &&
    typeof(a$nugget) %in% numeric_types && length(a$nugget) == 1L
}

kernel_expected <- function(a, kernel) {
  x1 <- as_double(a$x1)
  x2 <- as_double(a$x2)
  if (!kernel) return(plain_dist(x1, x2))
  plain_kernel(x1, x2, as.double(a$theta), as.double(a$nugget))
}

# ---- cv and its callbacks --------------------------------------------------------------

# What the mocked callbacks do in the current call: each fails in its own way (or not) at
# one of its calls.
state <- new.env()

fault <- function(name) {
  state$count[[name]] <- state$count[[name]] + 1L
  if (state$count[[name]] == state$at[[name]]) state$fault[[name]] else "none"
}

signal <- function(kind) {
  switch(kind,
         error = stop("fuzzed callback error"),
         classed = stop(errorCondition("fuzzed classed error", class = "fuzz_error")),
         warning = warning("fuzzed callback warning"))
}

bad_value <- function() {
  pick(list(NULL, "a", 1i, list(), list(1, 2), c(a = 1), pairlist(theta = 1), sum,
            globalenv(), forged_matrix(c(1, 2, 3), c(2L, 2L)),
            forged_list_longer_than_names(list(theta = 1, s2 = 1, mu = 1, g = 1)),
            structure(c(theta = 1), class = "fuzz_unlisted"), data.frame(mup = 1)))
}

fake_multi <- function(args, penalty) {
  kind <- fault("multi")
  if (kind %in% c("error", "classed", "warning")) signal(kind)
  L <- length(args$lambda)
  p <- ncol(args$x)
  fit <- list(theta = matrix(runif(L * p), L, p), s2 = rep(1, L), mu = rep(0, L),
              g = rep(1e-6, L))
  switch(kind,
    shape = {
      el <- pick(c("theta", "s2", "mu", "g"))
      fit[[el]] <- pick(list(fit[[el]][seq_len(max(0, L - 1))], matrix(1, 1, 1),
                             random_forged(max(1L, L), max(1L, p)), 1:3, "x", NULL, 1i,
                             as.integer(fit[[el]]), list(1)))
      fit
    },
    names = pick(list(unname(fit), fit[c("theta", "mu", "g")], rev(fit), bad_value())),
    fit)
}

fake_kriging <- function(y, x, xx, sigma2, theta, mu, g) {
  kind <- fault("kriging")
  if (kind %in% c("error", "classed", "warning")) signal(kind)
  m <- nrow(xx)
  pred <- list(mup = rep(mu, m) + random_numbers(m) * 1e-3, Sigmap = diag(1, m),
               R = diag(1, m))
  switch(kind,
    shape = {
      pred$mup <- pick(list(numeric(max(0, m - 1)), rep(1i, m), as.character(pred$mup),
                            list(1), random_forged(max(1L, m), 1L), NULL, rep(TRUE, m)))
      pred
    },
    names = pick(list(unname(pred), pred["mup"], bad_value())),
    pred)
}

fake_score <- function(y, mu, sigma, md) {
  kind <- fault("score")
  if (kind %in% c("error", "classed", "warning")) signal(kind)
  out <- list(score = -sum((y - mu)^2), md = sum(abs(y - mu)))
  switch(kind,
         shape = list(score = pick(list(c(1, 2), numeric(), "a", list(1), NULL, 1i)), md = 1),
         names = pick(list(unname(out), out["score"], bad_value())),
         out)
}

fake_dpe <- function(y, mu, R) {
  kind <- fault("dpe")
  if (kind %in% c("error", "classed", "warning")) signal(kind)
  switch(kind, shape = , names = pick(list(c(1, 2), numeric(), "a", list(1), NULL, 1i,
                                           bad_value())),
         sum((y - mu)^2))
}

install_callbacks <- function() {
  ns <- asNamespace("Tavrin")
  for (name in c("multi", "kriging")) {
    unlockBinding(name, ns)
    assign(name, get(paste0("fake_", name)), envir = ns)
    lockBinding(name, ns)
  }
  assign("score", fake_score, envir = globalenv())
  assign("dpe", fake_dpe, envir = globalenv())
  assign("as.list.fuzz_unlisted", function(x, ...) x, envir = globalenv())
}

count_arg <- function(n, big) {
  pick(list(-1L, n, max(0L, n - 1L), n + 1L, 0L, -2L, NA_integer_, 2L, 3L, big, 2.7,
            c(1L, 2L), NULL, "3", 1i),
       prob = c(20, 3, 2, 1, 0.5, 0.3, 0.3, 3, 3, 0.2, 0.5, 0.2, 0.2, 0.2, 0.2))
}

scalar_arg <- function(valid) {
  if (runif(1) < 0.98) valid else pick(list(NA, c(valid, valid), NULL, "a", 1i, list(1)))
}

cv_args <- function() {
  n <- pick(list(0L, 1L, 2L, sample(3:25, 1)), prob = c(1, 1, 2, 12))
  p <- pick(list(0L, 1L, 2L, 3L), prob = c(1, 4, 4, 2))
  L <- pick(list(0L, 1L, 2L, 4L), prob = c(1, 3, 3, 2))
  y <- if (runif(1) < 0.9) random_numbers(n) else random_object(n, 1L)
  x <- if (runif(1) < 0.9) random_matrix(max(0L, n + pick(list(0L, 0L, 0L, 1L, -1L))), p)
       else random_object(n, p)
  initialvals <- if (runif(1) < 0.9) matrix(c(0.5, 5), 2, p) else random_object(2L, p)
  lambda <- if (runif(1) < 0.95) runif(L) else random_object(L, 1L)
  nfolds <- count_arg(n, .Machine$integer.max)
  # A fold count near 2^31 must fail at the allocation of the metric matrices, not run:
  # 1000 penalty values make them far larger than any memory.
  if (identical(nfolds, .Machine$integer.max)) lambda <- seq_len(1000)
  list(y = y, x = x, lambda = lambda, initialvals = initialvals,
       nobs = count_arg(n, 1e6L), nfolds = nfolds, ncols = count_arg(p, 1e6L),
       d = scalar_arg(p), profile = scalar_arg(TRUE), mu = scalar_arg(TRUE),
       g = scalar_arg(FALSE), fixed_g = scalar_arg(1e-6), scad = scalar_arg(TRUE),
       theta_upper = scalar_arg(100), theta_lower = scalar_arg(0),
       ignored_flag = scalar_arg(FALSE), ncores = scalar_arg(1L))
}

# Folds beyond what the data can fill make the run slow without testing more.
cv_too_slow <- function(a) {
  k <- a$nfolds
  is.numeric(k) && length(k) == 1L && !is.na(k) && k > 40 && k < .Machine$integer.max
}

arm_callbacks <- function() {
  names <- c("multi", "kriging", "score", "dpe")
  kinds <- c("none", "error", "classed", "warning", "shape", "names")
  state$count <- setNames(as.list(integer(4)), names)
  state$at <- setNames(as.list(sample.int(4L, 4L, replace = TRUE)), names)
  state$fault <- setNames(lapply(names, function(n) {
    pick(kinds, prob = c(40, 1, 0.5, 1, 2, 1))
  }), names)
}

# ---- One call ---------------------------------------------------------------------------

routines <- list(eucli_dist = Tavrin:::`_Tavrin_eucli_dist`,
                 kernel_exp = Tavrin:::`_Tavrin_kernel_exp`, cv = Tavrin:::`_Tavrin_cv`)

make_call <- function(seed) {
  set.seed(seed)
  routine <- pick(names(routines), prob = c(4, 4, 2))
  args <- if (routine == "cv") cv_args() else kernel_args(routine == "kernel_exp")
  if (routine == "cv" && cv_too_slow(args)) args$nfolds <- 3L
  list(routine = routine, args = args, warn = pick(list(0, 1, 2), prob = c(8, 1, 1)))
}

run_call <- function(call) {
  if (call$routine == "cv") arm_callbacks()
  old <- options(warn = call$warn)
  on.exit(options(old))
  invoke <- function() do.call(.Call, c(list(routines[[call$routine]]), unname(call$args)))
  muffle <- function(w) if (call$warn < 2) invokeRestart("muffleWarning")
  tryCatch(withCallingHandlers(invoke(), warning = muffle), error = identity)
}

# NULL when the result is as it must be, else a description of the difference.
check_result <- function(call, value) {
  kernel <- call$routine == "kernel_exp"
  if (call$routine == "cv" || !kernel_input_valid(call$args, kernel)) return(NULL)
  if (inherits(value, "error")) return(paste("error on valid input:", conditionMessage(value)))
  expected <- kernel_expected(call$args, kernel)
  if (!identical(value, expected, num.eq = FALSE)) return("result differs from plain R")
  NULL
}

# ---- Chunks in child processes ----------------------------------------------------------

# Outcome of one call for the tally: a result, an R error, and whether it was compared.
outcome <- function(call, value) {
  kernel <- call$routine == "kernel_exp"
  compared <- call$routine != "cv" && kernel_input_valid(call$args, kernel)
  paste(call$routine, if (inherits(value, "error")) "error" else "result",
        if (compared) "compared" else "unchecked")
}

run_chunk <- function(from, to, progress) {
  suppressPackageStartupMessages(library(Tavrin))
  install_callbacks()
  bad <- 0L
  tally <- character()
  for (seed in from:to) {
    cat(seed, "\n", file = progress)
    call <- make_call(seed)
    value <- run_call(call)
    tally <- c(tally, outcome(call, value))
    problem <- check_result(call, value)
    if (!is.null(problem)) {
      bad <- bad + 1L
      cat(sprintf("seed %d (%s): %s\n", seed, call$routine, problem))
    }
  }
  counts <- table(tally)
  cat(sprintf("tally %s %d\n", names(counts), as.integer(counts)), sep = "")
  quit(status = if (bad > 0L) 3L else 0L)
}

print_tally <- function(lines) {
  fields <- strsplit(sub("^tally ", "", lines), " ")
  kind <- vapply(fields, function(f) paste(f[1:3], collapse = " "), "")
  n <- vapply(fields, function(f) as.integer(f[4]), 0L)
  totals <- tapply(n, kind, sum)
  for (k in names(totals)) cat(sprintf("  %-32s %6d\n", k, totals[[k]]))
}

sanitizer_report <- function(text) {
  any(grepl("ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer", text))
}

run_parent <- function(calls, seed, chunk) {
  starts <- seq(seed, seed + calls - 1L, by = chunk)
  failures <- 0L
  tallies <- character()
  started <- Sys.time()
  for (from in starts) {
    to <- min(from + chunk - 1L, seed + calls - 1L)
    progress <- tempfile()
    out <- tempfile()
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(file.path(script_dir, "fuzz.R")), "--child", from, to,
                        shQuote(progress)), stdout = out, stderr = out, timeout = 900)
    text <- readLines(out, warn = FALSE)
    tallies <- c(tallies, grep("^tally ", text, value = TRUE))
    text <- grep("^tally ", text, value = TRUE, invert = TRUE)
    if (status != 0L || sanitizer_report(text)) {
      failures <- failures + 1L
      last <- if (file.exists(progress)) trimws(readLines(progress, warn = FALSE)) else "?"
      if (status == 3L && !sanitizer_report(text)) {
        cat(sprintf("FAIL: calls %d..%d: results differ from plain R\n", from, to))
      } else {
        cat(sprintf("FAIL: calls %d..%d (exit status %d): crash or sanitizer report in the call with seed %s\n",
                    from, to, status, last))
      }
      cat("  replay one call: Rscript tools/fuzz.R --replay SEED\n")
      cat(paste0("  | ", utils::tail(text, 40)), sep = "\n")
    }
    unlink(c(progress, out))
  }
  cat("calls by routine, outcome and check against plain R:\n")
  print_tally(tallies)
  secs <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("fuzz: %d calls in %d child processes, %.0f s, %d failing chunk(s)\n",
              calls, length(starts), secs, failures))
  quit(status = if (failures > 0L) 1L else 0L)
}

replay <- function(seed) {
  suppressPackageStartupMessages(library(Tavrin))
  install_callbacks()
  call <- make_call(seed)
  cat("routine:", call$routine, " warn:", call$warn, "\n")
  # Printing a malformed matrix can fail in R itself: describe it by its parts.
  for (name in names(call$args)) {
    a <- call$args[[name]]
    cat(sprintf("  %-12s %s, length %d%s\n", name, typeof(a), length(a),
                if (is.null(attr(a, "dim"))) "" else
                  paste0(", dim attribute c(", toString(attr(a, "dim")), ")")))
    tryCatch(str(a, vec.len = 3, give.head = FALSE), error = function(e) NULL)
  }
  value <- run_call(call)
  print(value)
  problem <- check_result(call, value)
  cat(if (is.null(problem)) "result: as expected\n" else paste("problem:", problem, "\n"))
}

args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "--child")) {
  run_chunk(as.integer(args[2]), as.integer(args[3]), args[4])
} else if (!is.na(option("replay", NA))) {
  replay(as.integer(option("replay", NA)))
} else {
  run_parent(as.integer(option("calls", 10000)), as.integer(option("seed", 1)),
             as.integer(option("chunk", 500)))
}
