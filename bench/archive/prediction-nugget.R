# Would predicting with a nugget below the fitted one remove the rest of the accuracy
# floor? The default fit, then its predictions with the nugget of every grid value
# replaced by 1e-11, 1e-12 and 1e-13 (theta, mu and s2 as fitted, the calibration
# unchanged). On the suite's designs (bench/suite.R's seeds and dummies). The last
# columns ask whether the folds could tell the fits that gain from those that lose.
#
#   Rscript bench/prediction-nugget.R N FUNCTIONS [WORKERS]
#   e.g. Rscript bench/prediction-nugget.R 100 borehole,piston 8
#
# Prints one markdown row per fit; bench/prediction-nugget-results.md holds a run.
suppressPackageStartupMessages(library(Tavrin))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "suite-functions.R"))

args <- commandArgs(TRUE)
n <- as.integer(args[1])
functions <- strsplit(args[2], ",")[[1]]
workers <- if (length(args) >= 3L) as.integer(args[3]) else 1L
catalogue <- suite_catalogue()
nuggets <- c(1e-11, 1e-12, 1e-13)

# the design, noise and test points of bench/suite.R's unit (function, rep)
suite_unit <- function(entry, rep) {
  set.seed(1000L * match(entry$name, names(catalogue)) + rep, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  d <- length(entry$lower) + entry$dummies
  size <- if (!is.na(entry$n_fixed)) entry$n_fixed else n
  x <- to_physical(lhs::maximinLHS(size, d), entry)
  y <- true_response(x, entry) + entry$noise_sd * stats::rnorm(size)
  xt <- to_physical(matrix(stats::runif(2000 * d), 2000, d), entry)
  list(x = x, y = y, xt = xt, truth = true_response(xt, entry))
}

# test RMSE / sd and coverage of the 95% confidence intervals, with the fit's nugget
# or with `g` in its place
scores <- function(fit, data, g = NULL) {
  if (!is.null(g)) {
    fit$g <- g
    fit$path$g[] <- g
  }
  p <- tryCatch(predict(fit, data$xt, interval = "confidence"),
                tavrin_error = function(e) NULL)
  if (is.null(p)) return(c(NA, NA))
  t <- data$truth
  c(sqrt(mean((p[, "fit"] - t)^2)) / stats::sd(t), mean(p[, "lwr"] <= t & t <= p[, "upr"]))
}

# Could the folds tell where it pays? The held-out RMSE on the fit's own folds, each
# fold's points kriged from the others with the chosen theta, mu and s2 of all the data
# (a cheap stand-in for refitting every fold), at `g` against the fitted nugget.
heldout_ratio <- function(fit, g) {
  j <- fit$index_opt
  p <- fit$path
  ys <- (fit$y - fit$scaling$y_center) / fit$scaling$y_scale
  fold <- fit$foldid[, 1L]
  rmse <- function(nugget) {
    err <- numeric(length(ys))
    for (k in unique(fold)) {
      test <- fold == k
      m <- Tavrin:::krige(ys[!test], fit$x[!test, , drop = FALSE], fit$x[test, , drop = FALSE],
                          p$s2[j], p$theta[j, ], p$mu[j], nugget, fit$settings$kernel)$mup
      err[test] <- ys[test] - m
    }
    sqrt(mean(err^2))
  }
  rmse(g) / rmse(p$g[j])
}

one_unit <- function(fn, rep) {
  data <- suite_unit(catalogue[[fn]], rep)
  fit <- pgp(data$x, data$y, ncores = 1)
  rows <- rbind(scores(fit, data), t(vapply(nuggets, function(g) scores(fit, data, g),
                                            numeric(2))))
  sprintf("| %s | %d | %s | %s | %.3g | %s | %.3f | %.3f | %.2f | %.2f |", fn, rep,
          fit$settings$kernel, format(fit$g), rows[1, 1],
          paste(sprintf("%.3g", rows[-1, 1]), collapse = " | "), rows[1, 2], rows[3, 2],
          rows[4, 1] / rows[1, 1], heldout_ratio(fit, 1e-13))
}

units <- expand.grid(fn = functions, rep = 1:2, stringsAsFactors = FALSE)
lines <- parallel::mclapply(seq_len(nrow(units)), function(i) one_unit(units$fn[i], units$rep[i]),
                            mc.cores = workers)
cat(sprintf("n = %d\n\n", n))
cat("| function | design | family | fitted nugget | RMSE/sd as fitted |",
    paste0("at ", format(nuggets), collapse = " | "),
    "| coverage as fitted | coverage at 1e-12 | test RMSE ratio at 1e-13 |",
    "held-out RMSE ratio at 1e-13 |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
cat(unlist(lines), sep = "\n")
