# Coverage of the 95% intervals of pgp() before and after a change of the calibration,
# design by design, beside RobustGaSP (rgasp defaults, its predict() intervals) and, on
# replicated noisy designs, hetGP (mleHomGP, mleHetGP) on the same data.
#
#   Rscript bench/calibration.R --before LIB [--after LIB] [--quick] [--workers 3]
#                               [--dir DIR]
#
# LIB: a library holding the Tavrin to measure (--after defaults to the first library of
# the path). The three groups of fits (before, after, peers) run in child processes, at
# most `workers` at a time, each with every fit on one core; with --dir, a group whose
# results DIR holds already is not rerun (a group can also be run alone, in parts:
# --group after --only SCENARIOS --out DIR/after-part.rds). Results:
# bench/calibration-results.md (overwritten).
#
# Scenarios (every design its own seed; all methods see the same data):
#   suite-n100, -n300, -n1000  bench/suite-functions.R entries (suite seeds and dummies),
#                            maximin LHS designs; hartmann6, wing-weight, gramacy-lee
#                            and dette-pepelyshev are held out from tuning
#   otl-n80                  the OTL circuit plus 4 inert inputs at 80 runs
#   small-n30                sin(5a) + b^2 with c inert, 30 uniform random runs
#   duplicated               30 runs of the same function, each present twice
#   replicated               5 replicates per site, noisy: the same function (25 sites),
#                            Friedman's plus 2 inert inputs (40 sites)
#   outlier-10sd, -1e3sd, -1e6sd   the same function, 60 uniform random runs, one response
#                            shifted by that many sd of y: our fits' warnings and the
#                            inputs print() calls active (truth: a, b)
# Coverage: the share of 2000 uniform test points whose noise-free response lies in the
# nominal 95% interval for it (ours: predict(interval = "confidence")).

this_script <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1L) normalizePath(file) else "bench/calibration.R"
}
bench_dir <- function() dirname(this_script())
source(file.path(bench_dir(), "suite-functions.R"))
source(file.path(bench_dir(), "results-header.R"))

sine3 <- function(x) sin(5 * x[, 1]) + x[, 2]^2

# ---- Designs ---------------------------------------------------------------------------

seeded <- function(seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
}

suite_design <- function(name, n, rep) {
  cat <- suite_catalogue()
  entry <- cat[[name]]
  seeded(1000L * match(name, names(cat)) + rep + 7L * n)
  d <- length(entry$lower) + entry$dummies
  x <- to_physical(lhs::maximinLHS(n, d), entry)
  y <- true_response(x, entry) + entry$noise_sd * stats::rnorm(n)
  xt <- to_physical(matrix(stats::runif(2000 * d), 2000, d), entry)
  list(x = x, y = y, xt = xt, truth = true_response(xt, entry), noisy = entry$noise_sd > 0)
}

unit_matrix <- function(m, names) {
  colnames(m) <- names
  m
}

small_design <- function(rep, twice = FALSE) {
  seeded(5000L + rep + 100L * twice)
  x <- unit_matrix(matrix(stats::runif(90), 30), c("a", "b", "c"))
  if (twice) x <- x[rep(1:30, each = 2), ]
  xt <- unit_matrix(matrix(stats::runif(6000), 2000), c("a", "b", "c"))
  list(x = x, y = sine3(x), xt = xt, truth = sine3(xt), noisy = FALSE)
}

replicated_design <- function(kind, rep) {
  seeded(7000L + rep + 100L * (kind == "friedman"))
  if (kind == "sine") {
    sites <- matrix(stats::runif(75), 25)
    f <- sine3
    sd <- 0.2
    names <- c("a", "b", "c")
  } else {
    sites <- matrix(stats::runif(280), 40)
    f <- function(x) friedman5(x[, 1:5])
    sd <- 1
    names <- paste0("x", 1:7)
  }
  x <- unit_matrix(sites[rep(seq_len(nrow(sites)), each = 5), ], names)
  xt <- unit_matrix(matrix(stats::runif(2000 * ncol(x)), 2000), names)
  list(x = x, y = f(x) + sd * stats::rnorm(nrow(x)), xt = xt, truth = f(xt), noisy = TRUE,
       replicated = TRUE)
}

outlier_design <- function(rep, shift) {
  seeded(9000L + rep)
  x <- unit_matrix(matrix(stats::runif(180), 60), c("a", "b", "c"))
  y <- sine3(x)
  y[7] <- y[7] + shift * stats::sd(y)
  xt <- unit_matrix(matrix(stats::runif(6000), 2000), c("a", "b", "c"))
  list(x = x, y = y, xt = xt, truth = sine3(xt), noisy = FALSE)
}

scenarios <- function(quick) {
  reps <- function(q, full) seq_len(if (quick) q else full)
  tuned <- c("borehole", "otl-circuit", "piston", "friedman-noisy", "welch")
  held <- c("hartmann6", "wing-weight", "gramacy-lee", "dette-pepelyshev")
  units <- list()
  add <- function(scenario, fun, rep, make) {
    units[[length(units) + 1L]] <<- list(scenario = scenario, fun = fun, rep = rep,
                                         make = make)
  }
  for (f in c(tuned, held)) for (r in reps(2, 5)) {
    add("suite-n100", f, r, call("suite_design", f, 100L, r))
  }
  for (f in c("borehole", "otl-circuit", "hartmann6", "wing-weight")) for (r in reps(1, 3)) {
    add("suite-n300", f, r, call("suite_design", f, 300L, r))
  }
  if (!quick) for (f in c("borehole", "hartmann6")) {
    add("suite-n1000", f, 1L, call("suite_design", f, 1000L, 1L))
  }
  for (r in reps(4, 9)) add("otl-n80", "otl-circuit", r, call("suite_design", "otl-circuit",
                                                                80L, r))
  for (r in reps(12, 20)) add("small-n30", "sine", r, call("small_design", r))
  for (r in reps(3, 5)) add("duplicated", "sine", r, call("small_design", r, twice = TRUE))
  for (k in c("sine", "friedman")) for (r in reps(3, 5)) {
    add("replicated", k, r, call("replicated_design", k, r))
  }
  for (shift in c(10, 1e3, 1e6)) for (r in reps(5, 10)) {
    add(sprintf("outlier-%gsd", shift), "sine", r, call("outlier_design", r, shift))
  }
  units
}

# ---- Fits ------------------------------------------------------------------------------

metrics <- function(pred, data, extra = list()) {
  t <- data$truth
  c(list(coverage = mean(pred$lwr <= t & t <= pred$upr),
         rmse = sqrt(mean((pred$fit - t)^2)) / stats::sd(t),
         width = mean(pred$upr - pred$lwr) / stats::sd(t)), extra)
}

fit_ours <- function(data) {
  warned <- character()
  fit <- withCallingHandlers(
    Tavrin::pgp(data$x, data$y, ncores = 1L),
    warning = function(w) {
      warned <<- c(warned, class(w)[1L])
      invokeRestart("muffleWarning")
    })
  p <- stats::predict(fit, data$xt, interval = "confidence")
  cal <- fit$calibration
  factor <- utils::getFromNamespace("calibration_scale", "Tavrin")(fit)
  status <- tryCatch(utils::getFromNamespace("input_status", "Tavrin")(fit),
                     error = function(e) NULL)
  metrics(list(fit = p[, "fit"], lwr = p[, "lwr"], upr = p[, "upr"]), data,
          list(factor = factor, warnings = paste(unique(warned), collapse = ","),
               active = paste(names(status)[status == "active"], collapse = ",")))
}

quietly <- function(expr) {
  utils::capture.output(value <- suppressWarnings(suppressMessages(expr)))
  value
}

fit_rgasp <- function(data) {
  m <- quietly(RobustGaSP::rgasp(design = data$x, response = data$y,
                                 nugget.est = data$noisy))
  p <- RobustGaSP::predict.rgasp(m, data$xt, interval_data = FALSE)
  metrics(list(fit = p$mean, lwr = p$lower95, upr = p$upper95), data)
}

fit_hetgp <- function(data, het) {
  fitter <- if (het) hetGP::mleHetGP else hetGP::mleHomGP
  m <- quietly(fitter(X = data$x, Z = data$y))
  p <- stats::predict(m, x = data$xt)
  half <- stats::qnorm(0.975) * sqrt(pmax(p$sd2, 0))
  metrics(list(fit = p$mean, lwr = p$mean - half, upr = p$mean + half), data)
}

group_methods <- function(group) {
  if (group != "peers") return(list(ours = fit_ours))
  list("rgasp" = fit_rgasp,
       "hetGP mleHomGP" = function(d) if (isTRUE(d$replicated)) fit_hetgp(d, FALSE),
       "hetGP mleHetGP" = function(d) if (isTRUE(d$replicated)) fit_hetgp(d, TRUE))
}

# One group's fits of every unit (of the scenarios `only`, if given), as rows saved
# after each unit; a failure is a row with its message.
run_group <- function(group, quick, out, only = NULL) {
  if (group != "peers") suppressPackageStartupMessages(library(Tavrin))
  rows <- list()
  units <- scenarios(quick)
  if (!is.null(only)) units <- Filter(function(u) u$scenario %in% only, units)
  for (u in units) {
    data <- eval(u$make)
    for (m in names(group_methods(group))) {
      seeded(u$rep)
      t <- system.time(res <- tryCatch(group_methods(group)[[m]](data),
                                       error = function(e) list(error = conditionMessage(e))))
      if (is.null(res)) next
      method <- if (group == "peers") m else group
      rows[[length(rows) + 1L]] <- utils::modifyList(
        list(scenario = u$scenario, fun = u$fun, rep = u$rep, n = nrow(data$x),
             method = method, coverage = NA_real_, rmse = NA_real_, width = NA_real_,
             factor = NA_real_, warnings = "", active = "", error = "",
             time = t[["elapsed"]]), res)
      message(sprintf("%s %s r%d %s: coverage %.3f %s", u$scenario, u$fun, u$rep, method,
                      rows[[length(rows)]]$coverage, rows[[length(rows)]]$error))
    }
    saveRDS(do.call(rbind, lapply(rows, as.data.frame, stringsAsFactors = FALSE)),
            paste0(out, ".part"))
  }
  file.rename(paste0(out, ".part"), out)
}

# ---- Summary ---------------------------------------------------------------------------

f3 <- function(v) ifelse(is.na(v), "-", formatC(v, digits = 3, format = "f"))
g3 <- function(v) ifelse(is.na(v), "-", formatC(signif(v, 3), digits = 3, format = "fg"))

md_table <- function(tab) {
  c(paste0("| ", paste(colnames(tab), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
    apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

method_order <- c("before", "after", "rgasp", "hetGP mleHomGP", "hetGP mleHetGP")

# Per (scenario, function): each method's coverage design by design, its median and
# minimum, the median RMSE / sd and (ours) the median calibration factor.
per_function <- function(rows) {
  keys <- unique(rows[c("scenario", "fun")])
  out <- list()
  for (i in seq_len(nrow(keys))) {
    r <- rows[rows$scenario == keys$scenario[i] & rows$fun == keys$fun[i], ]
    for (m in intersect(method_order, r$method)) {
      s <- r[r$method == m, ]
      s <- s[order(s$rep), ]
      out[[length(out) + 1L]] <- c(
        scenario = keys$scenario[i], "function" = keys$fun[i], n = s$n[1], method = m,
        "coverage by design" = paste(f3(s$coverage), collapse = " "),
        median = f3(stats::median(s$coverage, na.rm = TRUE)),
        min = f3(suppressWarnings(min(s$coverage, na.rm = TRUE))),
        "RMSE/sd" = g3(stats::median(s$rmse, na.rm = TRUE)),
        factor = g3(stats::median(s$factor, na.rm = TRUE)),
        failed = sum(nzchar(s$error)))
    }
  }
  do.call(rbind, out)
}

overview <- function(rows) {
  out <- list()
  for (sc in unique(rows$scenario)) for (m in intersect(method_order, rows$method)) {
    s <- rows[rows$scenario == sc & rows$method == m & !nzchar(rows$error), ]
    if (!nrow(s)) next
    out[[length(out) + 1L]] <- c(
      scenario = sc, method = m, designs = nrow(s),
      "median coverage" = f3(stats::median(s$coverage)), "min" = f3(min(s$coverage)),
      "below 0.85" = sum(s$coverage < 0.85), "median RMSE/sd" = g3(stats::median(s$rmse)),
      "median width/sd" = g3(stats::median(s$width)))
  }
  do.call(rbind, out)
}

# Ratio of after's RMSE to before's (and to hetGP's), design by design.
paired <- function(rows, a, b) {
  x <- merge(rows[rows$method == a, c("scenario", "fun", "rep", "rmse")],
             rows[rows$method == b, c("scenario", "fun", "rep", "rmse")],
             by = c("scenario", "fun", "rep"))
  if (!nrow(x)) return("-")
  q <- stats::quantile(x$rmse.x / x$rmse.y, c(0, 0.5, 1), na.rm = TRUE)
  sprintf("median %s (range %s to %s) over %d designs", g3(q[2]), g3(q[1]), g3(q[3]),
          nrow(x))
}

# Per outlier scenario and version: designs with a diagnostic warning for the outlier,
# and how often each set of inputs was reported active.
outlier_table <- function(rows) {
  out <- list()
  for (sc in unique(rows$scenario[startsWith(rows$scenario, "outlier")])) {
    for (m in c("before", "after")) {
      s <- rows[rows$scenario == sc & rows$method == m & !nzchar(rows$error), ]
      if (!nrow(s)) next
      sets <- table(ifelse(nzchar(s$active), s$active, "none"))
      out[[length(out) + 1L]] <- c(
        scenario = sc, method = m, designs = nrow(s),
        "warned (outlier)" = sum(grepl("outlier", s$warnings)),
        "reported active" = paste(sprintf("%s x%d", names(sets), sets), collapse = "; "),
        "median RMSE/sd" = g3(stats::median(s$rmse)))
    }
  }
  do.call(rbind, out)
}

write_results <- function(rows, opt) {
  warn <- rows[rows$method == "after" & nzchar(rows$warnings) &
                 !startsWith(rows$scenario, "outlier"), ]
  lines <- c(
    results_header("calibration.R", "Calibration of the 95% intervals, design by design",
                   opt$quick),
    "",
    sprintf("before: Tavrin from %s; after: from %s; RobustGaSP %s, hetGP %s.",
            opt$before, opt$after, utils::packageVersion("RobustGaSP"),
            utils::packageVersion("hetGP")),
    sprintf("Fit time in minutes, summed over the designs: %s.",
            paste(sprintf("%s %.1f", method_order, vapply(method_order, function(m) {
              sum(rows$time[rows$method == m]) / 60
            }, numeric(1))), collapse = ", ")),
    "",
    "Coverage: share of 2000 uniform test points whose noise-free response lies in the",
    "nominal 95% interval (ours: `predict(interval = \"confidence\")` of `pgp(x, y,",
    "ncores = 1)`; rgasp: its defaults, `nugget.est` for noisy data, `predict()` with",
    "`interval_data = FALSE`; hetGP: mean +- 1.96 sqrt(sd2)). RMSE/sd: test RMSE over the",
    "sd of the true test responses. factor: the calibration factor of the standard errors.",
    "hartmann6, wing-weight, gramacy-lee and dette-pepelyshev were held out from tuning.",
    "",
    "## Overview", "", md_table(overview(rows)), "",
    paste0("RMSE after / before: ", paired(rows, "after", "before"), "."),
    paste0("RMSE after / hetGP mleHomGP (replicated designs): ",
           paired(rows[rows$scenario == "replicated", ], "after", "hetGP mleHomGP"), "."),
    paste0("RMSE after / rgasp: ", paired(rows, "after", "rgasp"), "."),
    "",
    "## Per function", "", md_table(per_function(rows)), "",
    "## Gross outliers", "",
    "One response of 60 shifted; our fits' diagnostic warnings and the inputs reported",
    "active (truth: a and b active, c inert), per design.", "",
    md_table(outlier_table(rows)), "",
    "## Diagnostics raised by the after fits on the other designs", "",
    if (nrow(warn)) md_table(cbind(warn[c("scenario", "fun", "rep")],
                                   warnings = gsub("tavrin_warning_diagnostic_", "",
                                                   warn$warnings))) else "None.",
    "")
  errs <- rows[nzchar(rows$error), ]
  if (nrow(errs)) {
    lines <- c(lines, "## Failed fits", "",
               md_table(errs[c("scenario", "fun", "rep", "method", "error")]), "")
  }
  writeLines(lines, file.path(bench_dir(), "calibration-results.md"))
}

# ---- Driver ----------------------------------------------------------------------------

parse_args <- function(args) {
  value <- function(key, default) {
    i <- match(key, args)
    if (is.na(i)) default else args[i + 1L]
  }
  list(quick = "--quick" %in% args, before = value("--before", NA),
       after = value("--after", .libPaths()[1L]),
       workers = as.integer(value("--workers", "3")), group = value("--group", NA),
       out = value("--out", NA), dir = value("--dir", NA), only = value("--only", NA))
}

main <- function(args = commandArgs(TRUE)) {
  opt <- parse_args(args)
  if (!is.na(opt$group)) {
    only <- if (!is.na(opt$only)) strsplit(opt$only, ",", fixed = TRUE)[[1]]
    return(run_group(opt$group, opt$quick, opt$out, only))
  }
  if (is.na(opt$before)) stop("--before LIB is needed (a library holding the former Tavrin).")
  dir <- if (is.na(opt$dir)) tempfile("calibration-") else opt$dir
  dir.create(dir, showWarnings = FALSE)
  script <- this_script()
  lib <- c(before = opt$before, after = opt$after, peers = opt$after)
  groups <- names(lib)
  # a group whose results are in --dir already is not rerun
  pending <- groups[!file.exists(file.path(dir, paste0(groups, ".rds")))]
  running <- character()
  while (length(pending) || length(running)) {
    while (length(pending) && length(running) < opt$workers) {
      g <- pending[1L]
      pending <- pending[-1L]
      path <- paste(c(lib[[g]], .libPaths()), collapse = ":")
      system2("env", c(paste0("R_LIBS=", path), file.path(R.home("bin"), "Rscript"), script,
                       "--group", g, "--out", file.path(dir, paste0(g, ".rds")),
                       if (opt$quick) "--quick"),
              stdout = file.path(dir, paste0(g, ".log")), stderr = file.path(dir,
                                                                               paste0(g, ".log")),
              wait = FALSE)
      running <- c(running, g)
    }
    Sys.sleep(5)
    running <- running[!file.exists(file.path(dir, paste0(running, ".rds")))]
    halted <- vapply(running, function(g) {
      any(grepl("Execution halted|Fatal error", readLines(file.path(dir, paste0(g, ".log")))))
    }, logical(1))
    if (any(halted)) stop("Group ", running[halted][1L], " failed; see ", dir)
    message(format(Sys.time(), "%H:%M:%S"), " running: ", paste(running, collapse = ", "))
  }
  # every group's results in the directory, also those of a group run in parts
  # (--only, e.g. after-rest.rds); a unit measured twice counts once
  files <- list.files(dir, pattern = "^(before|after|peers).*\\.rds$", full.names = TRUE)
  parts <- lapply(files, readRDS)
  # rows written before a column was added get it empty
  columns <- unique(unlist(lapply(parts, names)))
  rows <- do.call(rbind, lapply(parts, function(p) {
    p[setdiff(columns, names(p))] <- ""
    p[columns]
  }))
  rows <- rows[!duplicated(rows[c("scenario", "fun", "rep", "method")]), ]
  write_results(rows, opt)
  message("Results in ", file.path(bench_dir(), "calibration-results.md"), "; logs in ", dir)
}

if (sys.nframe() == 0L) main()
