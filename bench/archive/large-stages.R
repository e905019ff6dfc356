# Where the time of a default approximate fit goes, stage by stage: the data of
# bench/scale.R (borehole + 2 inert inputs, d = 10, uniform design, seed 1, 2000 test
# points) at N runs, one default pgp() fit with ncores = 1 (so that Rprof sees every
# stage) and predict(interval = "confidence"), Rprof'd to PROF; the fit saved to OUT.
#   N=10000 PROF=/tmp/p.out OUT=/tmp/f.rds R_LIBS=/tmp/lib Rscript bench/archive/large-stages.R
# then summaryRprof(PROF)$by.total for the stages (choose_pgp_model, engine_on_runs,
# refine_chosen_exactly, kept_kriging_weights, fit_diagnostics, ...).
suppressPackageStartupMessages(library(Tavrin))
n <- as.integer(Sys.getenv("N", "10000")); d <- 10; seed <- 1
set.seed(1000L * seed + 7L); xt <- matrix(runif(2000 * d), 2000, d)
set.seed(n + 100000L * seed); x <- matrix(runif(n * d), n, d)
colnames(x) <- colnames(xt) <- paste0("x", 1:d)
y <- borehole_flow(x); yt <- borehole_flow(xt)
set.seed(seed)
Rprof(Sys.getenv("PROF"), interval = 0.1)
t0 <- proc.time()[[3]]
f <- pgp(x, y, ncores = 1)
t1 <- proc.time()[[3]]
p <- predict(f, xt, interval = "confidence")
t2 <- proc.time()[[3]]
Rprof(NULL)
cat(sprintf("n %d fit %.1f predict %.1f fvu %.3g cov %.3f theta9-10 %s kernel %s g %s\n", n, t1-t0, t2-t1,
  mean((p[,"fit"]-yt)^2)/var(yt), mean(yt>=p[,"lwr"] & yt<=p[,"upr"]), paste(coef(f)[9:10], collapse=","), f$settings$kernel, f$settings$nugget))
saveRDS(f, Sys.getenv("OUT"))
