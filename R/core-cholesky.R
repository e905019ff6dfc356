# Cholesky factor (upper triangular) of a symmetric matrix. When the plain
# factorisation fails, a jitter growing by factors of 10 from 1e-10 * mean(diag)
# is added to the diagonal; the amount used is kept in attribute "jitter" (0 when
# none was needed). With `pivot = TRUE` the pivoted factorisation is used and a
# rank-deficient result also triggers the jitter: t(C) %*% C equals
# A[piv, piv] with piv = attr(C, "pivot"). Only the upper triangle of A is
# read (as by chol()), so callers may leave the lower one unfilled. Both of its
# failures are numerical ones (abort_numeric()).
chol_jitter <- function(A, pivot = FALSE, max_tries = 10L, call = NULL) {
  if (!is.finite(sum(A))) {
    abort_numeric("Cannot factorise a matrix with non-finite entries.", call)
  }
  m <- nrow(A)
  attempt <- function(M) {
    if (pivot) {
      C <- suppressWarnings(chol(M, pivot = TRUE))
      if (attr(C, "rank") < m) NULL else C
    } else {
      chol_or_null(M)
    }
  }
  C <- attempt(A)
  jitter <- 0
  if (is.null(C)) {
    scale <- mean(diag(A))
    if (!is.finite(scale) || scale <= 0) scale <- max(abs(A), 1)
    jitter <- 1e-10 * scale
    for (i in seq_len(max_tries)) {
      Aj <- A
      diag(Aj) <- diag(Aj) + jitter
      C <- attempt(Aj)
      if (!is.null(C)) break
      jitter <- jitter * 10
    }
    if (is.null(C)) {
      abort_numeric(paste0("The correlation matrix is not positive definite, even with ",
                           format(jitter / 10), " added to its diagonal."), call)
    }
  }
  attr(C, "jitter") <- jitter
  C
}

# chol(M), or NULL when M is not positive definite. Any other error (a time
# limit, an allocation failure) is not caught: it continues as itself.
chol_or_null <- function(M) {
  withRestarts(
    withCallingHandlers(chol(M), error = function(e) {
      if (is_not_positive_definite(e)) invokeRestart("not_positive_definite")
    }),
    not_positive_definite = function() NULL
  )
}

# Whether `e` is chol()'s failure on a matrix that is not positive definite
# (LAPACK's "the leading minor of order k is not positive"), compared with the
# message chol() gives now for a 1 x 1 such matrix, digits removed, so that
# every translation matches.
is_not_positive_definite <- function(e) {
  known <- tryCatch(chol(matrix(-1)), error = function(k) {
    # another error met here (a time limit reached just now) continues as itself
    if (!grepl("1", conditionMessage(k), fixed = TRUE)) stop(k)
    conditionMessage(k)
  })
  digitless <- function(m) gsub("[0-9]+", "", m)
  identical(digitless(conditionMessage(e)), digitless(known))
}
