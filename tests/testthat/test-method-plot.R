plot_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      withr::with_seed(3, {
        x <- matrix(runif(60), ncol = 3)
        fit <<- pgp(x, sin(5 * x[, 1]) + x[, 2], nlambda = 5, nfolds = 3)
      })
    }
    fit
  }
})

test_that("every plot type draws", {
  fit <- plot_fit()
  pdf(NULL)
  on.exit(dev.off())
  calls <- list(
    list(), list(type = "cv", criterion = c("mse", "score", "dpe", "md")),
    list(type = "path"), list(type = "path", s = "lambda_min", criterion = "dpe"),
    list(type = "loo"), list(type = "loo", s = fit$lambda[1], main = "LOO"),
    list(type = "importance"), list(type = "importance", s = "lambda_min", criterion = "md")
  )
  for (args in calls) {
    expect_identical(do.call(plot, c(list(fit), args)), fit)
  }
  # A grid without 0, and grids of one value.
  for (keep in list(2:5, 3L, 1L)) {
    part <- fit
    part$lambda <- fit$lambda[keep]
    part$cvm <- fit$cvm[keep, , drop = FALSE]
    part$cvsd <- fit$cvsd[keep, , drop = FALSE]
    part$path <- lapply(fit$path, function(v) if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep])
    part$calibration$scale <- fit$calibration$scale[keep]
    part$index[] <- 1L
    part$index_opt <- 1L
    expect_silent(plot(part))
    expect_silent(plot(part, type = "path"))
  }
  # Every input at 0 along the grid.
  part <- fit
  part$path$theta[] <- 0
  expect_silent(plot(part, type = "path"))
})

# The low-level graphics calls that `expr` draws, from the display list: for
# each, the routine's name and its arguments.
drawn <- function(expr) {
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  force(expr)
  lapply(recordPlot()[[1]], function(e) {
    args <- as.list(e[[2]])
    list(name = args[[1]]$name, args = args[-1])
  })
}

# Points drawn, as a table of their type, pch and col (the arguments of
# plot.xy() after the coordinates).
drawn_series <- function(calls) {
  xy <- Filter(function(cl) cl$name == "C_plotXY" && cl$args[[2]] != "n", calls)
  data.frame(type = vapply(xy, function(cl) cl$args[[2]], ""),
             pch = vapply(xy, function(cl) as.character(cl$args[[3]][1]), ""),
             col = vapply(xy, function(cl) paste(cl$args[[5]], collapse = " "), ""))
}

test_that("graphical parameters replace the defaults in every plot type", {
  fit <- plot_fit()
  active <- sum(colSums(fit$path$theta > 0) > 0)
  cols <- c("blue", "darkgreen", "orange")[seq_len(active)]
  cases <- list(
    list(args = list(type = "cv"), col = cols[1]),
    list(args = list(type = "cv", criterion = c("mse", "dpe")), col = cols[1]),
    list(args = list(type = "path"), col = cols),
    list(args = list(type = "loo"), col = cols[1])
  )
  for (case in cases) {
    args <- c(list(fit), case$args, main = "Mine", ylab = "Y axis", xlab = "X axis",
              list(col = case$col, pch = 17))
    calls <- drawn(do.call(plot, args))
    titles <- unlist(lapply(Filter(function(cl) cl$name == "C_title", calls),
                            function(cl) Filter(is.character, cl$args[1:4])))
    info <- case$args$type
    expect_true(all(c("Mine", "Y axis", "X axis") %in% titles), info = info)
    expect_false(any(grepl("cross-validation|parameters|predictions|Observed", titles)),
                 info = info)
    series <- drawn_series(calls)
    pts <- series[series$type == "p", ]
    # One point series per panel or per input, in the order of the inputs.
    n_series <- if (info == "path") active else max(1L, length(case$args$criterion))
    expect_identical(pts$col, rep_len(case$col, n_series), info = info)
    expect_identical(pts$pch, rep("17", n_series), info = info)
    if (info != "loo") {
      expect_identical(series$col[series$type == "l"], pts$col, info = info)
    }
  }
})

test_that("the loo plot styles its intervals with lty and lwd, and recycles col", {
  fit <- plot_fit()
  calls <- drawn(plot(fit, type = "loo", lty = 2, lwd = 3))
  bars <- Filter(function(cl) cl$name == "C_segments", calls)
  expect_length(bars, 1L)
  expect_identical(unlist(bars[[1]]$args[c("lty", "lwd")]), c(lty = 2, lwd = 3))
  # The default points keep the red of runs outside their interval.
  expect_match(drawn_series(calls)$col, "^(red|black)( (red|black))*$")
  # One colour for every input of the path.
  calls <- drawn(plot(fit, type = "path", col = "grey20"))
  expect_true(all(drawn_series(calls)$col == "grey20"))
})

test_that("the importance plot draws each input's indices as bars, restyled on request", {
  fit <- plot_fit()
  imp <- importance(fit)
  expect_identical(imp$total[3], 0)
  for (user in list(list(), list(main = "Mine", xlab = "X axis", col = c("grey", "black")))) {
    calls <- drawn(do.call(plot, c(list(fit, type = "importance"), user)))
    bars <- Filter(function(cl) cl$name == "C_rect", calls)
    # The total bars, then the main-effect bars (then the legend's boxes),
    # from 0, inputs from the top.
    expect_equal(bars[[1]]$args[[3]], imp$total)
    expect_equal(bars[[2]]$args[[3]], imp$main)
    expect_identical(bars[[1]]$args[[1]], 0)
    expect_identical(order(bars[[1]]$args[[2]]), 3:1)
    texts <- unlist(lapply(Filter(function(cl) cl$name == "C_text", calls),
                           function(cl) cl$args[[2]]))
    expect_identical(sum(texts == "inert (theta = 0)"), 1L)
    titles <- unlist(lapply(Filter(function(cl) cl$name == "C_title", calls),
                            function(cl) Filter(is.character, cl$args[1:4])))
    if (length(user)) {
      expect_true(all(c("Mine", "X axis") %in% titles))
      expect_identical(c(bars[[1]]$args$col, bars[[2]]$args$col), user$col)
    } else {
      expect_true("Sobol indices of the inputs" %in% titles)
    }
  }
  expect_error(plot(fit, type = "importance", pch = 2), "`pch` cannot be set",
               class = "tavrin_error_input")
})

test_that("plot() refuses what it cannot draw", {
  fit <- plot_fit()
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit, type = "curve"), class = "tavrin_error_input")
  expect_error(plot(fit, criterion = c("mse", "rmse")), class = "tavrin_error_input")
  expect_error(plot(fit, s = "lambda_min"), class = "tavrin_error_input")
  expect_error(plot(fit, type = "path", s = 123), class = "tavrin_error_input")
  # Unnamed extra arguments and `y` have no place among graphical parameters.
  expect_error(plot(fit, type = "loo", criterion = "dpe", s = "chosen", "red"),
               class = "tavrin_error_input")
  expect_error(plot(fit, y = 1), class = "tavrin_error_input")
})

# An importance table of d inputs k01, k02, ..., those in `active` with
# theta > 0 and decreasing total indices.
fake_importance <- function(d, active) {
  theta <- numeric(d)
  theta[active] <- 1
  total <- numeric(d)
  total[active] <- seq(0.5, 0.01, length.out = length(active))
  data.frame(input = sprintf("k%02d", seq_len(d)), theta = theta, main = total / 2,
             total = total)
}

# The labels drawn left of the importance bars, with the total bar drawn at
# each label's height.
importance_labels <- function(fit, imp, width, height) {
  local_mocked_bindings(importance_at = function(...) imp)
  pdf(NULL, width = width, height = height)
  on.exit(dev.off(), add = TRUE)  # beside the mock's reset, not in its place
  dev.control("enable")
  plot(fit, type = "importance")
  calls <- lapply(recordPlot()[[1]], function(e) as.list(e[[2]]))
  texts <- Filter(function(a) a[[1]]$name == "C_text", calls)
  bars <- Filter(function(a) a[[1]]$name == "C_rect", calls)[[1]]
  names <- texts[[1]][[3]]
  at <- texts[[1]][[2]]$y
  data.frame(label = names, total = bars[[4]][match(at, bars[[3]] + 0.36)])
}

test_that("each importance bar is labelled with its own input, at 3 to 100 inputs", {
  fit <- plot_fit()
  cases <- list(list(d = 3, active = 1:2), list(d = 10, active = c(1, 4, 9)),
                list(d = 30, active = c(9, 15)), list(d = 30, active = seq(1, 30, 2)),
                list(d = 100, active = seq(1, 100, 4)))
  for (case in cases) for (size in list(c(480, 360) / 72, c(900, 675) / 72)) {
    imp <- fake_importance(case$d, case$active)
    shown <- importance_labels(fit, imp, size[1], size[2])
    info <- paste(case$d, "inputs,", size[1], "in")
    # every row named once, and no bar without its name
    expect_false(anyDuplicated(shown$label) > 0, info = info)
    expect_false(anyNA(shown$total), info = info)
    one <- shown$label %in% imp$input
    expect_equal(shown$total[one], imp$total[match(shown$label[one], imp$input)], info = info)
    # the inputs that matter most are always named, in the fit's order
    top <- imp$input[case$active][seq_len(min(10, length(case$active)))]
    expect_true(all(top %in% shown$label), info = info)
    expect_identical(shown$label[one], intersect(imp$input, shown$label), info = info)
    if (case$d <= 10) expect_identical(shown$label, imp$input, info = info)
  }
  # Summary rows when the inputs would not fit: the inert ones, then the least important.
  shown <- importance_labels(fit, fake_importance(100, seq(1, 100, 4)), 480 / 72, 360 / 72)
  expect_true("75 inputs" %in% shown$label)
  expect_true(any(grepl("^[0-9]+ others$", shown$label)))
})

test_that("long lists of names wrap to the width given and count what they leave out", {
  pdf(NULL, width = 480 / 72, height = 360 / 72)
  on.exit(dev.off())
  for (d in c(3, 10, 30, 100)) {
    names <- sprintf("k%02d", seq_len(d))
    lines <- Tavrin:::wrap_names(names, width = 4, cex = 0.8, lead = "At 0:")
    expect_lte(length(lines), 2L)
    expect_true(all(strwidth(lines, units = "inches", cex = 0.8) <= 4))
    text <- paste(lines, collapse = " ")
    listed <- regmatches(text, gregexpr("k[0-9]+", text))[[1]]
    more <- regmatches(text, regexpr("[0-9]+(?= more$)", text, perl = TRUE))
    expect_identical(length(listed) + sum(as.integer(more)), length(names))
    expect_identical(listed, names[seq_along(listed)])
  }
})

test_that("spread labels keep their order, their distance and the frame", {
  cases <- list(c(0.5, 0.5, 0.5), c(0, 0, 0, 0), c(1, 1, 0.99), c(0.1, 0.9, 0.5), 0.7)
  for (y in cases) {
    pos <- Tavrin:::spread_labels(y, gap = 0.1, lo = 0, hi = 1)
    expect_true(all(pos >= 0 - 1e-12 & pos <= 1 + 1e-12), info = toString(y))
    o <- order(y)
    expect_true(all(diff(pos[o]) >= 0.1 - 1e-12), info = toString(y))
  }
  # labels that need not move stay where they are
  expect_identical(Tavrin:::spread_labels(c(0.1, 0.9, 0.5), 0.1, 0, 1), c(0.1, 0.9, 0.5))
})

test_that("curves that overflow are refused by class, not left to plot()", {
  x <- withr::with_seed(1, matrix(stats::runif(60), 30))
  fit <- withr::with_seed(1, pgp(x, (sin(5 * x[, 1]) + x[, 2]) * 1e155, nlambda = 4,
                                 nfolds = 3, ncores = 1))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("cv", "loo")) {
    expect_error(plot(fit, type = type), "not finite", class = "tavrin_error_fit")
  }
})
