# Makes data/borehole12.rda: the borehole function on an 80-point maximin Latin
# hypercube in [0, 1]^12, whose last four inputs are inert.
# Run from the package root with the package installed: Rscript data-raw/borehole12.R

n <- 80L
d <- 12L
set.seed(20240611, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

# Random Latin hypercube: each column takes one value in each of the n strata.
x <- vapply(seq_len(d), function(k) (sample.int(n) - runif(n)) / n, numeric(n))

# Morris-Mitchell criterion (sum of inverse distances to a large power): minimising
# it maximises the smallest distance while still rewarding progress on ties.
p <- 30
phi <- function(dist2) sum(dist2[upper.tri(dist2)]^(-p / 2))
dist2 <- as.matrix(stats::dist(x))^2
current <- phi(dist2)

# Swapping two rows within one column keeps the Latin hypercube property; only the
# distances from the two swapped points change.
for (iter in seq_len(20000L)) {
  k <- sample.int(d, 1L)
  ij <- sample.int(n, 2L)
  proposal <- x
  proposal[ij, k] <- proposal[rev(ij), k]
  rows <- vapply(ij, function(i) colSums((t(proposal) - proposal[i, ])^2), numeric(n))
  candidate <- dist2
  candidate[, ij] <- rows
  candidate[ij, ] <- t(rows)
  value <- phi(candidate)
  if (value < current) {
    x <- proposal
    dist2 <- candidate
    current <- value
  }
}

colnames(x) <- c("rw", "r", "Tu", "Hu", "Tl", "Hl", "L", "Kw", paste0("dummy", 1:4))
borehole12 <- as.data.frame(x)
borehole12$y <- Tavrin::borehole_flow(x)

message("smallest distance between points: ", signif(sqrt(min(stats::dist(x)^2)), 4))
save(borehole12, file = file.path("data", "borehole12.rda"), compress = "xz")
