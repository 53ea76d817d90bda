#' Fitted mixture cure model object
#'
#' A fit of [tovald()] is a list of class `"tovald"`. Its methods
#' ([coef()], [vcov()], [summary()], [predict()], [confint()], ...) are
#' the way to its results; this page lists what the list holds, for those
#' who want to look further. The estimates and their covariance are on the
#' scale of the user's covariates; names of the parameters and their
#' symbols in the model are in the table of [tovald()].
#'
#' Every quantity is held once: the sizes of the data, the spline basis,
#' the smoothing weight and the prior are those of the model, in `$model`
#' (`fit$model$N` subjects, `fit$model$basis_spec`, `fit$model$lambda`);
#' the number and kind of quadrature nodes are those of the rule, in
#' `$quad` (`fit$quad$H`, `fit$quad$adaptive`). [nobs()] gives the number
#' of subjects and [logLik()] the log-likelihood with its degrees of
#' freedom.
#'
#' @section Components:
#' \describe{
#' \item{\code{coefficients}}{named vector of the estimates, aliased parameters left out ([coef()] puts them back as `NA`).}
#' \item{\code{vcov}}{their covariance matrix, the inverse of the observed information (all `NA` without standard errors); with `r` estimated it accounts for the estimation of `r` unless `tovald.control(condition.r = TRUE)`. With spline coefficients `held`, it is conditional on them (their rows and columns are what the centring of the covariates moves into them), and [vcov()] gives `NA` there; predictions and bands use it as it is.}
#' \item{\code{vcov_status}}{`"ok"`, `"not computed"` or `"not positive definite"`.}
#' \item{\code{coef_names}}{the names of all parameters, aliased ones included.}
#' \item{\code{aliased}}{the design columns dropped as constant or linear combinations of others: `X` (subject level) and `Z` (cluster level) of the hazard part, and `cure`, of the cure part (with `cure = "covariates"` those of `X` and `Z`).}
#' \item{\code{boundary}}{the names of the parameters at a boundary (see [tovald()]).}
#' \item{\code{fixed}}{the parameters held at given values (`fixed` of [tovald()]), a named vector on the user's scale; `NULL` for none. They are in `coefficients` at those values, with variance 0 in `vcov` (no standard error in [summary()]), and are not counted as estimated parameters.}
#' \item{\code{weighted}}{`TRUE` when the rows carry frequency weights (`weights =` or a response `cbind(events, non_events)`).}
#' \item{\code{offsets}}{the `offset()` terms of the formula (`hazard`) and of the cure formula (`cure`), lists of calls, from which [predict.tovald()] makes the offsets of new data.}
#' \item{\code{loglik}}{the penalised marginal log-likelihood at the estimates, the objective the fit maximised.}
#' \item{\code{loglik_unpenalised}}{the marginal log-likelihood at the estimates, without the Cauchy terms and the smoothing penalty (`loglik` plus the penalty).}
#' \item{\code{edf}}{effective degrees of freedom (see [logLik.tovald()]); `NA` without standard errors.}
#' \item{\code{score}}{score of the penalised marginal log-likelihood at the estimates.}
#' \item{\code{score_clusters}}{scores of the clusters' marginal log-likelihoods without the penalties, one row per cluster (for `vcov(fit, type = "robust")`); `NULL` for data on shards ([tovald_shards()]), whose nodes keep them.}
#' \item{\code{score_cross}}{for data on shards, the sum over the clusters of the outer products of their scores (the cross-product of `score_clusters`), which the nodes form; `NULL` otherwise.}
#' \item{\code{converged}}{`TRUE` when the fit met the tolerances of [tovald.control()] with a finite score.}
#' \item{\code{iterations}}{numbers of steps of the kinds `EM` (EM-gradient), `quasi_Newton` and `Newton` of the fit kept.}
#' \item{\code{history}}{the penalised marginal log-likelihood at the start and after every step of the last run of the optimiser.}
#' \item{\code{starts}}{the table of the starting points (see `multistart` in [tovald.control()]); `NULL` for one start.}
#' \item{\code{start}}{the name of the start whose fit was kept; `NULL` with `r` estimated over a grid, whose fit is refitted from the estimates of the search over `r` (`starts` then holds the starts at the best point of the grid).}
#' \item{\code{smoothing}}{`NULL` when `lambda` was given; otherwise the steps of the smoothing weight: `lambda`, `logLik` (penalised), `laplace` (the criterion), `edf` (of the baseline), `gradient` (of the criterion in `log(lambda)`), `nodes` and `final` (the row at the estimates).}
#' \item{\code{quad}}{the final quadrature rule: `adaptive` (`TRUE` for a rule placed at each cluster's posterior), `H` (its number of nodes, more than asked for when the rule was made richer), its nodes and log weights, and for an adaptive rule each cluster's mode, scale and range.}
#' \item{\code{quad_check}}{the change of the marginal log-likelihood at the estimates from the final quadrature rule to one with four times its nodes (at most 400, but at least twice its nodes).}
#' \item{\code{quad_shift}}{how far the estimates move towards the maximum under that richer rule (one Newton step with its score), in standard errors: `sqrt(g' V g)`, the largest shift of any linear combination of the estimates in its own standard errors (`Inf` where the information is not positive definite).}
#' \item{\code{r}}{the transformation parameter of the fit (the estimate when a grid was given).}
#' \item{\code{profile}}{`NULL` for one `r`; for a grid, the profile over `r`: columns `r`, `penalised_logLik`, `converged`, `grid` (the grid points among the values tried) and `hazard0` (the form of the baseline at time 0 of the fit at that `r`, `"zero"` or `"free"`: where `tovald.control(hazard0 =)` is not given it is chosen by AIC at each grid point, and the points between them take the form of the best grid point).}
#' \item{\code{control}}{the settings of [tovald.control()] the fit ran with; `tried_free` says whether a fit with a baseline hazard free at time 0 was tried; where `hazard0` was chosen by the data, `hazard0_aic` holds the AIC of both forms (`zero`, `free`; `NA` for a form without a converged fit; over a grid of `r`, the fit's own for its form and the other form's at the grid point nearest the chosen `r` among those of the fit's form, attribute `"r"`).}
#' \item{\code{held}}{the names of the spline coefficients the data do not determine, held at their estimates for the covariance (see "What the data can estimate" in [tovald()]); `character(0)` when none.}
#' \item{\code{followup}}{the check of the follow-up (see "Follow-up and the cure fraction" in [tovald()]): `time`, the end of follow-up; `estimate` and `se`, the cure fraction (`cure`), the susceptibles' survival at the end (`susceptible`) and the population survival there (`plateau`), averaged over the subjects and the random effect, with delta-method standard errors (`NA` without a covariance); `npmle`, the nonparametric estimate of the population survival at the end (`plateau`) with its binomial interval (`lower`, `upper`); `flat_from` and `flat_n`, the time from which that estimate is flat and the subjects observed from then on; `separated`, `FALSE` when the data do not separate a cure fraction from a late baseline. `NULL` when the estimates are not finite.}
#' \item{\code{call}}{the call of [tovald()].}
#' \item{\code{formula}}{the formula as given.}
#' \item{\code{split}}{the formula in two parts, `event ~ subject covariates | cluster covariates`, the cluster-level covariates placed after `|` when they were found in the data.}
#' \item{\code{cure}}{the cure model as given: `"covariates"`, `"intercept"`, `"none"` or a one-sided formula (a `.` in it replaced by the covariates of the formula); its design is `C` of the model.}
#' \item{\code{terms_subj}, \code{terms_clus}}{the terms of the subject-level and cluster-level parts, from which [predict.tovald()] makes the designs of new data.}
#' \item{\code{terms_cure}}{the terms of the cure formula, from which [predict.tovald()] makes the cure part's design of new data; `NULL` for `cure = "covariates"` (that design is then the columns of both hazard parts) and `"intercept"`.}
#' \item{\code{xlev}}{the levels of the factors among the covariates (of the formula and the cure formula).}
#' \item{\code{contr_X}, \code{contr_Z}, \code{contr_C}}{the contrasts of the factors of the subject-level, cluster-level and cure parts (`NULL` without factors, and `contr_C` without a cure formula).}
#' \item{\code{time_name}, \code{cluster_name}}{the names of the columns of observation times and clusters.}
#' \item{\code{na.action}}{the rows dropped for missing values (as in [lm()]), or `NULL`.}
#' \item{\code{model}}{the model on the scale of the user's covariates, listed below.}
#' \item{\code{standardise}}{the centres (`centre`) and scales (`scale`) of the columns of `cbind(X, Zs)` and those of the cure part's (`cure_centre`, `cure_scale`) the optimiser worked with, and `map`, the matrix `T` of the parameters: estimates on the user's scale = `T` times those on the standardised scale.}
#' \item{\code{timing}}{elapsed seconds: `fit` (the run of the optimiser from the start kept, not the screening of the starts, the other maxima's refits or an r grid's other points) and `se` (the covariance, the checks of what the data identify (`followup`, `sigma_zero`) and the rest of the fit object).}
#' }
#'
#' @section Optional components:
#' \describe{
#' \item{\code{why}}{only when the fit did not converge: why, and what to change (given as a warning and printed by [print()] and [summary()]).}
#' \item{\code{r_se}}{only when `r` was estimated: its standard error, `NA` with an attribute `"reason"` where it has none.}
#' \item{\code{vcov_given_r}}{only when `r` was estimated and has a standard error: the covariance of the other parameters with `r` held at its estimate.}
#' \item{\code{sigma_zero}}{only when (nearly) every cluster has one subject and the fit converged with standard errors: `sigma`, the estimate; `loglik` and `loglik_zero`, the log-likelihood without the penalties at the estimate and at sigma held at 0.001 (the other parameters refitted); `prior`, the Cauchy term of `log(sigma)` at the estimate (absent when that fit failed).}
#' }
#'
#' @section Components of the model (`$model`):
#' The subjects are in the order of their clusters; aliased columns are
#' left out of the designs.
#' \describe{
#' \item{\code{p}, \code{q}}{the numbers of columns of the subject-level and cluster-level designs.}
#' \item{\code{K}}{the number of spline terms of the baseline.}
#' \item{\code{m}, \code{N}}{the numbers of clusters and subjects.}
#' \item{\code{cid}}{the cluster of every subject, 1 to `m`.}
#' \item{\code{nocure}}{`TRUE` for a model without a cure fraction (`cure = "none"`: no cure parameters, cure probability 0).}
#' \item{\code{weight}}{the frequency weight of every subject (the number of subjects its row stands for); `NULL` without weights.}
#' \item{\code{off_cure}, \code{off_hazard}}{the offsets of the cure and hazard linear predictors of every subject; `NULL` without them.}
#' \item{\code{held}, \code{held_value}}{one flag per parameter, `TRUE` for those held at given values (`fixed`), and those values (0 for the others).}
#' \item{\code{X}}{the subject-level design, one row per subject.}
#' \item{\code{Zs}}{the cluster-level design, one row per subject.}
#' \item{\code{C}}{the cure part's design without its intercept, one row per subject (no columns for `cure = "intercept"`); `NULL` where it is `cbind(X, Zs)` (as for `cure = "covariates"`), which is then not kept twice.}
#' \item{\code{delta}}{the event indicators (1: the event had happened by the observation time).}
#' \item{\code{time}}{the observation times.}
#' \item{\code{basis_spec}}{the spline basis: interior knots (`knots`), boundary knots (`boundary`), `degree`, `penalty.order`, `intercept` (`TRUE` with `hazard0 = "free"`) and `tail` (with `tail = "zero"`, the time from which the susceptibles' survival is held at 0, also the upper boundary knot; `NULL` otherwise).}
#' \item{\code{ord}}{the rows of `frame` in the order of the subjects.}
#' \item{\code{cluster_levels}}{the cluster identifiers, in the order of `cid`.}
#' \item{\code{zmat}}{the cluster-level design, one row per cluster.}
#' \item{\code{nvec}}{the number of subjects of every cluster.}
#' \item{\code{lambda}}{the smoothing weight of the fit, given or chosen.}
#' \item{\code{omega}}{the matrix of the smoothing penalty `lambda * g' omega g` of the log spline coefficients `g`.}
#' \item{\code{cauchy}}{`TRUE` when the Cauchy terms were included.}
#' \item{\code{ix}}{the positions of the blocks of parameters in `coefficients`: `alpha` (cure), `betax` and `betaz` (hazard), `logsigma`, `gamma` (spline), `theta2` (all but the cure part) and their number `npar`.}
#' \item{\code{xnames}, \code{znames}, \code{cnames}}{the column names of `X`, `Zs` and the cure part's design.}
#' \item{\code{frame}}{the data used (the rows kept by `subset` and `na.action`): the variables of the formula and of the cure formula and the columns of times and clusters; with frequency weights their column `(weights)`, and with a response `cbind(events, non_events)` a row for the events and one for the non-events of each row of the data, with the columns `(event)` and `(weights)` (see [tovald()]).}
#' }
#'
#' @seealso [tovald()], which makes the object; [summary.tovald()],
#'   [predict.tovald()], [confint.tovald()] and the other methods
#'   ([tovald-methods]), which read it.
#' @name tovald.object
#' @keywords classes
NULL
