# The approximate (nearest-neighbour) fit against the exact fit of the same design:
# test FVU (MSE / variance), coverage of nominal 95% confidence intervals, inputs zeroed
# and time. Data as in bench/vecchia-stages.R: borehole on inputs 1-8 plus 2 inert
# inputs, uniform random design (seed n), 2000 uniform test points. One row per fit is
# appended to the csv as soon as the fit ends, so a long exact fit can run on its own.
#   Rscript bench/approx-vs-dense.R 2000 vecchia none
# "vecchia-ladder" is the approximation with the exact fits' ladder of smaller nuggets
# patched in: the record of why approximate fits keep fixed_g. "vecchia-matern" is the
# approximation with kernel = "matern5_2", the family the exact fit chose. "none-fixed"
# and "vecchia-fixed" compare the two likelihoods on one model: the Gaussian family with
# the nugget fixed at 1e-6 (the approximate default fit's choices); a suffix "-mK" sets
# the approximation's neighbours per run to K (e.g. "vecchia-fixed-m40").
suppressPackageStartupMessages(library(Tavrin))

with_ladder <- function() {
  ns <- asNamespace("Tavrin")
  f <- get("smallest_fixed_nugget", ns)
  src <- sub("!is.null(margs$approx) || ", "", deparse(f), fixed = TRUE)
  stopifnot(!identical(src, deparse(f)))
  patched <- eval(parse(text = src))
  environment(patched) <- ns
  utils::assignInNamespace("smallest_fixed_nugget", patched, ns)
}
args <- commandArgs(TRUE)
n <- as.integer(args[1]); approxes <- args[-1]; d <- 10
out <- file.path("bench", "approx-vs-dense-results.csv")
set.seed(n); x <- matrix(runif(n * d), n, dimnames = list(NULL, paste0("x", 1:d)))
y <- Tavrin::borehole_flow(x[, 1:8])
xt <- matrix(runif(2000 * d), 2000, dimnames = list(NULL, paste0("x", 1:d)))
yt <- Tavrin::borehole_flow(xt[, 1:8])
for (approx in approxes) {
  if (grepl("^vecchia-ladder", approx)) with_ladder()
  m <- sub("^.*-m([0-9]+)$", "\\1", approx)
  options(tavrin.vecchia_m = if (m != approx) as.numeric(m))
  spec <- sub("-m[0-9]+$", "", approx)
  fixed <- grepl("-fixed$", spec)
  kernel <- if (spec == "vecchia-matern") "matern5_2" else if (fixed) "gaussian" else "auto"
  set.seed(1)
  t0 <- proc.time()[3]
  fit <- pgp(x, y, approx = sub("-(ladder|matern|fixed)$", "", spec), kernel = kernel,
             nugget = if (fixed) "fixed" else "auto")
  el <- proc.time()[3] - t0
  p <- predict(fit, xt, interval = "confidence")
  row <- data.frame(n = n, approx = approx, kernel = fit$settings$kernel, g = signif(fit$g, 2), seconds = round(el, 1),
                    fvu = signif(mean((p[, 1] - yt)^2) / var(yt), 3),
                    coverage = mean(yt >= p[, 2] & yt <= p[, 3]),
                    zeroed = paste(names(which(coef(fit) == 0)), collapse = " "),
                    not_active = paste(names(which(Tavrin:::input_status(fit) != "active")), collapse = " "),
                    date = format(Sys.time(), "%Y-%m-%d %H:%M"))
  print(row); print(fit)
  write.table(row, out, sep = ",", row.names = FALSE, append = file.exists(out),
              col.names = !file.exists(out))
}
