#' @rdname pgp
#' @param formula A model formula `response ~ inputs`: `y ~ .` for every other
#'   column of `data`, or `y ~ a + b` for the named columns. The inputs must
#'   be numeric columns of `data`, named as they are (no transformations or
#'   interactions); names that are not syntactic are written in backticks, as
#'   in `` y ~ `R b1` + x2 ``, and `.` includes them. The response may be any
#'   expression of the columns. The fit keeps the formula's terms but not its
#'   environment.
#' @param data A data frame holding the variables of `formula`. The fit's
#'   `call` records data passed by value (as `do.call()` passes them), here or
#'   as `x` and `y`, by a short description such as `` `<80 x 12 matrix>` ``.
#' @export
pgp.formula <- function(formula, data, ...) {
  call <- shorten_call(match.call())
  call[[1L]] <- quote(pgp)
  user <- call("pgp")
  if (!is.data.frame(data)) {
    abort_input(paste0("`data` must be a data frame, not ", describe_value(data), "."), user)
  }
  tt <- stats::terms(formula, data = data)
  labels <- attr(tt, "term.labels")
  if (attr(tt, "response") == 0L || length(labels) == 0L) {
    abort_input("`formula` must name a response and at least one input, as in `y ~ .`.",
                user)
  }
  # A plain input is a term that is a bare name; terms() backticks
  # non-syntactic names such as `R b1`, so the labels are parsed, not compared.
  terms_parsed <- lapply(labels, str2lang)
  plain <- vapply(terms_parsed, function(e) is.name(e) && as.character(e) %in% names(data),
                  logical(1))
  if (!all(plain)) {
    abort_input(paste0("`formula` must list columns of `data` as inputs, without ",
                       "transformations or interactions; not ",
                       paste0("`", labels[!plain], "`", collapse = ", "), "."), user)
  }
  inputs <- vapply(terms_parsed, as.character, character(1))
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
  lhs <- formula[[2L]]
  y <- check_responses(stats::model.response(mf), nrow(x), user,
                       arg = if (is.name(lhs)) as.character(lhs) else deparse1(lhs),
                       per = "row of `data`")
  # The terms name the columns; their environment, the caller's frame with
  # whatever it holds, is not the fit's to keep.
  environment(tt) <- baseenv()
  options <- pgp_options(list(...), user)
  fit_pgp(x, y, options$values, options$given, call, terms = tt)
}
