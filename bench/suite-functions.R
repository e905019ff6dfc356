# Test functions of the statistical-quality suite (bench/suite.R), written from their
# published formulas, and the Jansen estimator of total Sobol indices that decides which
# of their inputs count as influential.
#
# Every function takes a matrix of inputs in physical units, one column per input of the
# function (dummies excluded), and returns one response per row. A suite entry adds the
# input box, the inputs the formula ignores, the noise level, the number of dummy inputs
# appended on [0, 1] and, for published tables, a fixed design size and test-set size.

# Harper & Gupta (1983): water flow through a borehole between two aquifers.
borehole_flow <- function(x) {
  rw <- x[, 1]; r <- x[, 2]; tu <- x[, 3]; hu <- x[, 4]
  tl <- x[, 5]; hl <- x[, 6]; len <- x[, 7]; kw <- x[, 8]
  lr <- log(r / rw)
  2 * pi * tu * (hu - hl) / (lr * (1 + 2 * len * tu / (lr * rw^2 * kw) + tu / tl))
}

# Welch, Buck, Sacks, Wynn, Mitchell & Morris (1992), on [-0.5, 0.5]^20; inputs 8 and 16
# do not enter the formula.
welch20 <- function(x) {
  5 * x[, 12] / (1 + x[, 1]) + 5 * (x[, 4] - x[, 20])^2 + x[, 5] + 40 * x[, 19]^3 -
    5 * x[, 19] + 0.05 * x[, 2] + 0.08 * x[, 3] - 0.03 * x[, 6] + 0.03 * x[, 7] -
    0.09 * x[, 9] - 0.01 * x[, 10] - 0.07 * x[, 11] + 0.25 * x[, 13]^2 -
    0.04 * x[, 14] + 0.06 * x[, 15] - 0.01 * x[, 17] - 0.03 * x[, 18]
}

# Linkletter, Bingham, Hengartner, Higdon & Ye (2006), on [0, 1]^10. The
# decreasing-coefficients function weighs input i by 0.2 / 2^(i - 1) for i <= 8; the
# sine function uses inputs 1 and 2 only.
linkletter_decreasing <- function(x) drop(x[, 1:8] %*% (0.2 / 2^(0:7)))
linkletter_sine <- function(x) sin(x[, 1]) + sin(5 * x[, 2])

# Ishigami & Homma (1990) with a = 7, b = 0.1, on [-pi, pi]^3.
ishigami <- function(x) sin(x[, 1]) + 7 * sin(x[, 2])^2 + 0.1 * x[, 3]^4 * sin(x[, 1])

# Friedman (1991), on [0, 1]^5 (the noisy published setting appends 5 unused inputs).
friedman5 <- function(x) {
  10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5]
}

# OTL push-pull circuit (Ben-Ari & Steinberg 2007): midpoint voltage, 6 inputs.
otl_circuit <- function(x) {
  rb1 <- x[, 1]; rb2 <- x[, 2]; rf <- x[, 3]; rc1 <- x[, 4]; rc2 <- x[, 5]; beta <- x[, 6]
  vb1 <- 12 * rb2 / (rb1 + rb2)
  bb <- beta * (rc2 + 9)
  (vb1 + 0.74) * bb / (bb + rf) + 11.35 * rf / (bb + rf) + 0.74 * rf * bb / ((bb + rf) * rc1)
}

# Robot arm (An & Owen 2001): distance of the hand of a four-segment arm from the
# origin; angles on [0, 2 pi], segment lengths on [0, 1]. Deterministic but rough.
robot_arm <- function(x) {
  angle <- t(apply(x[, 1:4, drop = FALSE], 1L, cumsum))
  len <- x[, 5:8, drop = FALSE]
  sqrt(rowSums(len * cos(angle))^2 + rowSums(len * sin(angle))^2)
}

# Piston simulation (Kenett & Zacks 1998): cycle time of a piston, 7 inputs.
piston <- function(x) {
  m <- x[, 1]; s <- x[, 2]; v0 <- x[, 3]; k <- x[, 4]; p0 <- x[, 5]; ta <- x[, 6]
  t0 <- x[, 7]
  a <- p0 * s + 19.62 * m - k * v0 / s
  v <- s / (2 * k) * (sqrt(a^2 + 4 * k * p0 * v0 * ta / t0) - a)
  2 * pi * sqrt(m / (k + s^2 * p0 * v0 * ta / (t0 * v^2)))
}

# Functions held out from tuning: added after the defaults were settled, measured
# once, never used to choose a default.

# Wing weight of a light aircraft (Forrester, Sobester & Keane 2008), 10 inputs; the
# sweep angle is in degrees.
wing_weight <- function(x) {
  sw <- x[, 1]; wfw <- x[, 2]; a <- x[, 3]; sweep <- x[, 4] * pi / 180; q <- x[, 5]
  taper <- x[, 6]; tc <- x[, 7]; nz <- x[, 8]; wdg <- x[, 9]; wp <- x[, 10]
  0.036 * sw^0.758 * wfw^0.0035 * (a / cos(sweep)^2)^0.6 * q^0.006 * taper^0.04 *
    (100 * tc / cos(sweep))^-0.3 * (nz * wdg)^0.49 + sw * wp
}

# Dette & Pepelyshev (2010): a curved 8-input function on [0, 1]^8.
dette_pepelyshev8 <- function(x) {
  tail_sum <- 0
  for (i in 4:8) tail_sum <- tail_sum + i * log(1 + rowSums(x[, 3:i, drop = FALSE]))
  4 * (x[, 1] - 2 + 8 * x[, 2] - 8 * x[, 2]^2)^2 + (3 - 4 * x[, 2])^2 +
    16 * sqrt(x[, 3] + 1) * (2 * x[, 3] - 1)^2 + tail_sum
}

# Gramacy & Lee (2009) on [0, 1]^6: a sharp ridge in x1; x5 and x6 do not enter.
gramacy_lee6 <- function(x) exp(sin((0.9 * (x[, 1] + 0.48))^10)) + x[, 2] * x[, 3] + x[, 4]

# Hartmann's 6-input function: four Gaussian wells on [0, 1]^6.
hartmann6 <- function(x) {
  alpha <- c(1, 1.2, 3, 3.2)
  a <- rbind(c(10, 3, 17, 3.5, 1.7, 8), c(0.05, 10, 17, 0.1, 8, 14),
             c(3, 3.5, 1.7, 10, 17, 8), c(17, 8, 0.05, 10, 0.1, 14))
  p <- 1e-4 * rbind(c(1312, 1696, 5569, 124, 8283, 5886), c(2329, 4135, 8307, 3736, 1004, 9991),
                    c(2348, 1451, 3522, 2883, 3047, 6650), c(4047, 8828, 8732, 5743, 1091, 381))
  well <- vapply(1:4, function(i) {
    alpha[i] * exp(-colSums(a[i, ] * (t(x) - p[i, ])^2))
  }, numeric(nrow(x)))
  -rowSums(well)
}

suite_entry <- function(name, fun, lower, upper, input_names, unused = integer(0),
                        noise_sd = 0, dummies = 4L, n_fixed = NA_integer_,
                        n_test = 2000L, about) {
  stopifnot(length(lower) == length(upper), length(upper) == length(input_names))
  list(name = name, fun = fun, lower = lower, upper = upper, input_names = input_names,
       unused = as.integer(unused), noise_sd = noise_sd, dummies = as.integer(dummies),
       n_fixed = as.integer(n_fixed), n_test = as.integer(n_test), about = about)
}

# The catalogue, in a fixed order: an entry's position seeds its designs, so entries are
# only ever appended.
suite_catalogue <- function() {
  entries <- list(
    suite_entry("borehole", borehole_flow,
                lower = c(0.05, 100, 63070, 990, 63.1, 700, 1120, 9855),
                upper = c(0.15, 50000, 115600, 1110, 116, 820, 1680, 12045),
                input_names = c("rw", "r", "Tu", "Hu", "Tl", "Hl", "L", "Kw"),
                about = "borehole flow (Harper & Gupta 1983), 8 inputs in physical units"),
    suite_entry("welch", welch20, rep(-0.5, 20), rep(0.5, 20), paste0("x", 1:20),
                unused = c(8, 16),
                about = "Welch et al. (1992), 20 inputs on [-0.5, 0.5], x8 and x16 unused"),
    suite_entry("linkletter-dec", linkletter_decreasing, rep(0, 10),
                rep(1, 10), paste0("x", 1:10), unused = 9:10,
                about = paste("Linkletter et al. (2006) decreasing coefficients,",
                              "10 inputs on [0, 1], x9 and x10 unused")),
    suite_entry("linkletter-sine", linkletter_sine, rep(0, 10), rep(1, 10),
                paste0("x", 1:10), unused = 3:10,
                about = paste("Linkletter et al. (2006) sine function, 10 inputs on",
                              "[0, 1], x3 to x10 unused")),
    suite_entry("ishigami", ishigami, rep(-pi, 3), rep(pi, 3), paste0("x", 1:3),
                about = "Ishigami (a = 7, b = 0.1), 3 inputs on [-pi, pi]"),
    suite_entry("friedman-40", friedman5, rep(0, 5), rep(1, 5), paste0("x", 1:5),
                dummies = 0L, n_fixed = 40L, n_test = 200L,
                about = paste("Friedman (1991), 5 inputs on [0, 1], no dummies, as in",
                              "the table of Gu, Palomo & Berger (2019)")),
    suite_entry("friedman-80", friedman5, rep(0, 5), rep(1, 5), paste0("x", 1:5),
                dummies = 0L, n_fixed = 80L, n_test = 200L,
                about = "as friedman-40"),
    suite_entry("friedman-noisy", friedman5, rep(0, 5), rep(1, 5),
                paste0("x", 1:5), noise_sd = 1, dummies = 5L,
                about = paste("Friedman (1991) as published for noisy data: 5 inputs",
                              "plus 5 unused ones on [0, 1], noise sd 1")),
    suite_entry("otl-circuit", otl_circuit, c(50, 25, 0.5, 1.2, 0.25, 50),
                c(150, 70, 3, 2.5, 1.2, 300), c("Rb1", "Rb2", "Rf", "Rc1", "Rc2", "beta"),
                about = "OTL push-pull circuit (Ben-Ari & Steinberg 2007), 6 inputs"),
    suite_entry("robot-arm", robot_arm, c(rep(0, 4), rep(0, 4)),
                c(rep(2 * pi, 4), rep(1, 4)), c(paste0("theta", 1:4), paste0("L", 1:4)),
                about = "robot arm (An & Owen 2001), 8 inputs, rough but deterministic"),
    suite_entry("piston", piston, c(30, 0.005, 0.002, 1000, 90000, 290, 340),
                c(60, 0.020, 0.010, 5000, 110000, 296, 360),
                c("M", "S", "V0", "k", "P0", "Ta", "T0"),
                about = "piston cycle time (Kenett & Zacks 1998), 7 inputs"),
    suite_entry("wing-weight", wing_weight,
                c(150, 220, 6, -10, 16, 0.5, 0.08, 2.5, 1700, 0.025),
                c(200, 300, 10, 10, 45, 1, 0.18, 6, 2500, 0.08),
                c("Sw", "Wfw", "A", "Lambda", "q", "taper", "tc", "Nz", "Wdg", "Wp"),
                about = "wing weight (Forrester et al. 2008), 10 inputs; held out from tuning"),
    suite_entry("dette-pepelyshev", dette_pepelyshev8, rep(0, 8), rep(1, 8),
                paste0("x", 1:8),
                about = "Dette & Pepelyshev (2010), 8 inputs on [0, 1]; held out from tuning"),
    suite_entry("gramacy-lee", gramacy_lee6, rep(0, 6), rep(1, 6), paste0("x", 1:6),
                unused = 5:6,
                about = paste("Gramacy & Lee (2009), 6 inputs on [0, 1], x5 and x6 unused;",
                              "held out from tuning")),
    suite_entry("hartmann6", hartmann6, rep(0, 6), rep(1, 6), paste0("x", 1:6),
                about = "Hartmann's 6-input function on [0, 1]; held out from tuning")
  )
  stats::setNames(entries, vapply(entries, `[[`, "", "name"))
}

# Column names of the model inputs: the function's own, then the dummies.
entry_inputs <- function(entry) {
  c(entry$input_names, if (entry$dummies > 0) paste0("dummy", seq_len(entry$dummies)))
}

# Unit-cube points (function inputs first, dummies last) to physical units.
to_physical <- function(u, entry) {
  k <- length(entry$lower)
  x <- u
  x[, 1:k] <- sweep(sweep(u[, 1:k, drop = FALSE], 2, entry$upper - entry$lower, "*"),
                    2, entry$lower, "+")
  colnames(x) <- entry_inputs(entry)
  x
}

true_response <- function(x, entry) entry$fun(x[, seq_along(entry$lower), drop = FALSE])

# Total Sobol indices of the function's inputs by Jansen's estimator:
# T_j = E[(f(A) - f(A with column j from B))^2] / (2 Var f), from two independent
# uniform samples A and B of size N.
sobol_total <- function(entry, N = 1e5, seed = 20260509L) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  k <- length(entry$lower)
  phys <- function(u) sweep(sweep(u, 2, entry$upper - entry$lower, "*"), 2,
                            entry$lower, "+")
  a <- matrix(stats::runif(N * k), N, k)
  b <- matrix(stats::runif(N * k), N, k)
  fa <- entry$fun(phys(a))
  v <- stats::var(c(fa, entry$fun(phys(b))))
  total <- vapply(seq_len(k), function(j) {
    abj <- a
    abj[, j] <- b[, j]
    mean((fa - entry$fun(phys(abj)))^2) / (2 * v)
  }, numeric(1))
  stats::setNames(total, entry$input_names)
}
