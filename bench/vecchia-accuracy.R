# The nearest-neighbour approximation against the exact likelihood on the same runs:
# default pgp() fits with approx = "none" and approx = "vecchia" of the borehole function
# on inputs 1-8 plus 2 inert dummies (d = 10), uniform random designs, 2000 uniform test
# points, one seed per size. Per fit: elapsed time, test FVU (MSE / variance), coverage of
# nominal 95% confidence intervals, the inputs zeroed.
#   Rscript bench/vecchia-accuracy.R 1000 2000        # sizes (appends to the csv)
#   TAVRIN_VA_METHODS=vecchia Rscript bench/vecchia-accuracy.R 4000
suppressPackageStartupMessages(library(Tavrin))
sizes <- as.integer(commandArgs(trailingOnly = TRUE))
methods <- strsplit(Sys.getenv("TAVRIN_VA_METHODS", "vecchia,none"), ",")[[1]]
csv <- file.path(if (dir.exists("bench")) "bench" else ".", "vecchia-accuracy-results.csv")
d <- 10
inputs <- function(n) matrix(runif(n * d), n, dimnames = list(NULL, paste0("x", seq_len(d))))

for (n in sizes) {
  set.seed(n)
  x <- inputs(n)
  y <- borehole(x[, 1:8])
  xt <- inputs(2000)
  yt <- borehole(xt[, 1:8])
  for (method in methods) {
    set.seed(1)
    time <- system.time(fit <- pgp(x, y, approx = method))[["elapsed"]]
    p <- predict(fit, xt, interval = "confidence")
    row <- data.frame(n = n, approx = method, seconds = round(time, 1),
                      fvu = signif(mean((p[, "fit"] - yt)^2) / var(yt), 3),
                      coverage = mean(yt >= p[, "lwr"] & yt <= p[, "upr"]),
                      zeroed = paste(names(which(fit$theta == 0)), collapse = " "),
                      date = format(Sys.Date()))
    print(row)
    utils::write.table(row, csv, sep = ",", row.names = FALSE, append = file.exists(csv),
                       col.names = !file.exists(csv))
  }
}
