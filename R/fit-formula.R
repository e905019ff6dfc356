#' @rdname pgp
#' @param formula A model formula `response ~ inputs`: `y ~ .` for every other
#'   column of `data`, or `y ~ a + b` for the named columns. The inputs must
#'   be numeric columns of `data`, named as they are (no transformations or
#'   interactions); names that are not syntactic are written in backticks, as
#'   in `` y ~ `R b1` + x2 ``, and `.` includes them. The response may be any
#'   expression of the columns. The fit keeps the formula's terms but not its
#'   environment.
#'   A formula without an intercept (`y ~ 0 + .` or `y ~ . - 1`) fits a zero
#'   mean, as `mu = FALSE` does. Offsets are refused: subtract one in the
#'   response, as in `y - b ~ a`.
#' @param data A data frame holding the variables of `formula`. The fit's
#'   `call` records data passed by value (as `do.call()` passes them), here or
#'   as `x` and `y`, by a short description such as `` `<80 x 12 matrix>` ``;
#'   [stats::update()] then needs them given again.
#' @param subset An optional vector selecting the rows of `data` to fit, as in
#'   [stats::lm()]: logical (`NA` counts as `FALSE`), row numbers or names,
#'   evaluated in `data`.
#' @param na.action A function (or its name) applied to the variables of the
#'   formula, as in [stats::lm()]: [stats::na.omit()] drops rows with missing
#'   values. Unlike `lm()`, the default refuses them (the option
#'   `na.action` is not read): a missing value of a simulator run is usually
#'   a failed run worth seeing.
#' @export
pgp.formula <- function(formula, data, subset, na.action, ...) {
  call <- shorten_call(match.call())
  call[[1L]] <- quote(pgp)
  user <- call("pgp")
  if (missing(data)) {
    abort_input(paste0("`data` must be given with a formula: a data frame holding its ",
                       "variables, as in `pgp(y ~ ., data = d)`."), user)
  }
  if (!is.data.frame(data)) {
    abort_input(paste0("`data` must be a data frame, not ", describe_value(data), "."), user)
  }
  if (!missing(subset)) {
    data <- subset_rows(data, eval(substitute(subset), data, parent.frame()), user)
  }
  tt <- stats::terms(formula, data = data)
  labels <- attr(tt, "term.labels")
  if (attr(tt, "response") == 0L || length(labels) == 0L) {
    abort_input("`formula` must name a response and at least one input, as in `y ~ .`.",
                user)
  }
  if (!is.null(attr(tt, "offset"))) {
    offsets <- vapply(attr(tt, "variables")[-1L][attr(tt, "offset")], deparse1, "")
    abort_input(paste0("`formula` cannot take an offset (", paste0("`", offsets, "`",
                       collapse = ", "), "); subtract it in the response instead, as in ",
                       "`y - b ~ a`."), user)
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
  used <- union(inputs, intersect(all.vars(formula[[2L]]), names(data)))
  if (!missing(na.action)) {
    data <- apply_na_action(data, used, na.action, user)
  } else if (anyNA(data[used])) {
    incomplete <- sum(!stats::complete.cases(data[used]))
    abort_input(paste0("`data` has missing values in ", incomplete, " row",
                       if (incomplete > 1L) "s", " of the formula's variables; drop ",
                       if (incomplete > 1L) "them" else "it", " with `na.action = na.omit`."),
                user)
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
  lhs <- formula[[2L]]
  y <- check_responses(stats::model.response(mf), nrow(x), user,
                       arg = if (is.name(lhs)) as.character(lhs) else deparse1(lhs),
                       per = "row of `data`")
  # The terms name the columns; their environment, the caller's frame with
  # whatever it holds, is not the fit's to keep.
  environment(tt) <- baseenv()
  options <- mean_from_intercept(pgp_options(list(...), user), attr(tt, "intercept"), user)
  fit_pgp(x, y, options$values, options$given, call, terms = tt)
}

# A formula without an intercept means a zero mean; `mu = TRUE` contradicts it.
mean_from_intercept <- function(options, intercept, call) {
  if (intercept == 1L) return(options)
  mu_given <- options$given[pgp_option_names == "mu"]
  if (mu_given && !identical(options$values$mu, FALSE)) {
    abort_input(paste0("`mu = TRUE` contradicts the formula, which has no intercept ",
                       "(`0 +` or `- 1`): drop one of them."), call)
  }
  options$values$mu <- FALSE
  options$given[pgp_option_names == "mu"] <- TRUE
  options
}

# The rows of `data` that `subset` selects, as lm() takes them: a logical
# vector (NA as FALSE), row numbers (all positive or all negative) or names.
subset_rows <- function(data, subset, call) {
  n <- nrow(data)
  if (is.logical(subset) && length(subset) == n) {
    return(data[subset & !is.na(subset), , drop = FALSE])
  }
  whole <- is.numeric(subset) && all(is.finite(subset)) && all(subset == round(subset)) &&
    (all(subset >= 1 & subset <= n) || all(subset <= -1 & subset >= -n))
  named <- is.character(subset) && all(subset %in% rownames(data))
  if (!whole && !named) {
    abort_input(paste0("`subset` must be a logical vector with one value per row of `data`, ",
                       "or numbers or names of its rows", not_value(subset)), call)
  }
  data[subset, , drop = FALSE]
}

# `data` without the rows that `na.action` drops from the variables `vars`.
apply_na_action <- function(data, vars, na.action, call) {
  fun <- if (is.function(na.action)) na.action else if (is.character(na.action) &&
    length(na.action) == 1L) get0(na.action, mode = "function")
  if (is.null(fun)) {
    abort_input(paste0("`na.action` must be a function or the name of one, such as ",
                       "\"na.omit\"", not_value(na.action)), call)
  }
  kept <- tryCatch(fun(data[vars]), error = function(e) {
    abort_input(paste0("`na.action` refused the data: ", conditionMessage(e)), call)
  })
  dropped <- attr(kept, "na.action")
  if (length(dropped)) data[-as.integer(dropped), , drop = FALSE] else data
}
