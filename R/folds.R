# Assignment of observations to cross-validation folds.

# nrepeats independent balanced assignments of n observations to nfolds folds,
# drawn from R's random-number generator (so set.seed() reproduces them): an
# n x nrepeats integer matrix with values 1..nfolds, fold sizes differing by at
# most one.
draw_folds <- function(n, nfolds, nrepeats) {
  folds <- vapply(seq_len(nrepeats), function(r) sample(rep_len(seq_len(nfolds), n)),
                  integer(n))
  matrix(folds, n, nrepeats)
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
