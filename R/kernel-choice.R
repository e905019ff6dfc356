# kernel = "auto": the correlation family whose unpenalised fit to all the
# inputs, with the nugget chosen for it (nugget.R), has the higher likelihood.
# Both families have one parameter per input, so their likelihoods compare as
# they are, and the family so chosen usually also predicts better
# (bench/evidence.md, "The correlation family").
choose_pgp_model <- function(s, ys, xs) {
  if (s$kernel != "auto") {
    return(c(model_for_kernel(s, ys, xs, s$kernel, need_ml = FALSE),
             list(kernel_loglik = NULL)))
  }
  matern <- start_task(NROW(ys), s$control, model_for_kernel, s, ys, xs, "matern5_2")
  on.exit(matern(discard = TRUE), add = TRUE)
  models <- list(gaussian = model_for_kernel(s, ys, xs, "gaussian"), matern5_2 = matern())
  loglik <- vapply(models, function(m) m$ml$loglik[1L], numeric(1))
  # a tie keeps the Gaussian family, whose fits are cheaper
  best <- if (loglik[["matern5_2"]] > loglik[["gaussian"]]) "matern5_2" else "gaussian"
  c(models[[best]], list(kernel_loglik = loglik))
}

# The nugget chosen for one family (choose_pgp_nugget()) and the unpenalised fit
# made with it, fitted here when the nugget choice did not make it and `need_ml`.
model_for_kernel <- function(s, ys, xs, kernel, need_ml = TRUE) {
  s$kernel <- kernel
  m <- choose_pgp_nugget(settings_fit_args(s, ys, xs, s$g_est, s$initialvals), s)
  if (need_ml && is.null(m$ml)) m$ml <- unpenalised_fit(m$args, s$user_initialvals)
  c(m, list(kernel = kernel))
}
