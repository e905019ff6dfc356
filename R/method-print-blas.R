# The BLAS that R computes with. Exact fits and predictions spend their time
# in LAPACK's Cholesky factorisations and triangular solves, which run on the
# BLAS, so an optimised one speeds them up more than any setting of Tavrin's;
# print() says so where it matters.

# The BLAS behind the library at `path` (R's extSoftVersion()), by its file
# name: "reference", an optimised one by name, or NA when the name says
# nothing (an unusual build).
blas_kind <- function(path = extSoftVersion()[["BLAS"]]) {
  p <- tolower(path)
  kinds <- c(openblas = "OpenBLAS", mkl = "Intel MKL", blis = "BLIS", atlas = "ATLAS",
             accelerate = "Accelerate", veclib = "Accelerate", rblas = "reference",
             "/blas/libblas" = "reference", refblas = "reference")
  hit <- which(vapply(names(kinds), grepl, logical(1), x = p, fixed = TRUE))
  if (!length(hit)) return(NA_character_)
  kinds[[hit[1L]]]
}

# A short note for print() when a fit of n runs factorises n x n matrices
# (exact likelihood or exact predictions) under the reference BLAS; NULL
# otherwise.
blas_line <- function(s, n, kind = blas_kind()) {
  if (n < blas_note_min_n || !identical(kind, "reference")) return(NULL)
  if (identical(s$approx, "vecchia") && predicts_by_neighbours(s, n)) return(NULL)
  paste0("BLAS: R's reference BLAS; an optimised one (OpenBLAS) makes fits and ",
         "predictions of this size several times faster (vignette(\"tavrin\"))")
}

# One thread per BLAS in each background worker: the workers already take
# the cores, and a multi-threaded BLAS in each of them would compete for the
# same ones. The variables are read when the worker's BLAS starts.
single_thread_blas_env <- function() {
  c(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1", MKL_NUM_THREADS = "1",
    VECLIB_MAXIMUM_THREADS = "1")
}
