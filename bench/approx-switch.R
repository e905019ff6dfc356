# Where should approx = "auto" switch to the neighbour approximation? The exact default fit
# against the approximate one (approx = "vecchia", which refines its chosen fit by the
# exact likelihood up to 3000 runs) and RobustGaSP's rgasp(), in the same run, on the
# designs of bench/default-time.R (borehole + 2 inert inputs, d = 10, maximin Latin
# hypercubes), 2000 uniform test points, the default two workers.
#   Rscript bench/approx-switch.R [--quick] [n ...] [--seeds 1,2]
#       (default: 600 800 1000, seed 1; --quick: n = 300, printed, not written)
# Writes bench/approx-switch-results.md.
suppressPackageStartupMessages({
  library(Tavrin)
  library(RobustGaSP)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results-header.R"))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
at <- match("--seeds", args)
seeds <- if (is.na(at)) 1L else as.integer(strsplit(args[at + 1L], ",")[[1]])
sizes <- as.integer(args[!args %in% c("--quick", "--seeds") &
                           (is.na(at) | seq_along(args) != at + 1L)])
if (!length(sizes)) sizes <- if (quick) 300L else c(600L, 800L, 1000L)
d <- 10L

rows <- NULL
for (n in sizes) for (seed in seeds) {
  set.seed(n + 100000L * seed)
  x <- lhs::maximinLHS(n, d)
  colnames(x) <- paste0("x", seq_len(d))
  y <- Tavrin::borehole_flow(x)
  set.seed(2)
  xt <- matrix(stats::runif(2000 * d), 2000, d, dimnames = list(NULL, colnames(x)))
  yt <- Tavrin::borehole_flow(xt)
  fvu <- function(pred) mean((pred - yt)^2) / mean((yt - mean(yt))^2)
  ours <- function(approx) {
    set.seed(1)
    time <- system.time(fit <- pgp(x, y, approx = approx))[["elapsed"]]
    p <- predict(fit, xt, interval = "confidence")
    data.frame(n = n, seed = seed, method = paste0("pgp(approx = \"", approx, "\")"),
               time = time, fvu = fvu(p[, "fit"]),
               coverage = mean(yt >= p[, "lwr"] & yt <= p[, "upr"]),
               inert_zeroed = sum(fit$theta[9:10] == 0), nugget = fit$settings$fixed_g)
  }
  peer_time <- system.time(utils::capture.output(rg <- rgasp(x, y)))[["elapsed"]]
  pr <- predict(rg, xt)
  peer <- data.frame(n = n, seed = seed, method = "rgasp()", time = peer_time,
                     fvu = fvu(pr$mean), coverage = mean(yt >= pr$lower95 & yt <= pr$upper95),
                     inert_zeroed = NA, nugget = NA)
  rows <- rbind(rows, ours("none"), ours("vecchia"), peer)
  print(utils::tail(rows, 3), row.names = FALSE)
}
lines <- c(
  results_header("approx-switch.R", "The exact fit against the approximate one, beside RobustGaSP",
                 quick),
  "",
  paste0("Borehole + 2 inert inputs (d = 10), maximin Latin hypercubes of `bench/scale.R`, ",
         "seeds ", paste(seeds, collapse = ", "), "; elapsed seconds of the fit with the ",
         "default two workers on a machine shared with other benchmarks; FVU: test MSE over ",
         "test variance at 2000 uniform points; coverage of the 95% intervals of the ",
         "noise-free response (rgasp: its `lower95`/`upper95`); nugget: the fixed nugget the ",
         "fit kept."),
  "",
  "| n | seed | method | seconds | FVU | coverage | inert zeroed (of 2) | nugget |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %d | %d | %s | %.1f | %.3g | %.3f | %s | %s |", rows$n, rows$seed, rows$method,
          rows$time, rows$fvu, rows$coverage, ifelse(is.na(rows$inert_zeroed), "-",
                                                     rows$inert_zeroed),
          ifelse(is.na(rows$nugget), "-", format(rows$nugget))))
if (quick) cat(lines, sep = "\n") else writeLines(lines, file.path(here, "approx-switch-results.md"))
