# Cost of one evaluation of the penalised likelihood (value and gradient, and value
# alone) against the LAPACK work it cannot avoid (one Cholesky factorisation, and for
# the gradient one inverse from it), at n = 80, 320 and 1280 with d = 10. CPU time
# (user + system, best of 3), so that other load on the machine counts less.
#
#   Rscript bench/objective-cost.R

suppressPackageStartupMessages(library(Tavrin))
ns <- asNamespace("Tavrin")
d <- 10
cpu <- function(expr) {
  e <- substitute(expr)
  f <- parent.frame()
  min(replicate(3, {
    t <- system.time(eval(e, f))
    t[[1]] + t[[2]]
  }))
}
out <- NULL
for (n in c(80, 320, 1280)) {
  set.seed(n)
  x <- matrix(runif(n * d), n, d)
  y <- sin(5 * x[, 1]) + x[, 2]
  setup <- cpu(P <- ns$pair_design(x))
  obj <- ns$gp_objective(y, P, fixed_g = 1e-6, lambda = 0.01)
  reps <- c(300, 20, 2)[match(n, c(80, 320, 1280))]
  th <- rep(0.5, d)
  # a new point every time, so that nothing is served from the cache
  both <- cpu(for (i in seq_len(reps)) {
    p <- th + stats::runif(1) * 1e-9
    obj$fn(p)
    obj$gr(p)
  }) / reps
  value <- cpu(for (i in seq_len(reps)) obj$fn(th + stats::runif(1) * 1e-9)) / reps
  R <- kernel_exp(x, x, th, 1e-6)
  t_chol <- cpu(for (i in seq_len(reps)) C <- chol(R)) / reps
  t_inv <- cpu(for (i in seq_len(reps)) chol2inv(C)) / reps
  out <- rbind(out, data.frame(
    n = n, pairs_MB = round(as.numeric(object.size(P)) / 2^20, 1), setup_ms = 1e3 * setup,
    fn_gr_ms = 1e3 * both, fn_ms = 1e3 * value, chol_ms = 1e3 * t_chol,
    chol2inv_ms = 1e3 * t_inv, overhead_ms = 1e3 * (both - t_chol - t_inv)))
}
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
print(out, digits = 3, row.names = FALSE)
