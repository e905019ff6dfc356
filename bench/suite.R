# Statistical-quality suite: accuracy, interval calibration and input screening of pgp()
# against DiceKriging, hetGP and RobustGaSP on standard test functions with inert inputs.
#
#   Rscript bench/suite.R [options]
#     --functions borehole,welch     catalogue entries of bench/suite-functions.R (all)
#     --reps 5                       seeded replications per function
#     --methods default,unpenalised  our variants, names from our_methods(), or none (all)
#     --variant 'dpe10:criterion=dpe,nfolds=10'   add a pgp() variant (repeatable)
#     --peers km,hetgp,rgasp         peer families, or none (all that are installed)
#     --n-per-input 5                design size per model input (Friedman tables: fixed n)
#     --n 300                        one design size for every function that does not fix n
#     --workers 1                    > 1 runs (function, replication) units in parallel
#     --out DIR                      one .rds per (unit, method); a rerun skips what is there
#     --md FILE                      the summary (bench/suite-results.md)
#     --summary                      only rewrite the summary from what --out holds
#     --note 'text'                  a line for the summary (e.g. the commit measured)
#     --quick                        smoke run: at most 3 points per input, 200 test
#                                    points, results in a temporary directory (printed)
#
# Each (function, replication) unit draws its design, noise and test points from its own
# seed, and every method starts from that seed, so units are independent and a rerun
# reproduces them (except the fold draws of pgp() versions that took them from the
# operating system). A method's definition is not part of its file name: after changing
# one, use a new --out (or delete its files).
#
# Run R with the package under test first on the library path, e.g.
#   R_LIBS=/tmp/lib-e Rscript bench/suite.R --quick --reps 1

suppressPackageStartupMessages(library(Tavrin))  # cv() finds score() and dpe() attached

bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1L) dirname(normalizePath(file)) else "bench"
}
source(file.path(bench_dir(), "suite-functions.R"))
source(file.path(bench_dir(), "results-header.R"))

# ---- Methods ---------------------------------------------------------------------------

# Our variants: pgp() argument lists. `.oracle = TRUE` marks the oracle, which refits the
# variant's grid value by value and keeps the one best on the test set.
our_methods <- function() {
  list(
    default = list(),
    unpenalised = list(lambda = 0),
    "mse/1se" = list(criterion = "mse"),
    "mse/min" = list(criterion = "mse", rule = "min"),
    "score/1se" = list(criterion = "score"),
    "score/min" = list(criterion = "score", rule = "min"),
    "dpe/1se" = list(criterion = "dpe"),
    "dpe/min" = list(criterion = "dpe", rule = "min"),
    "md/1se" = list(criterion = "md"),
    "md/min" = list(criterion = "md", rule = "min"),
    "nugget fixed" = list(nugget = "fixed"),
    "nugget estimate" = list(nugget = "estimate"),
    oracle = list(.oracle = TRUE)
  )
}

# Peers, by family, with their own recommended settings; each entry fits on the data
# and returns what score_fit() needs.
peer_methods <- function() {
  list(
    km = list("km default (matern5_2)" = function(data) fit_km(data),
              "km gauss" = function(data) fit_km(data, covtype = "gauss")),
    hetgp = list("hetGP mleHomGP (gauss)" = fit_hetgp),
    rgasp = list("rgasp default (matern_5_2)" = function(data) fit_rgasp(data),
                 "rgasp gauss (pow_exp 2)" = function(data) {
                   fit_rgasp(data, kernel_type = "pow_exp", alpha = rep(2, ncol(data$x)))
                 })
  )
}
peer_packages <- c(km = "DiceKriging", hetgp = "hetGP", rgasp = "RobustGaSP")

# ---- Command line ----------------------------------------------------------------------

parse_options <- function(args) {
  opt <- list(functions = names(suite_catalogue()), reps = 5L,
              methods = names(our_methods()), variants = list(),
              peers = names(peer_packages), n_per_input = 5, n = NA_integer_, workers = 1L,
              out = NULL, md = NULL, note = NULL, summary_only = FALSE, quick = FALSE)
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", sub("=.*$", "", args[i]))
    flag <- key %in% c("summary", "quick")
    value <- if (grepl("=", args[i])) sub("^[^=]*=", "", args[i]) else if (!flag) args[i + 1L]
    if (!flag && !grepl("=", args[i])) i <- i + 1L
    i <- i + 1L
    if (!flag && (is.null(value) || is.na(value))) stop("--", key, " needs a value.")
    split <- function(v) strsplit(v, ",", fixed = TRUE)[[1]]
    switch(key,
      functions = opt$functions <- split(value),
      reps = opt$reps <- as.integer(value),
      methods = opt$methods <- setdiff(split(value), "none"),
      variant = opt$variants <- c(opt$variants, parse_variant(value)),
      peers = opt$peers <- setdiff(split(value), "none"),
      "n-per-input" = opt$n_per_input <- as.numeric(value),
      n = opt$n <- as.integer(value),
      workers = opt$workers <- as.integer(value),
      out = opt$out <- value,
      md = opt$md <- value,
      note = opt$note <- value,
      summary = opt$summary_only <- TRUE,
      quick = opt$quick <- TRUE,
      stop("Unknown option --", key, ".")
    )
  }
  finish_options(opt)
}

# 'name:arg=value,arg=value' to list(name = list(arg = value, ...)); values are taken
# as numbers or TRUE/FALSE where they read as such, strings otherwise (never evaluated).
parse_variant <- function(text) {
  name <- sub(":.*$", "", text)
  pairs <- if (grepl(":", text)) strsplit(sub("^[^:]*:", "", text), ",")[[1]] else character()
  value_of <- function(v) {
    if (v %in% c("TRUE", "FALSE")) return(v == "TRUE")
    num <- suppressWarnings(as.numeric(v))
    if (is.na(num)) v else num
  }
  args <- lapply(sub("^[^=]*=", "", pairs), value_of)
  stats::setNames(list(stats::setNames(args, sub("=.*$", "", pairs))), name)
}

finish_options <- function(opt) {
  catalogue <- suite_catalogue()
  unknown <- setdiff(opt$functions, names(catalogue))
  if (length(unknown)) stop("Unknown function(s): ", paste(unknown, collapse = ", "))
  methods <- c(our_methods(), opt$variants)
  opt$methods <- unique(c(opt$methods, names(opt$variants)))
  unknown <- setdiff(opt$methods, names(methods))
  if (length(unknown)) stop("Unknown method(s): ", paste(unknown, collapse = ", "))
  opt$our <- methods[opt$methods]
  unknown <- setdiff(opt$peers, names(peer_packages))
  if (length(unknown)) stop("Unknown peer(s): ", paste(unknown, collapse = ", "))
  have <- vapply(peer_packages[opt$peers], requireNamespace, logical(1), quietly = TRUE)
  if (any(!have)) message("Not installed, skipped: ", paste(opt$peers[!have], collapse = ", "))
  opt$peers <- opt$peers[have]
  if (opt$quick) opt$n_per_input <- min(opt$n_per_input, 3)
  # A smoke run starts afresh in the session's temporary directory and prints its table.
  where <- if (opt$quick) tempdir() else bench_dir()
  if (is.null(opt$out)) opt$out <- file.path(where, "suite-runs")
  if (is.null(opt$md)) opt$md <- file.path(where, "suite-results.md")
  opt
}

# ---- One unit's data -------------------------------------------------------------------

unit_seed <- function(name, rep) 1000L * match(name, names(suite_catalogue())) + rep

unit_size <- function(entry, opt) {
  d <- length(entry$lower) + entry$dummies
  n <- if (!is.na(entry$n_fixed)) entry$n_fixed else
    if (!is.na(opt$n)) opt$n else round(opt$n_per_input * d)
  n_test <- if (opt$quick) min(entry$n_test, 200L) else entry$n_test
  list(d = d, n = as.integer(n), n_test = as.integer(n_test))
}

# Maximin Latin hypercube training design, uniform test points, noise on the training
# responses only: test responses are the true function.
unit_data <- function(entry, rep, opt) {
  size <- unit_size(entry, opt)
  seed <- unit_seed(entry$name, rep)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  x <- to_physical(lhs::maximinLHS(size$n, size$d), entry)
  y <- true_response(x, entry) + entry$noise_sd * stats::rnorm(size$n)
  xt <- to_physical(matrix(stats::runif(size$n_test * size$d), size$n_test, size$d), entry)
  list(x = x, y = y, xt = xt, truth = true_response(xt, entry), noisy = entry$noise_sd > 0,
       seed = seed, n = size$n)
}

# ---- Our fits --------------------------------------------------------------------------

predict_pgp_args <- function() names(formals(utils::getS3method("predict", "pgp")))

# 95% intervals for the noise-free response at grid value `s` (NULL: the fit's choice):
# predict(interval = "confidence") where predict.pgp() offers it, the normal interval
# around se.fit otherwise.
pgp_intervals <- function(fit, newdata, s = NULL, level = 0.95) {
  at <- if (!is.null(s)) list(s = s)
  if ("interval" %in% predict_pgp_args()) {
    p <- do.call(stats::predict, c(list(fit, newdata, interval = "confidence",
                                        level = level), at))
    return(list(fit = unname(p[, "fit"]), lwr = unname(p[, "lwr"]),
                upr = unname(p[, "upr"])))
  }
  p <- do.call(stats::predict, c(list(fit, newdata, se.fit = TRUE), at))
  half <- stats::qnorm(1 - (1 - level) / 2) * unname(p$se.fit)
  list(fit = unname(p$fit), lwr = unname(p$fit) - half, upr = unname(p$fit) + half)
}

run_pgp <- function(args, x, y) do.call(Tavrin::pgp, c(list(x = x, y = y), args))

test_rmse <- function(pred, truth) sqrt(mean((pred - truth)^2))

# The variant's fit, or with `.oracle` the grid value of its grid best on the test set.
fit_ours <- function(args, data) {
  if (!isTRUE(args$.oracle)) return(our_outcome(run_pgp(args, data$x, data$y)))
  args$.oracle <- NULL
  base <- run_pgp(args, data$x, data$y)
  if ("s" %in% predict_pgp_args() && !is.null(base$path)) return(oracle_on_path(base, data))
  our_outcome(oracle_by_refits(base, args, data))
}

# A fit that keeps its whole path predicts at every grid value itself.
oracle_on_path <- function(fit, data) {
  rmse <- vapply(fit$lambda, function(l) test_rmse(stats::predict(fit, data$xt, s = l),
                                                   data$truth), numeric(1))
  our_outcome(fit, which.min(rmse))
}

# Otherwise each grid value is refitted alone (two folds, since its cross-validation is
# not used) from the documented starts plus the unpenalised fit, as pgp() starts its
# own refit; the variant's own fit stands for its grid value.
oracle_by_refits <- function(base, args, data) {
  keep <- setdiff(names(args), c("lambda", "nlambda", "lambda_min_ratio", "criterion",
                                 "rule", "nfolds", "initialvals"))
  refit <- function(lam, starts) {
    run_pgp(c(list(lambda = lam, nfolds = 2L, initialvals = starts), args[keep]),
            data$x, data$y)
  }
  fits <- vector("list", length(base$lambda))
  fits[[base$index_opt]] <- base
  if (is.null(fits[[1]])) fits[[1]] <- refit(0, args$initialvals)
  starts <- args$initialvals
  if (!identical(args$nugget, "estimate")) {
    d <- ncol(data$x)
    if (is.null(starts)) starts <- rbind(rep(0.5, d), rep(5, d))
    starts <- rbind(starts, unname(fits[[1]]$theta))
  }
  for (j in which(vapply(fits, is.null, logical(1)))) fits[[j]] <- refit(base$lambda[j], starts)
  rmse <- vapply(fits, function(f) test_rmse(stats::predict(f, data$xt), data$truth),
                 numeric(1))
  fits[[which.min(rmse)]]
}

# What score_fit() needs from a fitted method: intervals on new points, which inputs it
# zeroes (NULL if it cannot), its convergence code and penalty (NA if none); for our
# fits at the chosen penalty, or at grid position j of the fit's path.
our_outcome <- function(fit, j = NULL) {
  if (is.null(j)) {
    return(list(predict = function(xt) pgp_intervals(fit, xt),
                zeroed = unname(fit$theta == 0), active = reported_active(fit),
                convergence = fit$convergence, lambda = fit$lambda_opt))
  }
  list(predict = function(xt) pgp_intervals(fit, xt, s = fit$lambda[j]),
       zeroed = unname(fit$path$theta[j, ] == 0), convergence = fit$path$convergence[j],
       lambda = fit$lambda[j])
}

# The inputs print() calls active (NULL for versions without the negligible class,
# where every input with theta > 0 is active).
reported_active <- function(fit) {
  status <- tryCatch(utils::getFromNamespace("input_status", "Tavrin"), error = function(e) NULL)
  if (is.null(status)) return(unname(fit$theta > 0))
  unname(status(fit) == "active")
}

# ---- Peer fits -------------------------------------------------------------------------

# DiceKriging: universal-kriging bounds (Student t). With an estimated nugget its
# standard deviation includes the nugget, so the noise-free interval takes it out.
fit_km <- function(data, ...) {
  km <- function(nugget) {
    suppressWarnings(DiceKriging::km(design = data.frame(data$x), response = data$y,
                                     nugget.estim = data$noisy, nugget = nugget,
                                     control = list(trace = FALSE), ...))
  }
  m <- tryCatch(km(NULL), error = function(e) NULL)
  note <- NA_character_
  if (is.null(m) && !data$noisy) {  # a numerically singular correlation matrix
    m <- km(1e-6 * stats::var(data$y))
    note <- "refitted with nugget 1e-6 var(y)"
  }
  if (is.null(m)) stop("km() failed")
  predict_km <- function(xt) {
    p <- DiceKriging::predict(m, newdata = data.frame(xt), type = "UK",
                              checkNames = FALSE, light.return = TRUE)
    if (!m@covariance@nugget.flag) return(list(fit = p$mean, lwr = p$lower95, upr = p$upper95))
    half <- stats::qt(0.975, m@n - m@p) * sqrt(pmax(p$sd^2 - m@covariance@nugget, 0))
    list(fit = p$mean, lwr = p$mean - half, upr = p$mean + half)
  }
  list(predict = predict_km, zeroed = NULL, convergence = NA_integer_, lambda = NA_real_,
       note = note)
}

# hetGP: its intervals are for the latent mean, from sd2 (without the nugget `nugs`).
fit_hetgp <- function(data) {
  m <- hetGP::mleHomGP(X = data$x, Z = data$y)
  predict_het <- function(xt) {
    p <- stats::predict(m, x = xt)
    half <- stats::qnorm(0.975) * sqrt(pmax(p$sd2, 0))
    list(fit = p$mean, lwr = p$mean - half, upr = p$mean + half)
  }
  code <- if (grepl("^CONVERGENCE", m$msg)) 0L else if (grepl("ABNORMAL", m$msg)) 52L else 1L
  list(predict = predict_het, zeroed = NULL, convergence = code, lambda = NA_real_)
}

# RobustGaSP: posterior-mode fit, its own Student-t bounds for the mean (not for data),
# and findInertInputs()'s screening (normalised inverse range below 0.1).
fit_rgasp <- function(data, ...) {
  quietly <- function(expr) {
    utils::capture.output(value <- suppressMessages(expr))
    value
  }
  m <- quietly(RobustGaSP::rgasp(design = data$x, response = data$y,
                                 nugget.est = data$noisy, ...))
  predict_rgasp <- function(xt) {
    p <- RobustGaSP::predict.rgasp(m, xt, interval_data = FALSE)
    list(fit = p$mean, lwr = p$lower95, upr = p$upper95)
  }
  inert <- quietly(RobustGaSP::findInertInputs(m)) < 0.1
  list(predict = predict_rgasp, zeroed = inert, active = !inert, convergence = NA_integer_,
       lambda = NA_real_)
}

# ---- Metrics ---------------------------------------------------------------------------

# Accuracy and the 95% interval's coverage, interval score (Gneiting & Raftery 2007,
# alpha = 0.05) and width, the last two relative to sd(truth) like the RMSE.
interval_metrics <- function(pred, truth, alpha = 0.05) {
  s <- stats::sd(truth)
  below <- truth < pred$lwr
  above <- truth > pred$upr
  score <- (pred$upr - pred$lwr) + 2 / alpha * (pred$lwr - truth) * below +
    2 / alpha * (truth - pred$upr) * above
  rmse <- sqrt(mean((pred$fit - truth)^2))
  list(rmse = rmse, rmse_rel = rmse / s, coverage = mean(!below & !above),
       interval_score = mean(score) / s, width = mean(pred$upr - pred$lwr) / s)
}

# Inert: the dummies and the inputs the formula leaves out; influential: total Sobol
# index above 1e-3. Reported active: what the method's print-out or screening calls
# active (ours: not zeroed and not negligible).
screening_metrics <- function(zeroed, entry, sobol, active = NULL) {
  inert <- c(entry$unused, length(entry$lower) + seq_len(entry$dummies))
  influential <- which(sobol > 1e-3)
  count <- function(v, idx) if (is.null(v)) NA_integer_ else sum(v[idx])
  list(inert_zeroed = count(zeroed, inert), n_inert = length(inert),
       inert_active = count(active, inert),
       influential_dropped = count(zeroed, influential),
       influential_not_active = if (is.null(active)) NA_integer_ else sum(!active[influential]),
       n_influential = length(influential))
}

# ---- One method on one unit ------------------------------------------------------------

# Fit, predict and score one method; an error in either becomes a row with the message.
score_fit <- function(fitter, data, entry, sobol) {
  set.seed(data$seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  failed <- function(e, t) list(error = conditionMessage(e), time_fit = t)
  t_fit <- system.time(out <- tryCatch(fitter(data), error = identity))[["elapsed"]]
  if (inherits(out, "error")) return(failed(out, t_fit))
  t_pred <- system.time(pred <- tryCatch(out$predict(data$xt), error = identity))[["elapsed"]]
  if (inherits(pred, "error")) return(failed(pred, t_fit))
  zeroed <- if (is.null(out$zeroed)) NA_character_ else
    paste(colnames(data$x)[out$zeroed], collapse = ",")
  c(interval_metrics(pred, data$truth), screening_metrics(out$zeroed, entry, sobol, out$active),
    list(zeroed = zeroed, convergence = as.integer(out$convergence), lambda = out$lambda,
         time_fit = t_fit, time_predict = t_pred,
         note = if (is.null(out$note)) NA_character_ else out$note))
}

row_template <- list(rmse = NA_real_, rmse_rel = NA_real_, coverage = NA_real_,
                     interval_score = NA_real_, width = NA_real_,
                     inert_zeroed = NA_integer_, n_inert = NA_integer_,
                     inert_active = NA_integer_,
                     influential_dropped = NA_integer_, influential_not_active = NA_integer_,
                     n_influential = NA_integer_,
                     zeroed = NA_character_,
                     convergence = NA_integer_, lambda = NA_real_, time_fit = NA_real_,
                     time_predict = NA_real_, note = NA_character_, error = NA_character_)

as_row <- function(result, unit, method, family, opt) {
  row <- utils::modifyList(row_template, result)
  data.frame(fun = unit$entry$name, rep = unit$rep, n = unit$n, method = method,
             family = family, row, n_per_input = opt$n_per_input, quick = opt$quick,
             stringsAsFactors = FALSE)
}

# ---- Units, files and resumption -------------------------------------------------------

row_file <- function(opt, name, n, rep, method) {
  file.path(opt$out, sprintf("%s_n%d_r%d_%s.rds", name, n, rep,
                             gsub("[^A-Za-z0-9]+", "-", method)))
}

# All methods of the run as plain data (name, family, pgp() arguments), so that units
# travel to parallel workers without closures; method_fitter() resolves them there.
run_methods <- function(opt) {
  ours <- lapply(names(opt$our), function(m) {
    list(name = m, family = "ours", args = opt$our[[m]])
  })
  peers <- lapply(opt$peers, function(p) {
    lapply(names(peer_methods()[[p]]), function(m) list(name = m, family = p))
  })
  c(ours, unlist(peers, recursive = FALSE))
}

method_fitter <- function(m) {
  if (m$family != "ours") return(peer_methods()[[m$family]][[m$name]])
  function(data) fit_ours(m$args, data)
}

run_unit <- function(unit, opt) {
  suppressPackageStartupMessages(library(Tavrin))
  data <- unit_data(unit$entry, unit$rep, opt)
  for (m in unit$methods) {
    res <- score_fit(method_fitter(m), data, unit$entry, unit$sobol)
    row <- as_row(res, unit, m$name, m$family, opt)
    file <- row_file(opt, unit$entry$name, unit$n, unit$rep, m$name)
    saveRDS(row, paste0(file, ".part"))
    file.rename(paste0(file, ".part"), file)
    message(sprintf("%s r%d %-28s RMSE/sd %.4f coverage %.3f %6.1f s%s", unit$entry$name,
                    unit$rep, m$name, row$rmse_rel, row$coverage, row$time_fit,
                    if (is.na(row$error)) "" else paste(" ERROR:", row$error)))
  }
  invisible(NULL)
}

# Total Sobol indices, computed once per function and kept beside the results.
cached_sobol <- function(entry, opt) {
  file <- file.path(opt$out, sprintf("sobol_%s.rds", entry$name))
  if (file.exists(file)) return(readRDS(file))
  s <- sobol_total(entry)
  saveRDS(s, file)
  s
}

# The (function, replication) units with the methods they still lack.
pending_units <- function(opt) {
  methods <- run_methods(opt)
  catalogue <- suite_catalogue()
  units <- list()
  for (name in opt$functions) {
    entry <- catalogue[[name]]
    sobol <- cached_sobol(entry, opt)
    n <- unit_size(entry, opt)$n
    for (rep in seq_len(opt$reps)) {
      todo <- Filter(function(m) !file.exists(row_file(opt, name, n, rep, m$name)), methods)
      if (length(todo)) {
        units[[length(units) + 1L]] <- list(entry = entry, rep = rep, n = n, sobol = sobol,
                                            methods = todo)
      }
    }
  }
  units
}

run_suite <- function(opt) {
  dir.create(opt$out, recursive = TRUE, showWarnings = FALSE)
  units <- pending_units(opt)
  message(length(units), " unit(s) to run, results in ", opt$out)
  if (opt$workers > 1L && length(units) > 1L) {
    future::plan(future::multisession, workers = opt$workers)
    on.exit(future::plan(future::sequential), add = TRUE)
    future.apply::future_lapply(units, run_unit, opt = opt, future.seed = TRUE,
                                future.packages = "Tavrin")
  } else {
    lapply(units, run_unit, opt = opt)
  }
  invisible(NULL)
}

read_rows <- function(opt) {
  files <- list.files(opt$out, pattern = "_r[0-9]+_.*\\.rds$", full.names = TRUE)
  # rows written before a column was added get it as NA
  rows <- lapply(files, function(f) utils::modifyList(as.list(row_template), as.list(readRDS(f))))
  rows <- do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE))
  if (is.null(rows)) return(NULL)
  fixed <- vapply(suite_catalogue()[rows$fun], function(e) !is.na(e$n_fixed), logical(1))
  size <- if (is.na(opt$n)) rows$n_per_input == opt$n_per_input else rows$n == opt$n | fixed
  rows[rows$fun %in% opt$functions & size & rows$quick == opt$quick, , drop = FALSE]
}

# ---- Summary ---------------------------------------------------------------------------

fmt <- function(v, digits = 3) {
  text <- formatC(signif(v, digits), digits = digits, format = "fg", flag = "#")
  ifelse(is.na(v), "-", sub("\\.$", "", text))
}
med <- function(v) if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)
quart <- function(v) {
  if (all(is.na(v))) return("-")
  q <- stats::quantile(v, c(0.25, 0.75), na.rm = TRUE, names = FALSE)
  sprintf("%s [%s, %s]", fmt(med(v)), fmt(q[1]), fmt(q[2]))
}

# One row of a function's table: medians over replications (failed fits left out and
# counted).
method_summary <- function(r, absolute) {
  ok <- is.na(r$error)
  s <- r[ok, , drop = FALSE]
  count <- function(v, of) {
    if (all(is.na(v)) || of[1] == 0) return("-")
    sprintf("%s/%d", format(round(med(v), 1)), of[1])
  }
  c(method = r$method[1],
    "RMSE/sd" = quart(s$rmse_rel),
    RMSE = if (absolute) fmt(med(s$rmse)),
    coverage = quart(s$coverage),
    "interval score/sd" = quart(s$interval_score),
    "width/sd" = fmt(med(s$width)),
    "inert zeroed" = count(s$inert_zeroed, s$n_inert),
    "inert reported active" = count(s$inert_active, s$n_inert),
    "influential dropped" = if (all(is.na(s$influential_dropped))) "-" else
      sprintf("%s (max %d)/%d", format(round(med(s$influential_dropped), 1)),
              max(s$influential_dropped), s$n_influential[1]),
    converged = convergence_cell(s$convergence),
    "time (s)" = fmt(med(s$time_fit), 2),
    lambda = fmt(med(s$lambda)),
    fits = sprintf("%d%s", nrow(r), if (any(!ok)) sprintf(" (%d failed)", sum(!ok)) else ""))
}

# "3/5 (52 x2)": fits with code 0, then the other codes and their counts.
convergence_cell <- function(codes) {
  if (all(is.na(codes))) return("-")
  other <- table(codes[codes != 0])
  sprintf("%d/%d%s", sum(codes == 0), length(codes),
          if (length(other)) sprintf(" (%s)", paste(sprintf("%s x%d", names(other), other),
                                                    collapse = ", ")) else "")
}

md_table <- function(tab) {
  c(paste0("| ", paste(colnames(tab), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
    apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

# Median over replications of the ratio of two methods' values in the same replication.
paired_ratio <- function(rows, a, b, column = "rmse_rel") {
  ok <- is.na(rows$error)
  pair <- merge(rows[ok & rows$method == a, c("rep", column)],
                rows[ok & rows$method == b, c("rep", column)], by = "rep")
  if (nrow(pair)) stats::median(pair[[2]] / pair[[3]]) else NA_real_
}

# The default fit against the issue's goals, one row per function.
overview_row <- function(rows) {
  d <- rows[rows$method == "default" & is.na(rows$error), , drop = FALSE]
  peers <- rows[rows$family != "ours" & is.na(rows$error), , drop = FALSE]
  best <- if (nrow(peers)) names(which.min(tapply(peers$rmse_rel, peers$method, med)))
  c("function" = rows$fun[1],
    "RMSE/sd" = fmt(med(d$rmse_rel)),
    "RMSE / unpenalised" = fmt(paired_ratio(rows, "default", "unpenalised")),
    "RMSE / oracle" = fmt(paired_ratio(rows, "default", "oracle")),
    "RMSE / best peer" = if (is.null(best)) "-" else
      sprintf("%s (%s)", fmt(paired_ratio(rows, "default", best)), best),
    coverage = fmt(med(d$coverage)),
    "interval score / km default" = fmt(paired_ratio(rows, "default",
                                                     "km default (matern5_2)",
                                                     "interval_score")),
    "inert zeroed" = if (!nrow(d) || !sum(d$n_inert)) "-" else
      sprintf("%.0f%%", 100 * sum(d$inert_zeroed) / sum(d$n_inert)),
    "inert reported active" = if (!nrow(d) || !sum(d$n_inert) || all(is.na(d$inert_active)))
      "-" else sprintf("%d/%d", sum(d$inert_active), sum(d$n_inert)),
    "fits dropping an influential input" = sprintf("%d/%d", sum(d$influential_dropped > 0),
                                                    nrow(d)),
    "influential reported not active" = if (!nrow(d) || all(is.na(d$influential_not_active)))
      "-" else sprintf("%d/%d", sum(d$influential_not_active, na.rm = TRUE),
                       sum(d$n_influential[!is.na(d$influential_not_active)])),
    converged = convergence_cell(d$convergence))
}

function_section <- function(rows, entry, opt) {
  order <- unique(c(names(opt$our), rows$method[rows$family == "ours"],
                    unlist(lapply(peer_methods(), names), use.names = FALSE)))
  by_method <- split(rows, factor(rows$method, levels = intersect(order, rows$method)))
  tab <- do.call(rbind, lapply(by_method, method_summary,
                               absolute = grepl("^friedman", entry$name)))
  sobol <- readRDS(file.path(opt$out, sprintf("sobol_%s.rds", entry$name)))
  notes <- unique(stats::na.omit(rows$note))
  c(sprintf("## %s", entry$name), "",
    sprintf("%s; %d model inputs, n = %d, %d test points, %d replications.", entry$about,
            length(entry$lower) + entry$dummies, rows$n[1], unit_size(entry, opt)$n_test,
            length(unique(rows$rep))),
    sprintf("Influential (total Sobol index > 1e-3): %s.",
            paste(sprintf("%s %.3g", names(sobol)[sobol > 1e-3], sobol[sobol > 1e-3]),
                  collapse = ", ")),
    if (length(notes)) sprintf("Peer notes: %s (%d fits).", notes,
                               vapply(notes, function(n) sum(rows$note %in% n), 1L)),
    "", md_table(tab), "")
}

preamble <- function(rows, opt) {
  c(results_header("suite.R", "Statistical-quality suite", opt$quick),
    "",
    sprintf("%s unless a function fixes n. Peers: DiceKriging %s, hetGP %s, RobustGaSP %s.",
            if (is.na(opt$n)) sprintf("%g design points per model input", opt$n_per_input) else
              sprintf("n = %d design points", opt$n),
            pkg_version("DiceKriging"), pkg_version("hetGP"), pkg_version("RobustGaSP")),
    if (!is.null(opt$note)) c("", opt$note),
    "",
    "How to read:",
    "- Each replication draws a maximin Latin hypercube design (lhs::maximinLHS) on the unit",
    "  cube, maps it to the function's box (dummies stay on [0, 1]) and uniform test points.",
    "  Every method sees the same data; inputs are given in physical units.",
    "- Cells are medians over replications, with quartiles in brackets. RMSE, interval",
    "  score and mean interval width are divided by sd of the true test responses.",
    "- Coverage: share of test points whose TRUE response lies in the nominal 95% interval.",
    "  For the noisy function, too: every method's interval is for the noise-free response",
    "  (ours: predict(interval = \"confidence\") or fit +- 1.96 se.fit; km: its universal",
    "  kriging bounds with the nugget taken out of the variance; hetGP: mean +- 1.96",
    "  sqrt(sd2); RobustGaSP: predict(interval_data = FALSE)).",
    "- Interval score (Gneiting & Raftery 2007, alpha = 0.05): width plus 2 / alpha times",
    "  the miss; smaller is better; it rewards short intervals only when they cover.",
    "- Inert zeroed: median number of inert inputs (the dummies plus any the formula leaves",
    "  out) with theta exactly 0 (ours) or flagged by findInertInputs() (RobustGaSP), out of",
    "  all inert inputs; \"-\" where a method cannot zero an input.",
    "- Inert reported active: the same for inert inputs the method calls active (ours:",
    "  print()'s active class: theta > 0, at least 0.1% of the variance of the mean and",
    "  supported by the likelihood; RobustGaSP: not flagged by findInertInputs()); \"-\"",
    "  where not recorded.",
    "- Influential dropped: the same for inputs whose total Sobol index exceeds 1e-3",
    "  (Jansen's estimator, 1e5 points per sample); median, worst replication, out of all.",
    "  Influential reported not active: such inputs outside the active class, summed.",
    "- Converged: final fits with optimiser code 0 (ours: fit$convergence; hetGP: its",
    "  L-BFGS-B message); \"-\" where the peer does not report one.",
    "- Time: median seconds of the fit (prediction excluded); the oracle's includes the",
    "  refits it needs. lambda: median penalty chosen.",
    "- Our variants are pgp() with the arguments named (default: `pgp(x, y)` of the",
    "  version measured; unpenalised: `lambda = 0`; crit/rule: `criterion`, `rule`;",
    "  nugget: `nugget`). Oracle: the value of the default fit's grid that is best on the",
    "  test set, predicted from the fit's path where predict() takes `s`, otherwise",
    "  refitted at each grid value from the starts pgp() uses. Versions that draw folds",
    "  from the operating system differ slightly between reruns; later ones do not.",
    "")
}

pkg_version <- function(p) {
  if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p)) else "-"
}

write_summary <- function(opt) {
  rows <- read_rows(opt)
  if (is.null(rows) || !nrow(rows)) stop("No results in ", opt$out)
  catalogue <- suite_catalogue()
  sections <- lapply(intersect(opt$functions, rows$fun), function(name) {
    function_section(rows[rows$fun == name, , drop = FALSE], catalogue[[name]], opt)
  })
  overview <- do.call(rbind, lapply(split(rows, factor(rows$fun, unique(rows$fun))),
                                    overview_row))
  overview <- overview[intersect(opt$functions, rownames(overview)), , drop = FALSE]
  lines <- c(preamble(rows, opt), "## The default fit at a glance", "",
             "Ratios are medians over replications of the per-replication ratio.", "",
             md_table(overview), "", unlist(sections))
  writeLines(lines, opt$md)
  if (opt$quick) writeLines(lines) else message("Summary written to ", opt$md)
  invisible(lines)
}

main <- function(args = commandArgs(trailingOnly = TRUE)) {
  opt <- parse_options(args)
  started <- Sys.time()
  if (!opt$summary_only) run_suite(opt)
  write_summary(opt)
  message(sprintf("Done in %.1f min.", as.numeric(difftime(Sys.time(), started,
                                                            units = "mins"))))
}

if (sys.nframe() == 0L) main()
