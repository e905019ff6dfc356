# Sobol indices of an output field: per output, and for the field as a whole
# weighted by the outputs' variances, sum_j V_j S_jk / sum_j V_j on their
# original scales: the share of the field's total variance (over inputs and
# outputs) that input k explains. Outputs that hardly vary weigh little, as they
# would in any variance decomposition of the whole field.

# importance() of a field at the grid position `at`: the aggregated indices as
# for one output, with the per-output indices (k x d matrices `main` and
# `total`) and variances as the attributes.
field_importance <- function(object, at, call) {
  sc <- object$scaling
  theta <- unname(at$theta)
  ys <- standardise_response(object$y, sc)
  parts <- sobol_parts_field(ys, object$x, theta, at$mu, at$g, object$settings$kernel, call)
  check_rounding(list(magnitude = sum(parts$magnitude), variance = sum(parts$variance)), call)
  variance <- sc$y_scale^2 * parts$variance
  per <- function(m) {
    share <- t(pmax(m, 0)) / ifelse(parts$variance > 0, parts$variance, Inf)
    dimnames(share) <- list(object$settings$field$outputs, names(at$theta))
    share
  }
  main <- per(parts$main)
  total <- per(parts$total)
  weight <- if (sum(variance) > 0) variance / sum(variance) else variance
  out <- data.frame(input = names(at$theta), theta = theta,
                    main = drop(crossprod(main, weight)), total = drop(crossprod(total, weight)))
  structure(out, class = c("pgp_importance", "data.frame"),
            mean = sc$y_center + sc$y_scale * parts$mean, variance = variance,
            lambda = at$lambda, kernel = object$settings$kernel,
            per_output = list(main = main, total = total))
}

# sobol_parts() for the k columns of y at once (means mu, one per column): the
# same sums, with the weights an n x k matrix, so the correlation integrals are
# formed once for every output. Returns the pieces as vectors of length k
# (main and total: d x k).
sobol_parts_field <- function(y, x, theta, mu, g, kernel = "gaussian", call = NULL,
                              cells = 2^22) {
  d <- ncol(x)
  k <- ncol(y)
  C <- chol_jitter(correlation_matrix(x, x, theta, kernel, g), call = call)
  w <- backsolve(C, backsolve(C, sweep(y, 2L, mu), transpose = TRUE))
  active <- which(theta > 0)
  ints <- kernel_integrals(kernel)
  log_single <- vapply(active, function(j) ints$log_single(x[, j], theta[j]),
                       numeric(nrow(x)))
  dim(log_single) <- c(nrow(x), length(active))
  u <- w * exp(rowSums(log_single))
  main <- total <- matrix(0, d, k)
  variance <- magnitude <- numeric(k)
  if (length(active) == 0L) {
    return(list(mean = mu + colSums(u), variance = variance, main = main, total = total,
                magnitude = magnitude))
  }
  keep <- rowSums(u != 0) > 0
  xa <- x[keep, active, drop = FALSE]
  log_single <- log_single[keep, , drop = FALSE]
  uk <- u[keep, , drop = FALSE]
  n <- nrow(uk)
  per_block <- max(1L, floor(cells / (n * (length(active) + 3 + k))))
  for (rows in split(seq_len(n), (seq_len(n) - 1L) %/% per_block)) {
    cols <- rows[1L]:n
    weight <- uk[cols, , drop = FALSE] * ifelse(cols > rows[length(rows)], 2, 1)
    D <- lapply(seq_along(active), function(j) {
      ints$log_pair(xa[rows, j], xa[cols, j], theta[active[j]]) - log_single[rows, j] -
        rep(log_single[cols, j], each = length(rows))
    })
    Dsum <- Reduce(`+`, D)
    quad <- function(M) colSums(uk[rows, , drop = FALSE] * (M %*% weight))
    variance <- variance + quad(expm1(Dsum))
    magnitude <- magnitude + colSums(abs(uk[rows, , drop = FALSE]) * (exp(Dsum) %*% abs(weight)))
    for (j in seq_along(active)) {
      E <- expm1(D[[j]])
      main[active[j], ] <- main[active[j], ] + quad(E)
      total[active[j], ] <- total[active[j], ] + quad(E * exp(Dsum - D[[j]]))
    }
  }
  list(mean = mu + colSums(u), variance = pmax(variance, 0), main = main, total = total,
       magnitude = magnitude)
}
