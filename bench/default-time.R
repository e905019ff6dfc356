# Time and test error of a default fit against RobustGaSP's, in the same run, at the
# sizes where users compare them: pgp() in one process (ncores = 1), pgp() with its
# default two local workers (background sessions from 150 runs on; below that it runs in
# one process), and rgasp() with its defaults, on the designs
# of bench/scale.R (borehole + 2 inert inputs, d = 10, maximin Latin hypercubes), seeds
# 1-3, 2000 uniform test points.
#   Rscript bench/default-time.R [--quick] [n ...]   (default: 100 300; --quick: n = 100,
#                                                     seed 1, printed, not written)
# Sizes above 300 take seed 1 only: there one process takes many minutes per fit.
# Writes bench/default-time-results.md.
suppressPackageStartupMessages({
  library(Tavrin)
  library(RobustGaSP)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results-header.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
sizes <- as.integer(setdiff(args, "--quick"))
if (!length(sizes)) sizes <- if (quick) 100L else c(100L, 300L)
seeds <- if (quick) 1L else 1:3
d <- 10L

rows <- NULL
for (n in sizes) for (seed in if (n > 300L) seeds[1L] else seeds) {
  set.seed(n + 100000L * seed)
  x <- lhs::maximinLHS(n, d)
  colnames(x) <- paste0("x", seq_len(d))
  y <- Tavrin::borehole_flow(x)  # RobustGaSP has a borehole() of its own
  set.seed(2)
  xt <- matrix(stats::runif(2000 * d), 2000, d, dimnames = list(NULL, colnames(x)))
  yt <- Tavrin::borehole_flow(xt)
  fvu <- function(pred) mean((pred - yt)^2) / mean((yt - mean(yt))^2)
  set.seed(1)
  one <- system.time(f1 <- pgp(x, y, ncores = 1))[["elapsed"]]
  set.seed(1)
  two <- system.time(f2 <- pgp(x, y))[["elapsed"]]
  peer <- system.time(utils::capture.output(rg <- rgasp(x, y)))[["elapsed"]]
  rows <- rbind(rows, data.frame(n = n, seed = seed, one = one, default = two, rgasp = peer,
                                 identical = identical(coef(f1), coef(f2)),
                                 fvu = fvu(predict(f2, xt)),
                                 fvu_rgasp = fvu(predict(rg, xt)$mean)))
  print(rows[nrow(rows), ], row.names = FALSE)
}
med <- stats::aggregate(cbind(one, default, rgasp, fvu, fvu_rgasp) ~ n, rows, stats::median)
ratio <- stats::aggregate(cbind(r1 = one / rgasp, r2 = default / rgasp) ~ n, rows,
                          stats::median)
load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1], error = function(e) NA)
lines <- c(
  results_header("default-time.R", "A default fit's time and test error against RobustGaSP's",
                 quick),
  "",
  paste0("Load average ", load, " at the end, on a machine shared with other benchmarks; ",
         "borehole + 2 inert inputs (d = 10), maximin Latin hypercubes of `bench/scale.R`, ",
         "seeds ", paste(seeds, collapse = ", "), " (seed 1 alone above 300 runs); elapsed seconds of the fit; FVU: test ",
         "MSE over test variance at 2000 uniform points, of the default fit and of rgasp(). ",
         "Same coefficients with one process and with two workers in every case: ",
         all(rows$identical), "."),
  "",
  "| n | seed | pgp(), one process | pgp(), default (two local workers from 150 runs on) | rgasp() | default / rgasp | FVU pgp() | FVU rgasp() |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %d | %.1f | %.1f | %.1f | %.1fx | %.3g | %.3g |", rows$n, rows$seed, rows$one,
          rows$default, rows$rgasp, rows$default / rows$rgasp, rows$fvu, rows$fvu_rgasp),
  "",
  sprintf("Median at n = %d: one process %.1f s, default %.1f s, rgasp %.1f s; median ratios to rgasp %.1fx (one process) and %.1fx (default); test FVU %.3g (pgp) and %.3g (rgasp).",
          med$n, med$one, med$default, med$rgasp, ratio$r1, ratio$r2, med$fvu, med$fvu_rgasp))
if (quick) cat(lines, sep = "\n") else writeLines(lines, file.path(here, "default-time-results.md"))
