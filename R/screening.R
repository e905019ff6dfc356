# Which inputs a fit reports as active.
#
# An input with theta > 0 is reported active only when it carries at least
# negligible_total of the variance of the emulator's mean (its total Sobol
# index, importance()); below that it is negligible: its theta is positive, but
# the fit's predictions hardly depend on it. On test functions with inert
# dummies at n = 100 (bench/screening-results.md), theta > 0 alone reported 6 of
# 117 inert inputs active, this rule 2, and no influential input (true total
# index above 1e-3) fell below it.
negligible_total <- 1e-3

# The total Sobol indices at the chosen fit, named by input, as the object keeps
# them for print(); NULL when rounding makes them unreliable (importance() warns
# then), and every input with theta > 0 is reported active.
chosen_importance <- function(fit) {
  imp <- tryCatch(importance_at(fit, pgp_at(fit), NULL),
                  tavrin_warning_fit = function(w) NULL)
  if (!is.null(imp)) stats::setNames(imp$total, imp$input)
}

# "active", "negligible" or "inactive" (theta = 0) for each input of the chosen
# fit, named by input.
input_status <- function(x) {
  status <- ifelse(x$theta > 0, "active", "inactive")
  total <- x$total_importance
  if (!is.null(total)) status[x$theta > 0 & total < negligible_total] <- "negligible"
  stats::setNames(status, names(x$theta))
}
