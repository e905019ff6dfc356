# Text that fits a plot: label sizes from the room there is, long lists of
# names summarised, and labels spread apart without leaving the frame.

# Text below this size is hard to read on a screen; where labels would need
# less, the plots show fewer of them.
smallest_label_cex <- 0.5

# The text size at which `rows` labels fit one above the other in `height`
# inches (no larger than `largest`).
label_cex <- function(rows, height, largest = 1) {
  per_row <- height / max(rows, 1L)
  min(largest, max(smallest_label_cex, 0.8 * per_row / graphics::par("csi")))
}

# How many labels fit one above the other in `height` inches at the smallest
# readable size.
max_label_rows <- function(height) {
  as.integer(floor(0.8 * height / (smallest_label_cex * graphics::par("csi"))))
}

# `names` joined by ", " after `lead` into at most `max_lines` lines of at
# most `width` inches at size `cex`; the names that do not fit are counted at
# the end ("and 12 more"). Returns the lines.
wrap_names <- function(names, width, cex, max_lines = 2L, lead = "") {
  text_of <- function(items, first) {
    paste(c(if (first && nzchar(lead)) lead, items), collapse = " ")
  }
  fits <- function(items, first) {
    graphics::strwidth(text_of(items, first), units = "inches", cex = cex) <= width
  }
  items <- paste0(names, ifelse(seq_along(names) < length(names), ",", ""))
  lines <- character(0)
  line <- character(0)
  for (i in seq_along(items)) {
    first <- !length(lines)
    if (!length(line) || fits(c(line, items[i]), first)) {
      line <- c(line, items[i])
      next
    }
    if (length(lines) + 1L == max_lines) {
      left <- length(items) - i + 1L
      repeat {
        more <- paste("and", left, "more")
        if (length(line) <= 1L || fits(c(line, more), first)) break
        line <- line[-length(line)]
        left <- left + 1L
      }
      return(c(lines, text_of(c(line, more), first)))
    }
    lines <- c(lines, text_of(line, first))
    line <- items[i]
  }
  c(lines, text_of(line, !length(lines)))
}

# Vertical positions for labels wanted at `y`, at least `gap` apart and
# within [lo, hi], each as near its wish as that allows: spread upwards from
# the lowest, then pushed down from the top where they ran over it.
spread_labels <- function(y, gap, lo, hi) {
  o <- order(y)
  pos <- pmin(pmax(y[o], lo), hi)
  for (i in seq_along(pos)[-1L]) pos[i] <- max(pos[i], pos[i - 1L] + gap)
  n <- length(pos)
  if (n) pos[n] <- min(pos[n], hi)
  for (i in rev(seq_len(n - 1L))) pos[i] <- min(pos[i], pos[i + 1L] - gap)
  out <- numeric(length(y))
  out[o] <- pos
  out
}
