# Speed of eucli_dist() and kernel_exp() on three shapes (two of them also with x2 = x1,
# the symmetric case of model fitting), against
#   - the fastest bit-identical single-threaded loops we could write
#     (bench/reference_loops.cpp, compiled here with the flags R uses for packages),
#   - peers: fields and laGP (compiled), and plain R.
# Then the peak memory of a 4000 x 4000 result.
#
#   Rscript bench/kernels.R                      # a few minutes
#   TAVRIN_BENCH_QUICK=1 Rscript bench/kernels.R # fewer rounds
#   TAVRIN_BENCH_CASES=1,3 Rscript bench/kernels.R # only these cases, no memory part
#
# Each case runs rounds in which every contender is timed once, in a new random order each
# round (repeated within the round until it has run about 40 ms), and reports medians
# over the rounds, so load from other processes falls on all contenders alike. Times are
# the CPU time of this process (user + system), which other processes on a shared machine
# disturb much less than elapsed time; median elapsed times are printed beside them.
suppressPackageStartupMessages(library(Tavrin))
quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
rounds <- if (quick) 5L else 11L

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
Rcpp::sourceCpp(file.path(script_dir, "reference_loops.cpp"))

# Plain R with the package's rounding (one vector operation per step, ascending columns):
# plain_dist() and plain_kernel(), shared with the tests.
source(file.path(script_dir, "..", "tests", "testthat", "helper-kernels.R"))

# identical() with num.eq = FALSE compares the bits (-0 against 0, NA against NaN).
same_bits <- function(a, b) identical(a, b, num.eq = FALSE)

have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
# laGP's separable Gaussian kernel covar.sep(X1, X2, d, g) = exp(-sum_k (x_k - x'_k)^2 / d_k),
# so d_k = 1 / theta_k; not every laGP version has it (1.5.10 does not).
covar_sep <- if (have("laGP") && exists("covar.sep", envir = asNamespace("laGP"))) {
  get("covar.sep", envir = asNamespace("laGP"))
}

dist_peers <- function(x1, x2) {
  peers <- list(plain_R = function() plain_dist(x1, x2))
  if (have("fields")) peers[["fields::rdist^2"]] <- function() fields::rdist(x1, x2)^2
  if (have("laGP")) peers[["laGP::distance"]] <- function() laGP::distance(x1, x2)
  peers
}
# Peers get the weights by scaling the inputs by sqrt(theta), the usual way to feed a
# separable kernel to an isotropic routine; the nugget is left out (a diagonal add).
kernel_peers <- function(x1, x2, theta, nugget) {
  peers <- list(plain_R = function() plain_kernel(x1, x2, theta, nugget))
  if (!is.null(covar_sep)) {
    peers[["laGP::covar.sep"]] <- function() covar_sep(x1, x2, d = 1 / theta, g = nugget)
  }
  s1 <- sweep(x1, 2, sqrt(theta), "*")
  s2 <- sweep(x2, 2, sqrt(theta), "*")
  if (have("fields")) {
    peers[["fields::Exp.cov(p=2)"]] <- function() fields::Exp.cov(s1, s2, aRange = 1, p = 2)
  }
  if (have("laGP")) peers[["exp(-laGP::distance)"]] <- function() exp(-laGP::distance(s1, s2))
  peers
}

# fs: named list of functions of no argument. Returns per-call medians in seconds.
# Contenders slower than `slow` seconds a call (plain R) sit out all but three rounds.
time_rounds <- function(fs, rounds, min_time = 0.04, slow = 0.25) {
  first <- vapply(fs, function(f) {
    f()
    system.time(f())[["elapsed"]]
  }, 0)
  reps <- pmax(1L, as.integer(ceiling(min_time / pmax(first, 1e-4))))
  cpu <- elapsed <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    for (i in sample(seq_along(fs))) {
      if (r > 3 && first[[i]] > slow) next
      f <- fs[[i]]
      t <- system.time(for (q in seq_len(reps[[i]])) f(), gcFirst = FALSE)
      cpu[r, i] <- (t[["user.self"]] + t[["sys.self"]]) / reps[[i]]
      elapsed[r, i] <- t[["elapsed"]] / reps[[i]]
    }
  }
  med <- function(m) apply(m, 2, median, na.rm = TRUE)
  structure(data.frame(cpu = med(cpu), elapsed = med(elapsed), row.names = names(fs)),
            rounds = cpu)
}

# Prints the table of one routine and returns its summary row. Ratios are medians over
# the rounds of the package's time over the other's time in the same round (paired, so a
# busy spell of the machine cancels out); the best reference is the fastest by median.
report <- function(title, times, package, refs, peers) {
  per_round <- attr(times, "rounds")
  ratio <- function(name) median(per_round[, package] / per_round[, name], na.rm = TRUE)
  ms <- function(x) sprintf("%8.2f", 1000 * x)
  best_ref <- refs[which.min(times[refs, "cpu"])]
  cat(sprintf("\n  %s\n  %-24s %10s %12s %9s\n", title, "", "cpu ms", "elapsed ms", "pkg/x"))
  for (name in c(package, refs, peers)) {
    tag <- if (name == best_ref) " <- best reference" else ""
    cat(sprintf("  %-24s %10s %12s %9.2f%s\n", name, ms(times[name, "cpu"]),
                ms(times[name, "elapsed"]), ratio(name), tag))
  }
  data.frame(routine = title, package_ms = 1000 * times[package, "cpu"],
             best_reference = best_ref, vs_reference = ratio(best_ref),
             worst_vs_peer = max(vapply(peers, ratio, 0)),
             fastest_peer = peers[which.min(times[peers, "cpu"])])
}

cases <- list(c(n1 = 2000, n2 = 2000, p = 10, same = 0), c(n1 = 5000, n2 = 200, p = 8, same = 0),
              c(n1 = 500, n2 = 500, p = 2, same = 0), c(n1 = 2000, n2 = 2000, p = 10, same = 1),
              c(n1 = 500, n2 = 500, p = 2, same = 1))
only <- Sys.getenv("TAVRIN_BENCH_CASES")
if (nzchar(only)) cases <- cases[as.integer(strsplit(only, ",")[[1]])]
cat(sprintf("Reference loops available here: %s\n", paste(ref_variants(TRUE), collapse = ", ")))
if (is.null(covar_sep)) cat("This laGP has no covar.sep: that kernel peer is skipped.\n")
set.seed(20240501)
summary_rows <- list()
for (cs in cases) {
  n1 <- cs[["n1"]]
  n2 <- cs[["n2"]]
  p <- cs[["p"]]
  same <- cs[["same"]] == 1
  x1 <- matrix(runif(n1 * p), n1)
  x2 <- if (same) x1 else matrix(runif(n2 * p), n2)
  theta <- runif(p, 0.5, 5)
  nugget <- if (n1 == n2) 1e-6 else 0
  variants <- ref_variants(same)
  label <- sprintf("%d/%d/%d%s", n1, n2, p, if (same) " x2=x1" else "")
  cat(sprintf("\n== n1 = %d, n2 = %d, p = %d%s\n", n1, n2, p, if (same) ", x2 = x1" else ""))

  want_d <- plain_dist(x1, x2)
  want_k <- plain_kernel(x1, x2, theta, nugget)
  same_d <- same_bits(eucli_dist(x1, x2), want_d)
  same_k <- same_bits(kernel_exp(x1, x2, theta, nugget), want_k)
  same_ref <- all(vapply(variants, function(v) {
    same_bits(ref_dist(v, x1, x2), want_d) &&
      same_bits(ref_kernel(v, x1, x2, theta, nugget), want_k)
  }, TRUE))
  cat(sprintf("  bit-identical to plain R: eucli_dist %s, kernel_exp %s, all reference loops %s\n",
              same_d, same_k, same_ref))

  refs_d <- setNames(lapply(variants, function(v) function() ref_dist(v, x1, x2)),
                     paste0("ref ", variants))
  peers_d <- dist_peers(x1, x2)
  fs <- c(list(eucli_dist = function() eucli_dist(x1, x2)), refs_d, peers_d)
  times <- time_rounds(fs, rounds)
  summary_rows[[length(summary_rows) + 1]] <- cbind(
    case = label,
    report("eucli_dist", times, "eucli_dist", names(refs_d), names(peers_d)))

  refs_k <- setNames(lapply(variants, function(v) function() ref_kernel(v, x1, x2, theta, nugget)),
                     paste0("ref ", variants))
  peers_k <- kernel_peers(x1, x2, theta, nugget)
  fs <- c(list(kernel_exp = function() kernel_exp(x1, x2, theta, nugget)), refs_k, peers_k)
  times <- time_rounds(fs, rounds)
  summary_rows[[length(summary_rows) + 1]] <- cbind(
    case = label,
    report("kernel_exp", times, "kernel_exp", names(refs_k), names(peers_k)))
  rm(want_d, want_k)
}

cat("\n== Summary (CPU-time ratios; goal: package/best reference <= 1.2, package/peer < 1)\n")
summary <- do.call(rbind, summary_rows)
summary$package_ms <- round(summary$package_ms, 2)
summary$vs_reference <- round(summary$vs_reference, 2)
summary$worst_vs_peer <- round(summary$worst_vs_peer, 3)
summary$goal_met <- summary$vs_reference <= 1.2 & summary$worst_vs_peer < 1
print(summary, row.names = FALSE)

if (nzchar(only)) quit(save = "no")

# Peak memory of one 4000 x 4000 result (122 MiB), each routine in a fresh R process so
# the peak is that call's alone: the maximum resident set size of the process, minus that
# of the same process without the call, next to R's own "max used" vector memory.
cat("\n== Peak memory, 4000 x 4000 result (p = 10)\n")
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "args <- commandArgs(TRUE)",
  "suppressPackageStartupMessages(library(Tavrin))",
  "set.seed(1); x <- matrix(runif(4000 * 10), 4000); th <- runif(10)",
  "invisible(gc(reset = TRUE))",
  "r <- switch(args[1], none = NULL, eucli_dist = eucli_dist(x, x),",
  "            kernel_exp = kernel_exp(x, x, th, 1e-6))",
  "g <- gc()",
  "cat(sprintf('%s %.1f\\n', args[1], g['Vcells', which(colnames(g) == 'max used') + 1]))"
), peak_script)
rscript <- file.path(R.home("bin"), "Rscript")
lib_paths <- paste(.libPaths(), collapse = .Platform$path.sep)
peak_of <- function(what) {
  time_v <- "/usr/bin/time"
  out <- if (file.exists(time_v)) {
    system2(time_v, c("-v", rscript, peak_script, what), stdout = TRUE, stderr = TRUE,
            env = paste0("R_LIBS=", lib_paths))
  } else {
    system2(rscript, c(peak_script, what), stdout = TRUE, stderr = TRUE,
            env = paste0("R_LIBS=", lib_paths))
  }
  rss <- grep("Maximum resident set size", out, value = TRUE)
  vmax <- grep(paste0("^", what, " "), out, value = TRUE)
  c(rss_mb = if (length(rss)) as.numeric(sub(".*: *", "", rss)) / 1024 else NA_real_,
    r_max_used_mb = if (length(vmax)) as.numeric(sub(".* ", "", vmax)) else NA_real_)
}
base <- peak_of("none")
for (what in c("eucli_dist", "kernel_exp")) {
  pk <- peak_of(what)
  cat(sprintf(paste("  %-10s  R max used (vectors) %7.1f MB   process peak RSS %7.1f MB",
                    "(%+.1f MB over an R process without the call)\n"),
              what, pk[["r_max_used_mb"]], pk[["rss_mb"]], pk[["rss_mb"]] - base[["rss_mb"]]))
}
cat(sprintf("  the inputs take %.1f MB; a 4000 x 4000 double matrix takes %.1f MB\n",
            8 * 4000 * 10 / 2^20, 8 * 4000^2 / 2^20))
