# Penalty p_lambda(t) summed over the inputs, and its derivative for t >= 0.
# SCAD uses a = 3.7; its three pieces are written with pmin/pmax (the integral of
# the derivative), which is much cheaper than ifelse() in the inner loop.
penalty_value <- function(theta, lambda, scad, a = 3.7) {
  t <- abs(theta)
  if (!scad) return(lambda * sum(t))
  u <- pmin(pmax(t, lambda), a * lambda)
  sum(lambda * pmin(t, lambda) + (a * lambda * (u - lambda) - (u^2 - lambda^2) / 2) / (a - 1))
}

penalty_deriv <- function(theta, lambda, scad, a = 3.7) {
  s <- sign(theta) + (theta == 0)
  if (!scad) return(s * lambda)
  s * pmin(lambda, pmax(a * lambda - abs(theta), 0) / (a - 1))
}

