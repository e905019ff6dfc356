# How small a fixed nugget at n = 300? On the designs of bench/kernel-choice.R, the
# default Gaussian fit with the nugget fixed at 1e-8 and at 1e-10, beside the default
# fit (nugget = "auto", which keeps 1e-6 above 200 runs) and RobustGaSP as recorded in
# kernel-choice-results.csv. Prints one line per fit; bench/nugget-floor-results.md
# holds a run.
suppressPackageStartupMessages(library(Tavrin))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "suite-functions.R"))

# the order of bench/kernel-choice.R, which seeds the designs
design_order <- c("borehole", "otl-circuit", "robot-arm", "piston", "ishigami",
                  "friedman-noisy", "linkletter-sine")
recorded <- read.csv(file.path(here, "kernel-choice-results.csv"))
catalogue <- suite_catalogue()
n <- 300L

for (f in c("borehole", "otl-circuit", "linkletter-sine", "piston")) for (rep in 1:2) {
  entry <- catalogue[[f]]
  entry$dummies <- 2L
  d <- length(entry$lower) + entry$dummies
  set.seed(7000L + 100L * match(f, design_order) + rep)
  x <- to_physical(lhs::maximinLHS(n, d), entry)
  y <- true_response(x, entry)
  xt <- to_physical(matrix(stats::runif(2000 * d), 2000, d), entry)
  truth <- true_response(xt, entry)
  before <- recorded[recorded$fun == f & recorded$rep == rep, ]
  for (g in c(1e-8, 1e-10)) {
    set.seed(rep)
    time <- system.time(fit <- pgp(x, y, nugget = "fixed", fixed_g = g))[["elapsed"]]
    p <- predict(fit, xt, interval = "confidence")
    fvu <- mean((p[, "fit"] - truth)^2) / mean((truth - mean(truth))^2)
    coverage <- mean(truth >= p[, "lwr"] & truth <= p[, "upr"])
    cat(sprintf(paste0("%s design %d, nugget %g: FVU %.3g (default %.3g, RobustGaSP %.3g), ",
                       "coverage %.2f, %.0f s (default %.0f s)\n"),
                f, rep, g, fvu, before$fvu_gauss, before$fvu_rgasp, coverage, time,
                before$t_gauss))
  }
}
