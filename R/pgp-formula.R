#' @rdname pgp
#' @param formula A model formula `response ~ inputs`: `y ~ .` for every other
#'   column of `data`, or `y ~ a + b` for the named columns. The inputs must
#'   be numeric columns of `data`, named as they are (no transformations or
#'   interactions); the response may be any expression of the columns.
#' @param data A data frame holding the variables of `formula`.
#' @export
pgp.formula <- function(formula, data, ...) {
  call <- match.call()
  call[[1L]] <- quote(pgp)
  user <- call("pgp")
  if (!is.data.frame(data)) {
    abort_input(paste0("`data` must be a data frame, not ", describe_value(data), "."), user)
  }
  tt <- stats::terms(formula, data = data)
  inputs <- attr(tt, "term.labels")
  if (attr(tt, "response") == 0L || length(inputs) == 0L) {
    abort_input("`formula` must name a response and at least one input, as in `y ~ .`.",
                user)
  }
  plain <- inputs %in% names(data)
  if (!all(plain)) {
    abort_input(paste0("`formula` must list columns of `data` as inputs, without ",
                       "transformations or interactions; not ",
                       paste0("`", inputs[!plain], "`", collapse = ", "), "."), user)
  }
  numeric_col <- vapply(data[inputs], is.numeric, logical(1))
  if (!all(numeric_col)) {
    abort_input(paste0("`formula` inputs must be numeric columns of `data`; ",
                       paste0("`", inputs[!numeric_col], "`", collapse = ", "),
                       " is not."), user)
  }
  # Checked here, so that messages name what the user passed, not `x` and `y`.
  x <- check_input_matrix(as.matrix(data[inputs]), arg = "data", call = user, min_rows = 3L)
  rownames(x) <- NULL
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
  y <- check_response(stats::model.response(mf), nrow(x), arg = deparse(formula[[2L]]),
                      call = user, per = "row of `data`")
  options <- pgp_options(list(...), user)
  fit_pgp(x, y, options$values, options$given, call, terms = tt)
}
