# How many neighbours do the likelihood and the predictions need? Unpenalised fits of
# borehole + 2 inert inputs at n = 600 (uniform random design) with 10, 20 and 40
# neighbours (ordering refreshed once from the first fit's theta), and the exact fit;
# each fit's theta then predicts 2000 test points by exact kriging and from 20, 60 and
# 150 nearest runs. Prints the FVU (test MSE / variance) of each.
#   Rscript bench/vecchia-neighbours.R
library(Tavrin); ns <- asNamespace("Tavrin")
n <- 600; set.seed(1); d <- 10
x <- matrix(runif(n*d), n, dimnames=list(NULL, paste0("x",1:d))); y <- borehole_flow(x[,1:8])
xt <- matrix(runif(2000*d), 2000, dimnames=list(NULL, paste0("x",1:d))); yt <- borehole_flow(xt[,1:8])
ys <- (y-mean(y))/sd(y); yts <- (yt-mean(y))/sd(y)
fvu <- function(p) mean((p-yts)^2)/var(yts)
for (m in c(10, 20, 40)) {
 a <- ns$new_fit_args(ys, x, mu=TRUE, g=FALSE, fixed_g=1e-6, profile=TRUE, scad=TRUE, initialvals=rbind(rep(0.5,d), rep(2,d)), lambda=0, theta_lower=0, theta_upper=100, approx=list(m=m, theta=NULL))
 t0 <- proc.time()[3]; f <- ns$multi_fit(a, penalty=FALSE); el <- proc.time()[3]-t0
 a$approx$theta <- f$theta[1,]
 t0 <- proc.time()[3]; f <- ns$multi_fit(a, penalty=FALSE, warm = f$theta); el2 <- proc.time()[3]-t0
 th <- f$theta[1,]
 ex <- ns$krige(ys, x, xt, f$s2, th, f$mu, f$g)$mup
 cat("fit m", m, "time", el, el2, "evals", f$evaluations, "theta", signif(th,2), "\n exact-pred FVU", fvu(ex))
 for (mp in c(20, 60, 150)) cat(" vecchia-pred m", mp, fvu(ns$krige_vecchia(ys, x, xt, f$s2, th, f$mu, f$g, "gaussian", mp)$mup))
 cat("\n")
}
a$approx <- NULL
t0 <- proc.time()[3]; f <- ns$multi_fit(a, penalty=FALSE); el <- proc.time()[3]-t0
th <- f$theta[1,]
cat("dense fit time", el, signif(th,2), "exact-pred", fvu(ns$krige(ys, x, xt, f$s2, th, f$mu, f$g)$mup))
for (mp in c(20, 60, 150)) cat(" vecchia-pred m", mp, fvu(ns$krige_vecchia(ys, x, xt, f$s2, th, f$mu, f$g, "gaussian", mp)$mup))
cat("\n")
