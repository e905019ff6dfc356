# A default approximate fit of a large design, stage by stage: every call of the fitting
# core (multi_fit()) prints the elapsed time when it returns, the size of its data set,
# whether it was penalised or warm-started, and its likelihood evaluations; then the fit's
# time, the prediction time for 2000 test points, the test FVU (MSE / variance), the
# coverage of nominal 95% confidence intervals and the inputs zeroed, and print(fit).
# Data: borehole on inputs 1-8 plus 2 inert inputs, uniform random design (seed n).
#   Rscript bench/vecchia-stages.R 10000
suppressPackageStartupMessages(library(Tavrin)); ns <- asNamespace("Tavrin")
n <- as.integer(commandArgs(TRUE)[1]); d <- 10
t00 <- proc.time()[3]
suppressMessages(trace("multi_fit", where = ns, print = FALSE, exit = quote({
  r <- returnValue(); cat(sprintf("%7.1f s  multi_fit n=%d penalty=%s warm=%s evals=%d\n", proc.time()[3] - t00, length(a$y), penalty, !is.null(warm), sum(r$evaluations)))
})))
set.seed(n); x <- matrix(runif(n*d), n, dimnames=list(NULL, paste0("x",1:d))); y <- borehole_flow(x[,1:8])
xt <- matrix(runif(2000*d), 2000, dimnames=list(NULL, paste0("x",1:d))); yt <- borehole_flow(xt[,1:8])
set.seed(1)
t0 <- proc.time()[3]; fit <- pgp(x, y, approx = "vecchia"); el <- proc.time()[3]-t0
t1 <- proc.time()[3]; p <- predict(fit, xt, interval = "confidence"); el2 <- proc.time()[3]-t1
cat("n", n, "fit", el, "predict", el2, "FVU", mean((p[,1]-yt)^2)/var(yt), "cover", mean(yt >= p[,2] & yt <= p[,3]), "zeroed", names(which(fit$theta==0)), "\n")
print(fit)
# peak resident memory of this process (the workers of the folds not included)
cat(grep("VmHWM", readLines("/proc/self/status"), value = TRUE), "\n")
