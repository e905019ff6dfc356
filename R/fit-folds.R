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

# Runs closer than this in every rescaled input (inputs on [0, 1]) are copies of
# one design point: rounding of the same run, not a new one.
replicate_tolerance <- 1e-12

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
