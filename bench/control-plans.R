# Does a fit with a non-default control give the same result under every plan?
# The same seeded fit, with the pairs of the likelihood not stored
# (pair_budget_mb = 0) and every task on a worker (parallel_min_n = 0), under
# ncores = 1, two background sessions and two forked workers; its path,
# curves and predictions compared bit for bit with the one-process fit.
#   Rscript bench/control-plans.R [--quick] [--options]
# --options sets the two values by options(tavrin.*) instead of pgp_control(),
# which is how a version without the control was tuned (run it with such a
# version installed to see whether its workers saw the options).
args <- commandArgs(TRUE)
quick <- "--quick" %in% args
by_options <- "--options" %in% args
suppressPackageStartupMessages(library(Tavrin))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results-header.R"))

n <- if (quick) 100 else 300
set.seed(1)
x <- matrix(runif(n * 6), n, 6, dimnames = list(NULL, paste0("x", 1:6)))
y <- sin(5 * x[, 1]) + x[, 2]^2 + 0.5 * x[, 3] * x[, 4]
newdata <- matrix(runif(200 * 6), 200, 6, dimnames = list(NULL, colnames(x)))

fit_under <- function(plan) {
  plan()
  on.exit(future::plan(future::sequential))
  set.seed(2)
  fit <- if (by_options) {
    old <- options(tavrin.pair_budget_mb = 0, tavrin.parallel_min_n = 0)
    on.exit(options(old), add = TRUE)
    pgp(x, y, nlambda = 6, ncores = 1)
  } else {
    pgp(x, y, nlambda = 6, ncores = 1,
        control = pgp_control(pair_budget_mb = 0, parallel_min_n = 0))
  }
  list(path = fit$path[c("theta", "g", "loglik")], cvm = fit$cvm,
       predict = predict(fit, newdata, se.fit = TRUE))
}

plans <- list(
  "ncores = 1" = function() future::plan(future::sequential),
  "2 background sessions" = function() future::plan(future::multisession, workers = 2),
  "2 forked workers" = function() future::plan(future::multicore, workers = 2)
)
fits <- lapply(plans, fit_under)
rows <- vapply(names(fits)[-1], function(p) {
  same <- vapply(names(fits[[1]]), function(q) identical(fits[[p]][[q]], fits[[1]][[q]]),
                 logical(1))
  moved <- max(abs(fits[[p]]$predict$fit - fits[[1]]$predict$fit))
  sprintf("| %s | %s | %s | %s | %.3g |", p, same[["path"]], same[["cvm"]], same[["predict"]],
          moved)
}, "")

out <- c(results_header("control-plans.R", "Non-default control under every plan", quick), "",
         sprintf("n = %d runs, 6 inputs, nlambda = 6; %s.", n,
                 if (by_options) "options(tavrin.pair_budget_mb = 0, tavrin.parallel_min_n = 0)"
                 else "control = pgp_control(pair_budget_mb = 0, parallel_min_n = 0)"),
         "Each plan's fit against the fit with ncores = 1 (identical: bit for bit).", "",
         "| plan | path identical | curves identical | predictions identical | largest prediction change |",
         "|---|---|---|---|---|", rows)
if (!quick && !by_options) writeLines(out, file.path(here, "control-plans-results.md"))
writeLines(out)
