# The arguments of pgp(), checked before any work is done.

# The fitting options given through `...` of a method other than the default
# one, matched by their exact names, with the defaults of pgp.default() for
# the others; `given` says which were set.
pgp_options <- function(dots, call) {
  given <- names(dots)
  if (is.null(given)) given <- rep("", length(dots))
  unknown <- !given %in% pgp_option_names
  if (any(unknown)) abort_unknown_args(given[unknown], call)
  repeated <- unique(given[duplicated(given)])
  if (length(repeated)) {
    abort_input(paste0("Each argument may be given once; ",
                       paste0("`", repeated, "`", collapse = ", "), " is repeated."), call)
  }
  values <- lapply(formals(pgp.default)[pgp_option_names], eval, environment(pgp.default))
  values[given] <- dots
  list(values = values, given = pgp_option_names %in% given)
}

# The request: every argument of pgp(), checked before any work is done, and
# never changed afterwards. The folds are drawn here (from R's generator, before
# anything else draws, so that set.seed() fixes them), and so is the subset of
# runs an approximate fit cross-validates. Fields: the checked options
# (penalty, criterion, rule, nugget, cv_engine, mu, profile, fixed_g,
# theta_bounds, ncores, nlambda, lambda_min_ratio, control, and kernel and
# approx as requested, "auto" resolved for approx only), x and y as given
# (y a matrix for a field), default_names (x had no column names),
# fixed_g_given and approx_given (set by the user), g_est (nugget =
# "estimate"), user_initialvals and initialvals (the starts, the defaults when
# the user gave none), user_lambda (NULL for the automatic grid), field
# (field_settings(), NULL for one output), sites (replicate_sites()), nfolds,
# nrepeats, foldid, loo, and cv_runs (cv_subsample(), NULL for all runs).
pgp_request <- function(x, y, options, given) {
  names(given) <- pgp_option_names
  do.call(check_pgp_args, c(list(x = x, y = y), options, list(given = given, call = call("pgp"))),
          quote = TRUE)
}

check_pgp_args <- function(x, y, lambda, nlambda, lambda_min_ratio, penalty, nfolds,
                           foldid, nrepeats, criterion, rule, mu, nugget, fixed_g,
                           profile, theta_bounds, initialvals, ncores, cv_engine,
                           kernel, approx, control, given, call) {
  s <- list(
    penalty = check_choice(penalty, c("scad", "l1"), call = call),
    criterion = check_choice(criterion, c("dpe", "mse", "score", "md"), call = call),
    rule = check_choice(rule, c("1se", "min"), call = call),
    nugget = check_choice(nugget, c("auto", "fixed", "estimate"), call = call),
    cv_engine = check_choice(cv_engine, c("r", "compiled"), call = call),
    default_names = is.null(colnames(x)),
    x = check_input_matrix(x, call = call, min_rows = 3L)
  )
  check_unique_names(colnames(x), call)
  check_input_ranges(s$x, call)
  n <- nrow(s$x)
  s$y <- check_responses(y, n, call)
  s$mu <- check_flag(mu, call = call)
  s$profile <- check_flag(profile, call = call)
  s$fixed_g <- check_number(fixed_g, 0, Inf, call = call)
  # a nugget the user set is used as it is; only the default may be lowered
  s$fixed_g_given <- given[["fixed_g"]]
  s$theta_bounds <- check_theta_bounds(theta_bounds, call)
  s$ncores <- if (is.null(ncores)) default_ncores() else check_whole(ncores, 1, Inf, call = call)
  s$g_est <- s$nugget == "estimate"
  # with "auto" the starts may come with or without a nugget column
  with_g <- s$g_est || (s$nugget == "auto" && NCOL(initialvals) == ncol(s$x) + 1L)
  s$user_initialvals <- if (!is.null(initialvals)) {
    check_initialvals_bounds(check_initialvals(initialvals, ncol(s$x), with_g, call = call),
                             ncol(s$x), s$theta_bounds, call)
  }
  s$initialvals <- if (is.null(initialvals)) default_initialvals(ncol(s$x), s$g_est) else
    s$user_initialvals[, seq_len(ncol(s$x) + s$g_est), drop = FALSE]
  s$user_lambda <- if (!is.null(lambda)) check_lambda(lambda, call)
  s$nlambda <- check_whole(nlambda, 2, max_grid_size, call = call)
  s$lambda_min_ratio <- check_number(lambda_min_ratio, 0, 1, "both", call = call)
  # the compiled engine has only mse under leave-one-out: the default follows
  if (!given[["criterion"]] && s$cv_engine == "compiled" &&
      isTRUE(is.numeric(nfolds) && length(nfolds) == 1L && nfolds == n)) {
    s$criterion <- "mse"
  }
  s$kernel <- check_choice(kernel, c("auto", kernel_choices), call = call)
  s$control <- check_control(control, call)
  s$approx_given <- given[["approx"]]
  s$approx <- resolve_approx(check_choice(approx, c("auto", "none", "vecchia"), call = call),
                             n, s$cv_engine, s$control, call)
  # The default chooses the family by likelihood, except for the compiled
  # engine, whose folds are Gaussian, and for approximate fits, where the
  # second family's fit to all the runs would cost minutes.
  if (!given[["kernel"]] && (s$cv_engine == "compiled" || s$approx == "vecchia")) {
    s$kernel <- "gaussian"
  }
  s$field <- field_settings(s, call)
  s$sites <- replicate_sites(s$x)
  check_sites(s$sites, s$fixed_g, s$nugget, call)
  s <- c(s, check_folds(nfolds, foldid, nrepeats, n, s$cv_engine, s$criterion, s$kernel, given,
                        call, s$sites))
  # drawn after the folds, so that fits of other kinds draw what they drew before
  s$cv_runs <- cv_subsample(n, s$approx, s$control$vecchia_cv_max, fit_runs(s, n))
  s
}

# nfolds, nrepeats and the fold assignment (drawn here unless given), and
# whether the run is leave-one-out.
check_folds <- function(nfolds, foldid, nrepeats, n, engine, criterion, kernel, given,
                        call, sites = seq_len(n)) {
  nrepeats <- check_whole(nrepeats, 1, Inf, call = call)
  if (!is.null(foldid)) {
    if (engine == "compiled") {
      abort_input("`foldid` cannot be used with `cv_engine = \"compiled\"`.", call)
    }
    foldid <- check_foldid(foldid, n, call = call)
    if (given[["nfolds"]] && !identical(as.integer(nfolds), max(foldid))) {
      abort_input(paste0("`nfolds` must equal the number of folds in `foldid` (",
                         max(foldid), "), not ", describe_value(nfolds), "."), call)
    }
    if (given[["nrepeats"]] && nrepeats != ncol(foldid)) {
      abort_input(paste0("`nrepeats` must equal the number of columns of `foldid` (",
                         ncol(foldid), "), not ", nrepeats, "."), call)
    }
    nfolds <- max(foldid)
  } else if (!given[["nfolds"]] && is_number(nfolds) && nfolds > n) {
    abort_input(paste0("With ", n, " observations the default of 5 cross-validation folds ",
                       "is too many: set ", fold_choices(n), "."), call)
  } else {
    nfolds <- check_whole(nfolds, 2, n, call = call)
  }
  if (is.null(foldid) && engine == "r") {
    foldid <- draw_folds(n, nfolds, nrepeats, sites)
    nfolds <- max(foldid)
  }
  largest <- if (is.null(foldid)) ceiling(n / nfolds) else max(apply(foldid, 2L, tabulate))
  if (n - largest < 2L) {
    abort_input(paste0("`nfolds` leaves fewer than 2 training points in a fold, with ", n,
                       " observations; use fewer folds."), call)
  }
  # with replicates, one site per fold is the leave-one-out of the sites
  loo <- nfolds == n || (engine == "r" && nfolds == max(sites))
  if (loo && nrepeats > 1L) {
    abort_input(paste0("`nrepeats` must be 1 with leave-one-out cross-validation, whose ",
                       "split is unique, not ", nrepeats, "."), call)
  }
  if (engine == "compiled") check_compiled(loo, nrepeats, criterion, kernel, call)
  list(nfolds = nfolds, nrepeats = nrepeats, foldid = foldid, loo = loo)
}

# The numbers of folds that leave at least 2 training points in every fold.
fold_choices <- function(n) {
  k <- Filter(function(k) n - ceiling(n / k) >= 2L, seq.int(2L, n))
  if (length(k) == 1L) return(paste0("`nfolds = ", k, "` (leave-one-out)"))
  paste0("`nfolds` to a whole number between ", min(k), " and ", max(k), " (", n,
         " is leave-one-out)")
}

# What the compiled cv() cannot do.
check_compiled <- function(loo, nrepeats, criterion, kernel, call) {
  if (kernel != "gaussian") {
    abort_input(paste0("`kernel` must be \"gaussian\" with `cv_engine = \"compiled\"`, whose ",
                       "folds are fitted with the Gaussian kernel, not \"", kernel, "\"."),
                call)
  }
  if (nrepeats > 1L) {
    abort_input("`nrepeats` must be 1 with `cv_engine = \"compiled\"`.", call)
  }
  if (loo && criterion != "mse") {
    abort_input(paste0("`criterion` must be \"mse\" for leave-one-out cross-validation ",
                       "with `cv_engine = \"compiled\"`, not \"", criterion, "\"."), call)
  }
  for (f in c("score", "dpe")) {
    if (!exists(f, envir = globalenv(), mode = "function")) {
      abort_input(paste0("`cv_engine = \"compiled\"` looks up `", f, "()` from the ",
                         "global environment: attach the package with library(Tavrin)."),
                  call)
    }
  }
}

check_theta_bounds <- function(theta_bounds, call) {
  if (!is.numeric(theta_bounds) || length(theta_bounds) != 2L ||
      !all(is.finite(theta_bounds)) || theta_bounds[1] < 0 ||
      theta_bounds[1] >= theta_bounds[2]) {
    abort_input(paste0("`theta_bounds` must be two finite numbers with 0 <= lower < upper",
                       not_value(theta_bounds)), call)
  }
  as.numeric(theta_bounds)
}

check_lambda <- function(lambda, call) {
  check_penalty_grid(lambda, "lambda", call)
  if (length(unique(lambda)) > max_grid_size) {
    abort_input(paste0("`lambda` must have at most ", max_grid_size, " distinct values, not ",
                       length(unique(lambda)), "."), call)
  }
  sort(unique(as.numeric(lambda)))
}

# Inputs are matched by name in predict(), so two columns may not share one.
check_unique_names <- function(nm, call) {
  twice <- unique(nm[duplicated(nm) & !is.na(nm) & nm != ""])
  if (length(twice)) {
    abort_input(paste0("`x` must have distinct column names; ",
                       paste0("`", twice, "`", collapse = ", "),
                       if (length(twice) > 1L) " are" else " is", " repeated."), call)
  }
}

# Each input is rescaled by its range, which must itself be a finite number.
check_input_ranges <- function(x, call) {
  wide <- which(!is.finite(apply(x, 2L, function(v) max(v) - min(v))))
  if (length(wide)) {
    k <- wide[1L]
    abort_input(paste0("`x` column `", colnames(x)[k], "` spans from ", format(min(x[, k])),
                       " to ", format(max(x[, k])), ", a range beyond the largest double; ",
                       "rescale it."), call)
  }
}

# Names in a call (names(sys.call())) that are not exactly one of `formal_names`:
# R would match them to a formal by a partial name, which the help rules out.
check_exact_names <- function(given, formal_names, call) {
  partial <- setdiff(given[nzchar(given)], formal_names)
  if (length(partial)) abort_unknown_args(partial, call)
}

# Assignment of observations to cross-validation folds.

# nrepeats independent balanced assignments of n observations to nfolds folds,
# drawn from R's random-number generator (so set.seed() reproduces them): an
# n x nrepeats integer matrix with values 1..nfolds. The folds are drawn for the
# design sites (see replicate_sites()), and every run goes with its site: a
# held-out run whose replicate stays in the training data would be predicted
# from its own copy, and the held-out errors would say the intervals are too
# wide. With distinct runs, fold sizes differ by at most one; with fewer sites
# than folds, each site is a fold.
draw_folds <- function(n, nfolds, nrepeats, sites = seq_len(n)) {
  m <- max(sites)
  nfolds <- min(nfolds, m)
  folds <- vapply(seq_len(nrepeats), function(r) sample(rep_len(seq_len(nfolds), m))[sites],
                  integer(n))
  matrix(folds, n, nrepeats)
}

# The design site of every run: runs whose inputs, rescaled to [0, 1] by their
# ranges, agree within replicate_tolerance in every column share one site
# (chains of such runs included). Sites are numbered 1, 2, ... by their first
# run. Sorting column by column within the sites found so far keeps it at
# O(d n log n).
replicate_sites <- function(x) {
  n <- nrow(x)
  site <- rep(1L, n)
  if (n < 2L) return(site)
  for (k in seq_len(ncol(x))) {
    v <- x[, k]
    span <- diff(range(v))
    if (span > 0) v <- (v - min(v)) / span
    o <- order(site, v)
    apart <- site[o][-1L] != site[o][-n] | diff(v[o]) > replicate_tolerance
    site[o] <- cumsum(c(TRUE, apart))
  }
  match(site, unique(site))
}

# The design sites as the fit needs them: at least two, since the folds hold
# out whole sites; and a fixed nugget of 0 makes the correlation matrix of
# repeated runs singular: an error that says so, rather than a jitter of
# rounding size that decides the fit and its intervals.
check_sites <- function(sites, fixed_g, nugget, call) {
  if (max(sites) < 2L) {
    abort_input(paste0("`x` must hold at least 2 distinct design points; all ",
                       length(sites), " runs repeat one."), call)
  }
  if (nugget == "estimate" || fixed_g > 0 || max(sites) == length(sites)) return(invisible())
  abort_input(paste0("`fixed_g` must be positive when runs repeat a design point (",
                     length(sites) - max(sites), " of the ", length(sites),
                     " runs do): a nugget of 0 makes their correlation matrix singular; ",
                     "use the default 1e-6, or `nugget = \"estimate\"`."), call)
}

# A user's fold assignment: a vector of length n, or an n-row matrix with one
# assignment per column (one per repeat, as returned in `foldid` by pgp()). Each
# column must use the values 1..K, every one of them, with the same K in every
# column. Returns the integer matrix.
check_foldid <- function(foldid, n, call = user_call(sys.call(-1))) {
  what <- "a vector of fold numbers 1, ..., K, one per observation"
  if (is.data.frame(foldid) || !is.numeric(foldid) ||
      !(is.null(dim(foldid)) || length(dim(foldid)) == 2L)) {
    abort_input(paste0("`foldid` must be ", what, "."), call)
  }
  foldid <- as.matrix(foldid)
  if (nrow(foldid) != n || ncol(foldid) == 0L) {
    abort_input(paste0("`foldid` must be ", what, " (", n, "), not of length ",
                       nrow(foldid), "."), call)
  }
  if (!all(is.finite(foldid)) || any(foldid != round(foldid)) || any(foldid < 1)) {
    abort_input(paste0("`foldid` must hold whole numbers from 1 up, with no missing ",
                       "values."), call)
  }
  k <- max(foldid)
  for (r in seq_len(ncol(foldid))) {
    empty <- setdiff(seq_len(k), foldid[, r])
    if (length(empty)) {
      abort_input(paste0("`foldid` must use every fold from 1 to ", k,
                         if (ncol(foldid) > 1L) paste0(" in every column"),
                         "; fold ", paste(empty, collapse = ", "), " is empty",
                         if (ncol(foldid) > 1L) paste0(" in column ", r), "."), call)
    }
  }
  if (k < 2L) abort_input("`foldid` must assign the observations to at least 2 folds.", call)
  storage.mode(foldid) <- "integer"
  dimnames(foldid) <- NULL
  foldid
}

# The responses of pgp(): a numeric vector (or one column), or a
# matrix or data frame of at least two output columns, finite, with one row
# per run.
check_responses <- function(y, n, call, arg = "y", per = "row of `x`") {
  if (is.data.frame(y) && ncol(y) > 1L) {
    if (!all(vapply(y, is.numeric, logical(1)))) {
      abort_input(paste0("`", arg, "` must have numeric output columns."), call)
    }
    y <- as.matrix(y)
  }
  if (!is.matrix(y) || ncol(y) < 2L) {
    return(check_response(y, n, arg = arg, call = call, per = per))
  }
  check_matrix_storage(y, arg, call)
  if (!is.numeric(y)) {
    abort_input(paste0("`", arg, "` must be a numeric matrix", not_value(y)), call)
  }
  if (nrow(y) != n) {
    abort_input(paste0("`", arg, "` must have ", n, " rows (one per ", per, "), not ",
                       nrow(y), "."), call)
  }
  if (!all(is.finite(y))) {
    abort_input(paste0("`", arg, "` must hold finite numbers only (no NA, NaN or Inf)."), call)
  }
  constant <- apply(y, 2L, function(v) all(v == v[1L]))
  if (all(constant)) abort_input(paste0("`", arg, "` must not be constant in every output."), call)
  storage.mode(y) <- "double"
  colnames(y) <- complete_output_names(colnames(y), ncol(y))
  rownames(y) <- NULL
  y
}

complete_output_names <- function(nm, k) {
  if (is.null(nm)) nm <- paste0("y", seq_len(k))
  blank <- is.na(nm) | nm == ""
  nm[blank] <- paste0("y", which(blank))
  make.unique(nm)
}

# The field's part of the settings (NULL for one output): the number of
# outputs and whether their variance is shared (above control$field_shared_min
# outputs, where a fit then costs what a fit of one output costs); what a field
# cannot be fitted with is refused here.
field_settings <- function(s, call) {
  if (!is.matrix(s$y)) return(NULL)
  if (s$approx == "vecchia") {
    abort_input(paste0("A fit of several outputs uses the exact likelihood, which `approx = ",
                       "\"vecchia\"` replaces", if (!s$approx_given) paste0(
                         " (chosen by `approx = \"auto\"` above ", s$control$vecchia_min_n, " runs)"),
                       "; fit fewer runs, or one output at a time."), call)
  }
  if (s$cv_engine == "compiled") {
    abort_input("`cv_engine = \"compiled\"` fits one output; use `cv_engine = \"r\"`.", call)
  }
  if (!s$profile) {
    abort_input(paste0("`profile` must be TRUE for a fit of several outputs: each output's ",
                       "process variance is profiled out."), call)
  }
  list(k = ncol(s$y), shared = ncol(s$y) > s$control$field_shared_min, outputs = colnames(s$y))
}
