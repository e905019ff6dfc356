# Objects that R itself never makes but unserialize() accepts, built by editing the bytes
# of a serialization (format version 2, XDR: a 14-byte header, the object's flags, its
# length and its elements, then its attributes, ending in a 4-byte end mark).

# `values` as a matrix whose dim attribute says `dim`, whatever its length.
forged_matrix <- function(values, dim) {
  bytes <- serialize(matrix(values, 1), NULL, version = 2)
  n <- length(bytes)
  bytes[(n - 11):(n - 4)] <- writeBin(as.integer(dim), raw(), endian = "big")
  unserialize(bytes)
}

# The named list `x` with one more element (NULL) than it has names.
forged_list_longer_than_names <- function(x) {
  named <- serialize(x, NULL, version = 2)
  elements <- serialize(unname(x), NULL, version = 2)[-(1:22)]
  unserialize(c(named[1:18], writeBin(length(x) + 1L, raw(), endian = "big"), elements,
                as.raw(c(0, 0, 0, 0xfe)), named[-seq_len(22 + length(elements))]))
}
