#' Print and summarise a penalised Gaussian-process fit
#'
#' `print()` shows the penalty chosen, a table of the best (`min`) and
#' one-standard-error (`1se`) grid positions of every cross-validation
#' criterion, the number of inputs with `theta > 0` at every grid value (the
#' chosen one marked `*`) and the inputs of the chosen fit in three groups:
#' active, negligible and inactive. `summary()` adds the fitted parameters,
#' each input's group and its Sobol indices (see [importance()]).
#'
#' An input is inactive when its `theta` is 0: the fit does not depend on it.
#' An input with `theta > 0` is reported active when it carries at least 0.1%
#' of the variance of the fit's predictions over the input box (its total
#' Sobol index, [importance()]) and the data support it: setting its `theta`
#' alone to 0 at the chosen fit (the other parameters held, the mean and
#' variance re-estimated) costs at least 1.35 in log-likelihood, the 95% point
#' of the likelihood-ratio test of `theta = 0` (halved; `theta = 0` is on the
#' boundary, so the statistic is a 50:50 mixture of 0 and chi-square on one
#' degree of freedom). Otherwise it is negligible: a small `theta` of an inert
#' input often stands in for a little noise, or for what a poor fit cannot
#' explain, and such an input should not be read as mattering. When rounding
#' makes the Sobol indices unreliable (a nearly singular correlation matrix),
#' the likelihood alone decides. `summary()` shows both numbers: `total`, and
#' `support`, the log-likelihood lost.
#'
#' In the table, `mse` and `dpe` are sums over a fold's held-out points
#' averaged over the folds, and `score` is larger when better: its best row is
#' labelled `max` (in `object$index` it is the row `min`, "the best", as for
#' the other criteria). After [add_runs()] the header says how many runs the
#' cross-validation saw and how many were added since. Standard errors are
#' over the folds (see [pgp()]); with `cv_engine = "compiled"` they are
#' available for `md` only.
#'
#' @param x,object A `"pgp"` object (`x` is a `"summary.pgp"` object for its
#'   print method).
#' @param digits Significant digits to print.
#' @param ... Must be empty.
#' @return `print()` returns its argument invisibly; `summary()` returns an
#'   object of class `"summary.pgp"`.
#' @seealso [pgp()], [plot.pgp()]
#' @examples
#' set.seed(1)
#' x <- matrix(runif(60), ncol = 3)
#' y <- sin(5 * x[, 1]) + x[, 2]
#' fit <- pgp(x, y, lambda = c(0, 0.01, 0.1, 1), nfolds = 3)
#' print(fit)
#' summary(fit)
#' @name pgp-methods
NULL

#' @rdname pgp-methods
#' @export
print.pgp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_pgp_object(x, call("print"))
  check_dots_empty(..., call = call("print"))
  cat(pgp_header(x), sep = "\n")
  cat("\nCross-validation over ", length(x$lambda), " penalty value",
      if (length(x$lambda) > 1L) "s", ":\n", sep = "")
  print(cv_table(x, digits), row.names = FALSE)
  cat(criteria_line(x), sep = "\n")
  cat("\nInputs with theta > 0 along the grid:\n")
  print(path_table(x, digits), quote = FALSE, right = TRUE)
  cat("\n")
  cat(active_lines(x), diagnostic_lines(x, brief = TRUE), sep = "\n")
  if (x$convergence != 0L) {
    cat("Note: the optimiser of the chosen fit ended with code ", x$convergence,
        " (see ?optim).\n", sep = "")
  }
  invisible(x)
}

#' @rdname pgp-methods
#' @export
summary.pgp <- function(object, ...) {
  check_pgp_object(object, call("summary"))
  user <- call("summary")
  check_dots_empty(..., call = user)
  imp <- importance_at(object, pgp_at(object, call = user), user)
  coefficients <- data.frame(
    theta = object$theta, theta_original = coef.pgp(object, scale = "original"),
    status = input_status(object), main = imp$main, total = imp$total,
    support = support_of(object), row.names = names(object$theta)
  )
  structure(list(
    call = object$call, header = pgp_header(object), cv_table = cv_table(object, 4L),
    coefficients = coefficients,
    parameters = if (n_outputs(object) == 1L) c(mu = object$mu, s2 = object$s2, g = object$g)
                 else c(g = object$g),
    logLik = logLik.pgp(object), convergence = object$convergence,
    lambda_range = range(object$lambda), lambda_max = object$lambda_max,
    diagnostics = diagnostic_lines(object)
  ), class = "summary.pgp")
}

#' @rdname pgp-methods
#' @export
print.summary.pgp <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots_empty(..., call = call("print"))
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$header, sep = "\n")
  cat("Grid: ", format(x$lambda_range[1], digits = digits), " to ",
      format(x$lambda_range[2], digits = digits),
      if (is.finite(x$lambda_max)) " (automatic)" else " (user)", "\n\n", sep = "")
  cat("Cross-validation:\n")
  print(x$cv_table, row.names = FALSE)
  cat("\nCorrelation parameters (theta on inputs rescaled to [0, 1], and in original units),",
      "\nSobol indices of the predictive mean (main, total; see ?importance) and the",
      "\nlog-likelihood lost by setting theta to 0 (support):\n", sep = "")
  print(format(x$coefficients, digits = digits))
  cat("\nMean, process variance and nugget:\n")
  print(signif(x$parameters, digits))
  ll <- x$logLik
  cat("\nLog-likelihood: ", format(as.numeric(ll), digits = digits),
      " (df = ", attr(ll, "df"), ")", "   optimiser code: ", x$convergence, "\n", sep = "")
  if (length(x$diagnostics)) cat("\n", paste0(x$diagnostics, "\n"), sep = "")
  invisible(x)
}

pgp_header <- function(x) {
  s <- x$settings
  c(paste0("Penalised Gaussian process: ", toupper(s$penalty), " penalty, ",
           NROW(x$y), " observations, ", length(x$theta), " inputs",
           if (n_outputs(x) > 1L) paste0(", ", n_outputs(x), " outputs",
                                         if (x$settings$field$shared) " (variance shared)")),
    paste0("Penalty chosen by ", cv_description(x), " (", x$criterion,
           ", ", x$rule, "): lambda = ", format(x$lambda_opt, digits = 4),
           " (position ", x$index_opt, " of ", length(x$lambda), ")"),
    added_runs_line(x), replicates_line(x), model_line(x))
}

# Runs that repeat a design point, which the folds keep together.
replicates_line <- function(x) {
  sites <- x$settings$n_sites
  n <- nrow(x$foldid)
  if (is.null(sites) || sites == n) return(NULL)
  paste0("Replicates: the ", n, " runs hold ", sites, " distinct design points",
         if (identical(x$settings$cv_engine, "r")) {
           "; folds drawn by pgp() keep each point's runs together"
         }, ".")
}

# The folds cover the runs the cross-validation saw, not those added since.
cv_description <- function(x) {
  n <- nrow(x$foldid)
  sites <- x$settings$n_sites
  split <- if (x$nfolds == n) {
    "leave-one-out"
  } else if (identical(x$nfolds, sites)) {
    "leave-one-design-point-out"
  } else {
    paste0(x$nfolds, "-fold")
  }
  out <- paste0(split, " cross-validation")
  if (isTRUE(x$nrepeats > 1L)) out <- paste0(out, ", ", x$nrepeats, " repeats")
  cv_runs <- x$settings$cv_runs
  if (!is.null(cv_runs)) out <- paste0(out, " on ", length(cv_runs), " of the runs")
  out
}

# After add_runs(), which runs the choice rests on (nothing otherwise).
added_runs_line <- function(x) {
  if (x$added_runs == 0L) return(NULL)
  paste0("The cross-validation saw the first ", nrow(x$foldid), " runs; ", x$added_runs,
         if (x$added_runs == 1L) " was" else " were",
         " added since without a new cross-validation.")
}

# The correlation family, the nugget (and how it was chosen) and the
# calibration factor of the predictive standard errors.
model_line <- function(x) {
  s <- x$settings
  nugget <- if (identical(x$settings$nugget_choice, "estimate")) {
    paste0("nugget estimated (g = ", format(x$g, digits = 3), ")")
  } else {
    paste0("nugget fixed at ", format(s$fixed_g))
  }
  if (identical(s$nugget, "auto")) nugget <- paste0(nugget, ", chosen by nugget = \"auto\"")
  out <- paste0("Model: ", kernel_names[[s$kernel]],
                " correlation, ", nugget)
  if (!is.null(x$calibration)) {
    factor <- range(output_calibration(x, x$index_opt))
    factor <- paste(unique(format(factor, digits = 3)), collapse = " to ")
    out <- paste0(out, "; standard errors x ", factor, " (held-out calibration",
                  if (n_outputs(x) > 1L) ", per output", ")")
  }
  c(out, kernel_line(s), approx_line(s, NROW(x$y), refined_runs(x), x$path$fit_runs),
    blas_line(s, NROW(x$y)))
}

# The likelihood, when it is the nearest-neighbour approximation, how a fit
# of n runs predicts, and on how many runs its chosen fit was refined by the
# exact likelihood (refine_chosen_exactly(); NULL: not refined), and on how
# many the path was fitted (fit_runs(); NULL: all).
approx_line <- function(s, n, refined = NULL, fitted = NULL) {
  if (!identical(s$approx, "vecchia")) return(NULL)
  paste0("Likelihood: nearest-neighbour (Vecchia) approximation, ", s$control$vecchia_m,
         " neighbours per run",
         if (!is.null(fitted)) paste0(" (the path fitted to ", fitted, " of the runs)"), ", ",
         if (predicts_by_neighbours(s, n)) {
           paste(prediction_neighbours(s$control$vecchia_m), "per prediction")
         } else "exact predictions",
         if (!is.null(refined)) {
           paste0(", the chosen fit refined by the exact likelihood",
                  if (refined < n) paste0(" of ", refined, " runs"))
         },
         if (identical(s$approx_given, FALSE)) " (approx = \"auto\")")
}

# How many runs the exact refinement of the chosen fit saw; NULL without one.
refined_runs <- function(x) {
  if (is.null(x$path$refined)) return(NULL)
  if (is.null(x$path$refined_runs)) NROW(x$y) else x$path$refined_runs
}

kernel_names <- c(gaussian = "Gaussian", matern5_2 = "Matern 5/2")

# With kernel = "auto": which family was chosen, and by how much likelihood.
kernel_line <- function(s) {
  ll <- s$kernel_loglik
  if (is.null(ll)) return(NULL)
  other <- setdiff(names(ll), s$kernel)
  paste0("Kernel chosen by kernel = \"auto\": ", kernel_names[[s$kernel]], ", whose ",
         "unpenalised log-likelihood is ", format(ll[[s$kernel]] - ll[[other]], digits = 3),
         " above the ", kernel_names[[other]], " family's")
}

# Two rows, lambda and the number of inputs with theta > 0, one column per grid
# value.
path_table <- function(x, digits) {
  out <- rbind(lambda = as.character(signif(x$lambda, digits)),
               nonzero = as.character(x$path$nzero))
  colnames(out) <- ifelse(seq_along(x$lambda) == x$index_opt, "*", "")
  out
}

# One row per criterion and rule: the grid position, its lambda, the
# cross-validated mean and its standard error.
cv_table <- function(x, digits) {
  crit <- colnames(x$index)[!is.na(x$index[1, ])]
  rows <- expand.grid(rule = c("min", "1se"), criterion = crit, stringsAsFactors = FALSE)
  idx <- x$index[cbind(rows$rule, rows$criterion)]
  # The best score is its largest value.
  best <- ifelse(rows$criterion == "score", "max", "min")
  data.frame(
    Criterion = ifelse(rows$rule == "min", rows$criterion, ""),
    Rule = ifelse(rows$rule == "min", best, rows$rule),
    Lambda = signif(x$lambda[idx], digits), Index = idx,
    Measure = format_each(x$cvm[cbind(idx, match(rows$criterion, colnames(x$cvm)))], digits),
    SE = format_each(x$cvsd[cbind(idx, match(rows$criterion, colnames(x$cvsd)))], digits),
    check.names = FALSE
  )
}

# What the table's criteria are: values per fold, over its held-out runs.
criteria_line <- function(x) {
  meaning <- c(mse = "mse = sum of squared errors",
               dpe = "dpe = sum of squared decorrelated errors",
               score = "score = Gaussian score (larger is better)",
               md = "md = Mahalanobis distance")
  shown <- meaning[intersect(names(meaning), colnames(x$index)[!is.na(x$index[1, ])])]
  strwrap(paste0("Per fold, over its held-out runs, averaged over the folds: ",
                 paste(shown, collapse = ", "), "."), width = 0.9 * getOption("width"))
}

# Each number with its own significant digits (the criteria differ in scale).
format_each <- function(v, digits) vapply(v, format, character(1), digits = digits)

active_lines <- function(x) {
  status <- input_status(x)
  named <- function(s) paste(names(status)[status == s], collapse = ", ")
  active <- sum(status == "active")
  out <- paste0("Active inputs (", active, " of ", length(status), "): ",
                if (active) named("active") else "none")
  if (any(status == "negligible")) {
    out <- c(out, paste0("Negligible inputs (theta > 0, but under ", 100 * negligible_total,
                         "% of the variance of the predictions or not supported by the ",
                         "likelihood): ", named("negligible")))
  }
  if (any(status == "inactive")) {
    out <- c(out, paste0("Inactive inputs (theta = 0): ", named("inactive")))
  }
  if (any(x$theta > 0) && all(is.na(x$total_importance))) {
    out <- c(out, paste0("The Sobol indices are spoilt by rounding at this nugget (see ",
                         "?importance): the likelihood's support alone decides which inputs ",
                         "are negligible."))
  }
  out
}
