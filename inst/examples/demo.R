# Tavrin demo: a penalised Gaussian-process emulator of the borehole function with
# four inert inputs added. Run with
#   Rscript -e 'source(system.file("examples", "demo.R", package = "Tavrin"))'
library(Tavrin)

data("borehole12", package = "Tavrin")
inputs <- borehole12[, 1:12]
cat("Training data: ", nrow(inputs), " runs of the borehole function; inputs ",
    paste(names(inputs), collapse = ", "), "\n(the last four do not affect the response)\n\n",
    sep = "")

# The folds come from R's random-number generator, so the seed fixes the fit. Six
# penalty values and one optimiser start per fit keep the demo quick; the defaults
# are 12 and two.
set.seed(1)
time <- system.time(
  fit <- pgp(inputs, borehole12$y, nfolds = 5, nlambda = 6,
             initialvals = rep(1, ncol(inputs)))
)
print(fit)
cat(sprintf("\n(fitted in %.1f s)\n", time[["elapsed"]]))

cat("\nCorrelation parameters on the inputs rescaled to [0, 1] (0: input dropped):\n")
print(signif(coef(fit), 3))
dropped <- names(which(coef(fit) == 0))
cat("Dropped inputs:", if (length(dropped)) paste(dropped, collapse = ", ") else "none",
    "\n")

# A fresh test set, uniform on the input cube.
set.seed(2024)
test <- matrix(runif(1000 * 12), ncol = 12, dimnames = list(NULL, names(inputs)))
truth <- borehole_flow(test)
pred <- predict(fit, test, interval = "confidence")
rmse <- sqrt(mean((pred[, "fit"] - truth)^2))
cover <- mean(truth >= pred[, "lwr"] & truth <= pred[, "upr"])
cat(sprintf("\nTest set of %d points: RMSE %.3f (the response has standard deviation %.1f)\n",
            length(truth), rmse, sd(truth)))
cat(sprintf("Share of test responses inside their 95%% confidence intervals: %.2f\n", cover))

png_file <- file.path(tempdir(), "tavrin-cv.png")
grDevices::png(png_file, width = 700, height = 500)
plot(fit)
invisible(grDevices::dev.off())
cat("Cross-validation curve saved to", png_file, "\n")
