# The all-data fit along the penalty grid, and access to one position of it.

# The all-data fit along the whole grid, from the cold starts `initialvals`,
# or from the solutions `solved` at its first value (see solved_grid()). A
# failure says `what` failed, in the user's call `user`.
fit_path <- function(args, initialvals, what = "The fit to all the data",
                     user = call("pgp"), solved = NULL) {
  args$initialvals <- initialvals
  fit <- tryCatch(
    multi_fit(args, penalty = TRUE, solved = solved),
    tavrin_error_fit = function(e) abort_fit(paste0(what, " failed: ", conditionMessage(e)), user)
  )
  new_pgp_path(fit, colnames(args$x), args$lambda)
}

# The path part of a "pgp" object, on the standardised scale of y: the grid
# `lambda`, the fit at every grid value (theta named by input, one row per
# value; s2, mu, g, loglik, objective, convergence) and the number of active
# inputs.
new_pgp_path <- function(fit, inputs, lambda) {
  theta <- fit$theta
  colnames(theta) <- inputs
  structure(list(lambda = lambda, theta = theta, s2 = fit$s2, mu = fit$mu, g = fit$g,
                 loglik = fit$loglik, objective = fit$objective,
                 convergence = fit$convergence, nzero = as.integer(rowSums(theta > 0))),
            class = "pgp_path")
}

# Grid position of `s` for a "pgp" object: "chosen" (the fit's own choice),
# "lambda_min" or "lambda_1se" (the choice of `criterion` under that rule), or a
# penalty value of the grid.
path_index <- function(object, s = "chosen", criterion = object$criterion,
                       call = user_call(sys.call(-1))) {
  criterion <- check_choice(criterion, criteria, call = call)
  if (is.character(s) && length(s) == 1L && !is.na(s)) {
    if (s == "chosen") {
      if (criterion == object$criterion) return(object$index_opt)
      s <- paste0("lambda_", object$rule)
    }
    rule <- switch(s, lambda_min = "min", lambda_1se = "1se", NULL)
    if (!is.null(rule)) {
      i <- object$index[rule, criterion]
      if (is.na(i)) {
        abort_input(paste0("`criterion` \"", criterion, "\" was not computed for this ",
                           "fit."), call)
      }
      return(unname(i))
    }
  }
  if (is.numeric(s) && length(s) == 1L && is.finite(s)) {
    hit <- which(abs(object$lambda - s) <= sqrt(.Machine$double.eps) * max(abs(s), 1e-300))
    if (length(hit)) return(hit[1L])
  }
  abort_input(paste0(
    "`s` must be \"chosen\", \"lambda_min\", \"lambda_1se\" or a penalty value of the ",
    "grid, not ", describe_value(s), ". The grid is in `fit$lambda`; ",
    "`print(fit)` shows it with the active inputs."), call)
}

# The fitted parameters at one grid position, on the standardised scale of the
# fit: theta (named), s2, mu, g, loglik, objective, convergence, plus the
# position and its penalty value.
pgp_at <- function(object, s = "chosen", criterion = object$criterion,
                   call = user_call(sys.call(-1))) {
  i <- path_index(object, s, criterion, call = call)
  p <- object$path
  list(index = i, lambda = object$lambda[i], theta = p$theta[i, ], s2 = path_row(p$s2, i),
       mu = path_row(p$mu, i), g = p$g[i], loglik = p$loglik[i], objective = p$objective[i],
       convergence = p$convergence[i])
}
