#' Choose the next runs of a computer experiment
#'
#' @description
#' Proposes `n` new input settings at which to run the simulator, chosen
#' from a fitted emulator so that its predictions improve most: by default
#' the points that most reduce the predictive variance integrated over the
#' input box (IMSPE), one at a time, each with the variance updated for the
#' ones chosen before it. The result is ready for the simulator and for
#' [add_runs()].
#'
#' **What should I set?**
#' * `n`: the batch size. A loop of `next_runs()`, simulator and
#'   [add_runs()] with batches of a few runs gives nearly the design of one
#'   run at a time for a fraction of the refits; refit with [pgp()] (or
#'   [stats::update()]) now and then, so that the penalty, and with it the
#'   inputs found inert, are chosen anew from all runs.
#' * `fixed`: inputs to hold at given values, for instance inert ones at the
#'   setting where the simulator is cheapest. Inert inputs not named there
#'   are spread out (see Inert inputs).
#' * `lower`, `upper`: to design over a region other than the range of the
#'   runs so far.
#' * Nothing else, usually.
#'
#' @details
#' **Criteria.** On the correlation scale, with v(x) the kriging variance of
#' the fit at x (as in [predict.pgp()]) and g the nugget, a new run at c
#' lowers the average of v over the box by
#' \deqn{\frac{1}{|B|}\int_B \mathrm{cov}(x, c)^2 \, dx \Big/ (v(c) + g),}{avg over the box of cov(x, c)^2 / (v(c) + g),}
#' which `criterion = "imspe"` maximises; `"variance"` takes the point of
#' largest v instead (cheaper, and it favours the edges of the box). The
#' integrals of products of correlations factor into one-dimensional ones
#' over each input, computed in closed form for both correlation families.
#' Both criteria use the fit's chosen parameters, as predictions do.
#'
#' **Search.** A Latin hypercube of `candidates` points over the inputs with
#' `theta > 0` that are not `fixed` (each coordinate on a grid of at most 256
#' levels), drawn with R's random-number generator (`set.seed()` makes the
#' result reproducible), is scored in one matrix computation; the best
#' candidate is then improved by a local optimiser (L-BFGS-B) within the box.
#' After each choice the variances are updated by a rank-one step, not
#' recomputed.
#'
#' **Inert inputs.** The inputs the penalty set to `theta = 0` change no
#' prediction, so the criteria are indifferent to them. By default they are
#' *free*: each new run takes the value, among 1000 random ones in the box,
#' farthest from the existing runs (and the new ones before it) in those
#' coordinates, so new runs fill the gaps there and a refit can still detect
#' an input that matters a little. To hold them at chosen values instead
#' (where the simulator is cheapest, say), give them in `fixed`.
#'
#' **Approximate fits.** For a fit by the nearest-neighbour approximation
#' (see [pgp()], `approx`; above 1500 runs by default) the exact criteria,
#' whose cost grows as n^2 times the number of candidates, would take
#' minutes; there only `criterion = "variance"` is available (the default
#' for such fits): the 200 candidates farthest from the runs (in the inputs
#' scaled by theta) are scored by the kriging variance from their nearest
#' runs, as predictions beyond 3000 runs are made, and each choice
#' rescores the candidates whose neighbours it joins. There is no polish.
#'
#' @param object A `"pgp"` fit from [pgp()] or [add_runs()].
#' @param n The number of runs to propose, a whole number up to 10000 (0 gives
#'   none).
#' @param criterion `"imspe"` (the default, except for fits by the
#'   nearest-neighbour approximation) or `"variance"` (see Criteria).
#' @param lower,upper The box to design over, on the inputs' original scale:
#'   named numeric vectors giving some of the inputs (or unnamed ones giving
#'   all, in the fit's order); the inputs not given keep the range of the
#'   fit's runs.
#' @param fixed A named numeric vector (or list) of values at which to hold
#'   inputs, inert or not; they are still integrated over the box.
#' @param candidates The number of candidate points, a whole number up to
#'   100000; with the fit's runs it may make at most 2e7 (the search keeps a
#'   few matrices of candidates x runs).
#' @param ... Must be empty.
#' @return A data frame of `n` rows with one column per input of the fit
#'   (named as in `names(coef(object))`, on the original scale), with
#'   attribute `"criterion"`: the name of the criterion and, as `"gain"`,
#'   its value at each chosen run (the reduction of the average predictive
#'   variance, or the predictive variance, on the scale of the response's
#'   variance), which falls as the design fills in. For a fit of an output
#'   field the criteria, made of the correlation alone, serve every output
#'   (they share theta), and the gain is a matrix with one column per output.
#' @seealso [add_runs()], [pgp()], [predict.pgp()]
#' @examples
#' set.seed(1)
#' f <- function(x) sin(5 * x[, 1]) + x[, 2]^2
#' x <- matrix(runif(60), ncol = 3, dimnames = list(NULL, c("a", "b", "c")))
#' fit <- pgp(x, f(x), nlambda = 4, nfolds = 3)
#' new <- next_runs(fit, n = 4)
#' new
#' fit2 <- add_runs(fit, new, f(as.matrix(new)))
#' # An inert input held where the simulator is cheap:
#' next_runs(fit2, n = 2, fixed = c(c = 0))
#' @export
next_runs <- function(object, n = 1, criterion = NULL, lower = NULL, upper = NULL,
                      fixed = NULL, candidates = 3000, ...) {
  call <- call("next_runs")
  check_dots_empty(..., call = call)
  if (!inherits(object, "pgp")) {
    abort_input(paste0("`object` must be a fit from pgp(), not ", describe_value(object),
                       "."), call)
  }
  n <- check_whole(n, 0, 1e4, call = call)
  candidates <- check_whole(candidates, 1, 1e5, call = call)
  if (candidates * nrow(object$x) > 2e7) {
    abort_input(paste0("`candidates` times the fit's ", nrow(object$x), " runs must be at ",
                       "most 2e7; use at most ", floor(2e7 / nrow(object$x)), " candidates."),
                call)
  }
  by_neighbours <- uses_neighbours(approx_args(object$settings), nrow(object$x))
  criterion <- next_runs_criterion(criterion, by_neighbours, call)
  box <- design_box(object, lower, upper, call)
  held <- held_inputs(object, fixed, box, call)
  at <- pgp_at(object, "chosen", call = call)
  theta <- unname(at$theta)
  xs <- matrix(rep(held, each = n), n, length(held))
  gain <- rep(NA_real_, n)
  search <- is.na(held) & theta > 0
  if (n > 0L && any(search)) {
    chooser <- if (by_neighbours) choose_by_neighbours else choose_by_kriging
    chosen <- chooser(object, at, n, box, held, criterion, candidates)
    xs[, theta > 0] <- chosen$points
    s2 <- object$scaling$y_scale^2 * at$s2 * calibration_scale(object, at$index)^2
    # one column per output for a fit of an output field, which shares theta
    gain <- if (length(s2) > 1L) outer(chosen$gain, s2) else s2 * chosen$gain
  }
  spread <- is.na(held) & !(theta > 0)
  if (n > 0L && any(spread)) {
    xs[, spread] <- spread_inputs(object$x[, spread, drop = FALSE], n, box$lo[spread],
                                  box$hi[spread])
  }
  sc <- object$scaling
  out <- as.data.frame(sweep(sweep(xs, 2L, sc$x_range, `*`), 2L, sc$x_min, `+`))
  names(out) <- names(object$theta)
  attr(out, "criterion") <- list(name = criterion, gain = gain)
  out
}

next_runs_criterion <- function(criterion, by_neighbours, call) {
  if (is.null(criterion)) return(if (by_neighbours) "variance" else "imspe")
  criterion <- check_choice(criterion, c("imspe", "variance"), call = call)
  if (by_neighbours && criterion == "imspe") {
    abort_input(paste0("`criterion = \"imspe\"` needs the exact model; this fit is made by ",
                       "the nearest-neighbour approximation, so use ",
                       "`criterion = \"variance\"`."), call)
  }
  criterion
}

# The box on the scaled inputs: the range of the fit's runs, with the inputs
# given in `lower` and `upper` replaced.
design_box <- function(object, lower, upper, call) {
  lo <- apply(object$x, 2L, min)
  hi <- apply(object$x, 2L, max)
  lo <- replace_scaled(lo, lower, object, "lower", call)
  hi <- replace_scaled(hi, upper, object, "upper", call)
  if (any(lo > hi)) {
    abort_input(paste0("`lower` must not exceed `upper`; it does for ",
                       paste(names(object$theta)[lo > hi], collapse = ", "), "."), call)
  }
  list(lo = unname(lo), hi = unname(hi))
}

# `scaled` with the inputs that `values` names (or all, when unnamed) set to
# their values mapped to the scaled inputs.
replace_scaled <- function(scaled, values, object, arg, call) {
  if (is.null(values)) return(scaled)
  if (is.list(values)) values <- unlist(values)
  inputs <- names(object$theta)
  if (!is.numeric(values) || !all(is.finite(values)) || length(values) == 0L) {
    abort_input(paste0("`", arg, "` must be a vector of finite numbers", not_value(values)),
                call)
  }
  given <- names(values)
  if (is.null(given)) {
    if (length(values) != length(inputs)) {
      abort_input(paste0("`", arg, "` must name its inputs, or give one value per input (",
                         length(inputs), "), not ", length(values), "."), call)
    }
    given <- inputs
  }
  unknown <- setdiff(given, inputs)
  if (length(unknown) || anyDuplicated(given)) {
    abort_input(paste0("`", arg, "` must name inputs of the fit, each once; ",
                       if (length(unknown)) paste0("unknown: ", paste(unknown, collapse = ", "))
                       else "some are repeated", "."), call)
  }
  k <- match(given, inputs)
  sc <- object$scaling
  scaled[k] <- (values - sc$x_min[k]) / sc$x_range[k]
  scaled
}

# The scaled value at which each input is held (NA where it is free): the
# values of `fixed`, and the inputs whose box has no width.
held_inputs <- function(object, fixed, box, call) {
  held <- rep(NA_real_, length(box$lo))
  held <- unname(replace_scaled(held, fixed, object, "fixed", call))
  flat <- is.na(held) & box$lo == box$hi
  held[flat] <- box$lo[flat]
  held
}

# The exact criteria: candidates over the searched inputs, scored by the
# variance state, the best polished, the state updated, n times. Returns the
# points on the inputs with theta > 0 and the criterion at each.
choose_by_kriging <- function(object, at, n, box, held, criterion, candidates) {
  dims <- which(at$theta > 0)
  model <- list(theta = unname(at$theta[dims]), g = max(at$g, design_nugget),
                kernel = object$settings$kernel, lo = box$lo[dims], hi = box$hi[dims])
  cand <- candidate_levels(held[dims], model$lo, model$hi, candidates)
  st <- variance_state(object$x[, dims, drop = FALSE], model, cand, criterion == "imspe")
  free <- is.na(held[dims])
  points <- matrix(0, n, length(dims))
  gain <- numeric(n)
  for (i in seq_len(n)) {
    score <- candidate_scores(st)
    best <- which.max(score)
    start <- vapply(seq_along(dims), function(l) cand$levels[[l]][cand$index[best, l]],
                    numeric(1))
    p <- polish_point(st, start, score[best], free)
    points[i, ] <- p$point
    gain[i] <- p$value
    if (i < n) st <- add_point(st, p$point)
  }
  list(points = points, gain = gain)
}

# Candidates as levels per input: a Latin hypercube of m points whose
# coordinates are rounded to at most 256 levels per free input, held inputs
# at their value.
candidate_levels <- function(held, lo, hi, m) {
  levels_n <- min(m, 256L)
  levels <- vector("list", length(held))
  index <- matrix(1L, m, length(held))
  for (l in seq_along(held)) {
    if (!is.na(held[l])) {
      levels[[l]] <- held[l]
      next
    }
    levels[[l]] <- lo[l] + (hi[l] - lo[l]) * (seq_len(levels_n) - 0.5) / levels_n
    u <- (sample.int(m) - stats::runif(m)) / m
    index[, l] <- pmin(pmax(ceiling(u * levels_n), 1L), levels_n)
  }
  list(levels = levels, index = index)
}

# The best candidate improved by L-BFGS-B over the free inputs, kept when the
# optimiser finds nothing better. From a candidate of a few thousand the
# criterion's local maximum is a few steps away: more iterations gave the same
# gains and cost as much as the rest of a batch.
polish_point <- function(st, start, value, free) {
  lo <- st$model$lo[free]
  hi <- st$model$hi[free]
  if (!any(free) || any(lo == hi)) return(list(point = start, value = value))
  objective <- function(z) {
    p <- start
    p[free] <- z
    -point_score(st, p)
  }
  res <- tryCatch(stats::optim(start[free], objective, method = "L-BFGS-B", lower = lo,
                               upper = hi, control = list(maxit = 5L, factr = 1e9,
                                                          parscale = hi - lo)),
                  error = function(e) NULL)
  if (is.null(res) || !is.finite(res$value) || -res$value <= value) {
    return(list(point = start, value = value))
  }
  start[free] <- res$par
  list(point = start, value = -res$value)
}

# Values for inputs the criteria ignore, one new run at a time: among `tries`
# random points of the box, the one farthest from the runs so far in these
# coordinates (each scaled to the box's width).
spread_inputs <- function(existing, n, lo, hi, tries = 1000L) {
  width <- ifelse(hi > lo, hi - lo, 1)
  unit <- function(x) sweep(sweep(x, 2L, lo, `-`), 2L, width, `/`)
  runs <- unit(existing)
  out <- matrix(0, n, length(lo))
  for (i in seq_len(n)) {
    pool <- matrix(stats::runif(tries * length(lo)), tries)
    nearest <- apply(.Call(`_Tavrin_eucli_dist`, pool, runs), 1L, min)
    pick <- pool[which.max(nearest), ]
    out[i, ] <- pick
    runs <- rbind(runs, pick, deparse.level = 0)
  }
  sweep(sweep(out, 2L, width, `*`), 2L, lo, `+`)
}
