#' Fit a mixture cure model to clustered current-status data
#'
#' Fits a mixture cure model to current-status data in clusters: every
#' subject is seen once, at an observation time, and is known only to have
#' had the event by then or not; some subjects will never have it (they are
#' cured), and subjects of one cluster share a random effect. The fit
#' estimates how the covariates act on the probability of being cured and
#' on the time to the event of those who are not, the baseline of that
#' time (a smooth spline whose smoothness is chosen from the data), the
#' spread of the clusters' effects and, if asked, the transformation
#' parameter `r` of the survival model.
#'
#' The estimates maximise the penalised marginal log-likelihood; the
#' section "Algorithm" says how.
#'
#' @section The model:
#' Subject `i` of cluster `j` is cured with probability
#' `pi = plogis(a0 + x'a_x + z'a_z)` (`cure = "covariates"`),
#' `plogis(a0 + w'a_w)` with `w` the covariates of a cure formula (which
#' need not be in the formula) or `plogis(a0)` (`cure = "intercept"`). A susceptible subject survives to its observation
#' time `t` with probability `S = exp(-Lambda0(t) exp(eta))` (\code{r = 0},
#' proportional hazards) or `(1 + r Lambda0(t) exp(eta))^(-1/r)` (\code{r > 0};
#' \code{r = 1} proportional odds), `eta = x'b_x + z'b_z + sigma u_j`,
#' `u_j ~ N(0, 1)` shared by the cluster. `event` records whether the event
#' had happened by `t`. The cumulative baseline hazard is
#' `Lambda0(t) = sum_k exp(g_k) I_k(t)` with integrated splines `I_k`
#' (Ramsay 1988).
#'
#' Mixture cure models go back to Farewell (1982); Kuk and Chen (1992), Sy
#' and Taylor (2000) and Peng and Dear (2000) gave them a proportional
#' hazards part for the susceptible subjects. The survival family in `r`
#' is the logarithmic family of transformation models (Dabrowska and
#' Doksum 1988; Zeng and Lin 2007). Current-status data, where each
#' subject is observed once, are treated in Sun (2006).
#'
#' The names of the coefficients ([coef()], [summary()], [confint()]) and
#' the model's symbols:
#' \tabular{lll}{
#' **name** \tab **symbol** \tab **meaning** \cr
#' `cure:(Intercept)` \tab `a0` \tab log odds of being cured at covariates 0 \cr
#' `cure:x1`, `cure:z1` \tab `a_x`, `a_z` \tab log odds ratios of being cured \cr
#' `hazard:x1`, `hazard:z1` \tab `b_x`, `b_z` \tab effects on `eta` of a susceptible subject: log hazard ratios (\code{r = 0}), log odds ratios of the event by `t` (\code{r = 1}) \cr
#' `log(sigma)` \tab `log sigma` \tab log of the sd of the clusters' random effects \cr
#' `spline1`, ..., `splineK` \tab `g_1`, ..., `g_K` \tab log coefficients of the cumulative baseline hazard \cr
#' `r` \tab `r` \tab transformation parameter (in [confint()] when it was estimated)
#' }
#' Cure and hazard coefficients are on the scale of the covariates as
#' given (see Standardised covariates below); with `cure = "intercept"`
#' the cure part has its intercept only, and with a cure formula it has
#' the coefficients of that formula's columns (`cure:x3` for a covariate
#' `x3` of the cure formula alone, which has no `hazard:x3`).
#'
#' @section Algorithm:
#' The fit maximises the penalised marginal log-likelihood: Cauchy(0, 2.5)
#' log-priors on the standardised regression coefficients and log sigma,
#' and a difference penalty `lambda * sum(diff(g, differences = 2)^2)` on
#' the log spline coefficients, `lambda` chosen by the Laplace
#' approximation of the marginal likelihood of the penalised spline, by
#' Newton steps in log lambda inside the fit (`fit$smoothing`). The
#' optimiser works on centred and scaled covariates; estimates, covariance
#' and scores are mapped back to the user's scale.
#'
#' *Evaluation.* Every cluster's integral over its random effect is
#' computed in log space by a compiled kernel (package `TOVALDengine`): the
#' subjects' log-likelihoods at each node are summed by cluster and the
#' nodes combined by log-sum-exp, so that clusters of thousands of subjects
#' and large random-effect sds neither underflow nor overflow. The survival
#' of a susceptible subject is held below 1 - 1e-11, as in the compiled
#' `Loglikelihood`, with which the common table gives the same value
#' wherever no cluster's integral falls below 1e-30. The score and the
#' observed information are analytic, from the posterior weights of the
#' nodes (Louis' identity, Louis 1982). The kernel runs on threads over
#' chunks of whole clusters made from the data alone, whose sums are added
#' in chunk order, so that a fit does not depend on the number of threads;
#' on a [parallel::makeCluster()] cluster each node holds its share of the
#' clusters for the whole fit and each evaluation exchanges parameters and
#' sums only. The quadrature is a common Gauss-Hermite table or, when its
#' accuracy check (the log-likelihood and score at the estimates under a
#' rule with four times the nodes) fails, rules placed at each cluster's
#' posterior mode (see Quadrature below).
#'
#' *Steps.* A few EM-gradient steps (Newton steps with the complete-data
#' information, which never decrease the objective) hand over to Newton
#' steps with the observed information and a line search, and quasi-Newton
#' (BFGS) steps where a Newton step cannot increase the objective.
#' Convergence is declared when the penalised log-likelihood changes by
#' less than `tol` and the largest score element is below `gtol`; standard
#' errors come from the same observed information. `$history` holds the
#' objective after every step. On large data the start is the fit to every
#' tenth block of clusters, and with more than 4,000 subjects the fit first
#' runs to a loose tolerance with 10 nodes; there every Newton point of a
#' fit that chooses lambda or ends with the quadrature check is evaluated
#' with its information at once (nearly all of them need it), and lambda
#' moves as soon as a Newton step would gain less than 1e-3.
#'
#' *Starts.* The likelihood of a mixture cure model can have several local
#' maxima (a covariate's effect carried by the cure or by the hazard part,
#' with either sign): by default the fit starts from the default start, a
#' nearly cure-free and a cure-only start, and from the best of those with
#' each covariate's cure and hazard effects negated and with all of them
#' negated; the starts are screened cheaply and the maxima they reach
#' refitted in full, and the best is kept (`fit$starts`; `multistart` in
#' [tovald.control()]).
#'
#' *Checks.* After the fit, parameters at a boundary (separation), sigma at
#' zero and a non-finite score or information each give a warning that says
#' what to do; "Converged" is printed only when the convergence criterion
#' held.
#'
#' `r` must be `>= 0`: the compiled likelihood and score take the odds form
#' for \code{r > 0}, the E-step and M-step functions for every \code{r != 0}, so only
#' on \code{r >= 0} do the pieces describe one model.
#'
#' @section Defaults and why:
#' * Knots: `nknots` interior knots, the first at the smallest observation
#'   time and the others at equally spaced quantiles of the distinct
#'   observation times (probabilities `1/nknots`, ..., `(nknots - 1)/nknots`), so that
#'   every knot interval holds data. Before the first knot every baseline
#'   of the basis rises as `t^2` from 0 (a hazard of 0 at time 0, see
#'   `hazard0` in [tovald.control()]); with that knot at the smallest time
#'   the stiff piece holds no observation, and the baseline's shape is free
#'   wherever there are data. With the first knot at a quantile instead, a
#'   hazard that rises steeply from 0 is taken up by a larger sigma, and in
#'   the package's simulation study log sigma and an estimated r were
#'   biased upwards (the figures are in the section "The first knot at the
#'   smallest observation time" of the study's results,
#'   `system.file("study", "results.md", package = "TOVALD")`). By default
#'   their number grows with the number of events: the cube root of the
#'   number of events, rounded, between 4 and 12 (4 knots up to 91 events,
#'   8 at about 500, 12 from about 1,700; with the default `degree = 2` the
#'   baseline has 2 terms more). A baseline too coarse for the data biases
#'   the random-effect scale and the hazard coefficients upwards. The
#'   lower boundary knot is 0, where the cumulative hazard is 0, so no
#'   subject has an all-zero basis (with the boundary at the smallest
#'   observation time that subject's cumulative hazard would be 0 and its
#'   score undefined); the upper boundary is the largest observation time.
#' * Penalty: `lambda * sum(diff(g, differences = 2)^2)`, a second-order
#'   difference penalty on the log spline coefficients `g` (`omega = D'D`,
#'   `D` the difference matrix; `penalty.order` in [tovald.control()]
#'   changes the order). It keeps the coefficients of knot intervals with
#'   little information from running off to minus or plus infinity. By
#'   default (`lambda = NULL`) the weight is chosen from the data, as the
#'   maximum of the Laplace approximation of the marginal likelihood of the
#'   penalised spline (the penalty read as a normal prior on `g` with
#'   precision `2 lambda omega`; the criterion is the penalised
#'   log-likelihood at the estimates for that `lambda` plus
#'   `rank(omega) / 2 * log(lambda)` minus half the log determinant of the
#'   observed information there). It is found inside the fit: from
#'   `lambda = 1` (on large data, from the lambda chosen in the fit to every
#'   tenth block of clusters that gives the start: lambda measures the
#'   smoothness of the baseline, which does not grow with the data), Newton
#'   steps in `log(lambda)` on the derivative of the
#'   criterion (its part through the information's change with the
#'   estimates by a difference along their path), kept within the range
#'   where the derivative changes sign (by false position once steps on
#'   both sides have bounded it), alternate with the steps of the
#'   estimates, until lambda moves by less than 1% or the criterion
#'   changes by less than 0.001 over a factor e in lambda (as where it
#'   rises towards ever heavier smoothing); lambda stays in 1e-3 to 1e6.
#'   `$smoothing` holds one row per step (lambda, penalised log-likelihood,
#'   criterion, effective df of the baseline, derivative, nodes; the last
#'   at the estimates). `summary()` reports the chosen weight and the
#'   effective degrees of freedom of the baseline.
#'   Current-status data say little about the shape of the baseline, so the
#'   criterion often smooths hard, towards the penalty's null space: for
#'   the second-order penalty `g` linear in the index of the spline term, a
#'   family of baselines whose hazard rises or falls over time; a
#'   first-order penalty would pull towards one fixed shape (all `g` equal)
#'   and bias the other parameters when the true baseline is far from it
#'   (in the package's simulation study a first-order penalty biased log
#'   sigma, the hazard coefficients and the cure intercept downwards, see
#'   `system.file("study", "results.md", package = "TOVALD")`). A difference penalty on the coefficients of a
#'   spline basis is that of P-splines (Eilers and Marx 1996), here on the
#'   log coefficients; the criterion for its weight is the Laplace
#'   approximate marginal likelihood (Wood 2011).
#' * Cauchy term: independent Cauchy(0, 2.5) log-priors on every regression
#'   coefficient and on log sigma (`cauchy = TRUE`), a weak regularisation
#'   that keeps estimates finite under separation. Estimates are therefore
#'   penalised (posterior-mode) estimates; the effect is negligible with
#'   informative data. With small clusters the data say little about a
#'   cure fraction apart from a frailty of larger variance, and without the
#'   term a fit may put the cure fraction or sigma at 0 (`cauchy = FALSE`
#'   shows whether a fit does). What bias remains with the term is of the
#'   size of the estimator's own bias with so few subjects per cluster
#'   (the sections "What carries the upward bias of log sigma" and "With
#'   the baseline known up to a factor" of the study's results,
#'   `system.file("study", "results.md", package = "TOVALD")`). The
#'   percentile bootstrap gives intervals that cover about their level or
#'   more (see [confint.tovald()]). The priors act on the coefficients of the
#'   standardised covariates (see below), so that they mean the same
#'   whatever the units of a covariate.
#' * Standardised covariates: the optimiser works on centred and scaled
#'   covariates (each column of the designs of both hazard parts and of
#'   the cure part minus its mean, divided by its standard deviation; columns holding only 0 and 1, such as the
#'   dummies of factors and logical covariates, are left as they are), so a
#'   covariate in units of 1e6 gives the same fit as in natural units. The
#'   estimates, their covariance and the score are reported on the user's
#'   scale: the centring moves into the cure intercept and into every log
#'   spline coefficient (the baseline is that of covariates 0), and the
#'   penalised log-likelihood (`$loglik`) is the one the optimiser
#'   maximised (the unpenalised one does not depend on the scale).
#'
#' @section What the data can estimate:
#' Before the fit: a column of the designs that is constant or a linear
#' combination of others (by a pivoted QR of the intercept and the
#' centred and scaled columns of both hazard parts, and for a cure formula
#' likewise of its own design) is dropped with a message naming it, and its coefficients are `NA` in
#' [coef()], [vcov()] and [summary()], as with [lm()]; data without events,
#' with every subject an event (the cure probability at its boundary 0),
#' with one cluster (sigma not estimable), with every event observed
#' later than every non-event (the cumulative hazard would jump from 0 to
#' infinity between them) or with no more subjects than parameters are
#' refused; few events for the regression parameters, or fewer than 5
#' clusters, give a warning, and so do data observed at one time only
#' (which say nothing of the baseline's shape). A fit that does not
#' converge says why and what to change. After the fit: regression
#' coefficients of the standardised covariates above 10 in absolute value
#' (separation: a covariate that splits events from non-events), a cure
#' probability at 0 or 1, sigma below 0.01 and a score that is not finite
#' give a warning naming the parameters; they are listed by [print()] and
#' [summary()] (`$boundary`), and a fit with a non-finite score is not
#' reported as converged. When (nearly) every cluster has one subject (at
#' most one in twenty larger), sigma is identified only by the form of the
#' model, not by correlation within clusters, and its value may come from
#' the Cauchy term on `log(sigma)` (largest at sigma = 1) rather than from
#' the data: the fit is then repeated with sigma held at 0.001 (standing
#' for 0), and the note of [print()] and [summary()] gives the
#' log-likelihood without the penalties there and at the estimate
#' (`$sigma_zero`): where they differ by less than 0.5 the data alone do
#' not tell sigma from 0.
#'
#' Spline coefficients the data do not determine (as where knots lie
#' beyond the data's information and the smoothing weight is given as 0,
#' so that only a sum of their terms is seen) do not take away the
#' standard errors of the other parameters: when the observed information
#' is not positive definite and its flattest direction lies in the spline
#' block, the spline coefficients that load most on it are held at their
#' estimates, one at a time until the rest is positive definite. They are
#' named in a warning and in `$held`, and [vcov()], [summary()],
#' [predict()] and the bands of [plot.tovald()] are conditional on them.
#' When the flat direction involves the regression parameters or sigma
#' there are no standard errors, and a warning names its parameters.
#'
#' @section Follow-up and the cure fraction:
#' A cure fraction is told apart from susceptibles who have not yet had the
#' event only where the follow-up is long enough for the susceptibles'
#' survival to reach about 0 (Maller and Zhou 1996); otherwise the
#' spline's flat tail is a second, unidentified cure fraction. Every fit
#' reports (`$followup`, and a line of [summary()]) at the end of follow-up
#' (the largest observation time), averaged over the subjects of the fit
#' (above 100,000 subjects, over those of a systematic sample of about
#' 100,000 in whole clusters) and the random effect as the `"marginal"`
#' panel of [plot.tovald()] does: the cure fraction (the mean cure probability), the plateau of the
#' population curve (the population survival there) and the susceptibles'
#' survival (of the susceptibles, weighted by their probability of not
#' being cured), with delta-method standard errors from [vcov()]; beside
#' them, the nonparametric (isotonic) estimate of the population survival
#' at the end, with its binomial interval, and the time from which that
#' estimate is flat, with the subjects observed from then on: a long flat
#' stretch holding many subjects is the data's own plateau, the
#' current-status analogue of the check of sufficient follow-up of Maller
#' and Zhou (1996). When the susceptibles' survival at the end is above
#' 0.3, or the cure fraction is below half the plateau (most of those
#' without the event at the end are then susceptibles that the fit expects
#' to have it later), a message and a note say that the data do not
#' separate a cure fraction from a late baseline (data simulated from the
#' model, as [tovald_example], give about 0.1-0.25 and a cure fraction of
#' about 0.8 of the plateau).
#'
#' The remedy of the literature is the zero-tail constraint (Taylor 1995;
#' Sy and Taylor 2000; Peng and Dear 2000 for a nonparametric latency):
#' `tovald.control(tail = "zero")` holds the susceptibles' survival at 0
#' from the time the nonparametric estimate becomes flat, so that every
#' subject seen from then on without the event is cured and the cure
#' fraction is the data's plateau. (Taylor's constraint holds the
#' survival at 0 from the last event time; with current-status data every
#' subject is seen once, and from the largest observation time on it would
#' bind one subject or a few, so the time where the nonparametric estimate
#' reaches its last level takes that place.) It is not the default: it assumes
#' follow-up sufficient, and where the susceptibles' events merely slow
#' down it moves them into the cure fraction (on data simulated with a 5%
#' cure fraction and a baseline that levels off at a survival of 0.55 it
#' puts the cure fraction at 0.5, the plateau, and the log-likelihood 16
#' below the default fit's). The default fits the tail and says when it is
#' not identified; the plateau, which both fits agree on, is then what the
#' data tell.
#'
#' @section Without a cure fraction:
#' `cure = "none"` fits the model with a cure probability of 0: every
#' subject is susceptible, `P(event by t) = 1 - S(t)`, the transformation
#' model (proportional hazards at \code{r = 0}) with the normal cluster effect.
#' It has no `cure:` parameters; with \code{r = 0} it is the complementary
#' log-log binomial mixed model of the events with the offset
#' `log Lambda0(t)` (as [lme4::glmer()] fits it with
#' `family = binomial("cloglog")` and a step baseline `factor(time)`, up to
#' the baseline's form, the Laplace approximation and the weak priors).
#' Every method works on it; the cure probability it predicts is 0, and
#' data in which every subject had the event are accepted. Whether the
#' data need a cure fraction is tested by `anova(fit_none, fit_cure)`, a
#' likelihood ratio at the boundary of the parameter space, referred to
#' the 50:50 mixture of chi2_0 and chi2_1 for a cure intercept (Self and
#' Liang 1987), and only approximately so with cure covariates: see
#' [anova.tovald()].
#'
#' @section Counts, weights, offsets and fixed parameters:
#' A response `cbind(events, non_events)` gives, for every row, that many
#' subjects with and without the event at the row's time, covariates and
#' cluster (seroprevalence by age group, say); `weights = w` a row standing
#' for `w` subjects of its cluster (frequency weights). Either way the fit
#' is that of the expanded rows: a row's log-likelihood term counts its
#' weight times within its cluster's integral over the random effect (the
#' subjects share it), and so do the standardisation of the covariates,
#' the start, the nonparametric estimate of [plot.tovald()], the fitted
#' probabilities averaged there and in [plot_calibration()], and the
#' cluster bootstrap ([tovald_boot()], which resamples clusters with their
#' rows' weights; the parametric bootstrap, which draws one event per row,
#' is refused). With counts the model frame holds a row for the events and
#' one for the non-events of each row of the data (named `"<row>:events"`
#' and `"<row>:non-events"`, rows with a count of 0 left out), with its
#' event indicator and weight in the columns `(event)` and `(weights)`;
#' [fitted()], [residuals()] and [predict()] without new data give one
#' value per row of that frame, each for one subject of the row. [nobs()]
#' and the counts that [print()] and [summary()] show are numbers of
#' subjects (the sum of the weights), the `nobs` of [logLik()] too, so
#' that [BIC()] uses it; the degrees of freedom of [logLik()] and [AIC()]
#' count the parameters, not the rows.
#'
#' `offset()` terms enter the linear predictors with coefficient 1, and
#' predictions of new data evaluate them there. `fixed` holds parameters
#' at given values: they are not estimated (no standard error, variance 0
#' in [vcov()], no degrees of freedom in [logLik()] and [anova()], where a
#' fit with `fixed` is nested in the one without), and profiles and the
#' bootstrap keep them. An offset of a known effect is the same model as
#' that coefficient held at its value, and without the Cauchy terms
#' (`cauchy = FALSE`) the same fit; with them the two differ slightly,
#' since the Cauchy term of the cure intercept acts on the centred
#' covariates (see Standardised covariates). Holding the cure intercept or
#' a spline coefficient leaves the covariates of that part uncentred for
#' the optimiser (the fit is the same model).
#'
#' @section Quadrature:
#' `nodes = 20` Gauss-Hermite nodes. Its accuracy is reported
#' with every fit against a rule with four times as many nodes (at most 400
#' but at least twice as many): `$quad_check`, the change of the marginal
#' log-likelihood, and `$quad_shift`, how far the estimates would move to
#' that rule's maximum (one Newton step with its score), in standard errors
#' of the linear combination of the estimates that moves most. With
#' `adaptive = NULL` the common table is used while the check holds: the
#' log-likelihood changes by at most 1e-4, or, with more than 4,000
#' subjects, by at most 0.01 while the estimates move by at most 0.01
#' standard errors. (The change of the log-likelihood is a sum over the
#' clusters and grows with their number; 0.01 is well below the precision
#' to which likelihood-ratio tests and AIC are read, and 0.01 standard
#' errors far below the sampling error. On smaller data a refit costs
#' little and the absolute 1e-4 is kept. With more than a million subjects
#' and the common table the richer rule is evaluated on every tenth block
#' of clusters and its change counted for all of them: a systematic
#' sample of whole clusters, whose own changes are small and smooth,
#' gives the sum closely at a tenth of the cost.) Otherwise the fit moves to
#' rules placed at each cluster's posterior mode and curvature (adaptive
#' Gauss-Hermite quadrature, Liu and Pierce 1994), made richer
#' until the check holds (the posterior of a cluster's effect in a cure
#' model has a long flat shoulder towards large effects, where every
#' susceptible subject's event is certain, which a Gauss-Hermite rule of few
#' nodes at the mode misses; such clusters get Gauss-Legendre panels over
#' the shoulder). A warning is given when the final rule misses ten times
#' these tolerances (1e-3; or 0.1 and 0.1 standard errors). A refit with a richer rule starts from the estimates and
#' needs a few steps; when one has not converged within 50 iterations the
#' likelihood has no maximum near the estimates (as when a parameter runs
#' off to a boundary), and the fit keeps the estimates of the last rule
#' that converged, reported as not converged, with a warning.
#'
#' @param formula `event ~ x1 + x2 | z1 + z2`: the event indicator, the
#'   subject-level covariates before `|` and the cluster-level covariates
#'   (constant within a cluster) after it; one `|` only, and either part may
#'   be `1` (`event ~ 1 | z1`, `event ~ x1 | 1`). Without `|`
#'   (`event ~ x1 + z1`, `event ~ 1`) the terms whose variables are constant
#'   within every cluster are the cluster-level covariates. The cluster may
#'   be given in the formula as lme4 writes a random intercept,
#'   `event ~ x1 + z1 + (1 | id)` or `event ~ x1 | z1 + (1 | id)`, instead of
#'   `cluster =`. The fit is the same whichever way the covariates are
#'   split. The event is 0/1,
#'   logical (`TRUE` the event), a factor with two levels (the second level
#'   is the event) or text with two values (the second in sorted order is
#'   the event, e.g. `"dead"` against `"alive"`), or counts
#'   `cbind(events, non_events)` as [glm()] takes a binomial response (see
#'   Counts, weights, offsets and fixed parameters); `Surv()` responses are
#'   refused, the observation time going in `time`. Factors,
#'   interactions and data-dependent terms such as `poly(x, 2)` or
#'   `scale(x)` expand as in [model.matrix()] and predict new data as they
#'   did at the fit. `offset()` terms, on either side of `|`, add to the
#'   hazard's linear predictor `eta` (an offset of the cure's goes in the
#'   cure formula).
#' @param data a data frame, or data split by cluster across the nodes of
#'   a socket cluster, which each node reads itself, from [tovald_shards()]
#'   (the fit then holds no data; see there what it does not do).
#' @param time the column of observation times (positive), by name
#'   (`"obs_time"`) or unquoted (`obs_time`), as `subset` is given to
#'   [lm()].
#' @param cluster the column identifying the clusters, by name or unquoted;
#'   not needed when the formula has a term `(1 | id)`.
#' @param r transformation parameter, a number in `[0, 20]`, or a grid of
#'   them (e.g. `seq(0, 2, by = 0.25)`) to estimate it: the model is fitted
#'   at every grid point (outward from the middle of the grid, where lambda
#'   is chosen, each fit starting from the estimates at the neighbouring
#'   points moved along the path of the maxima, and from the default start
#'   where that fit does not converge), from every start of `multistart` at
#'   the best grid point, and `r` is refined by a one-dimensional search
#'   between the neighbours of the best grid point. These fits compare
#'   values only: they form neither the quadrature check nor the
#'   information; the best converged point is fitted again with both (when
#'   its check calls for a richer rule, the search is repeated with that
#'   rule; when that fit does not converge, the next best point is taken).
#'   A fit that did not converge is marked in the profile, in [print()],
#'   [summary()] and `plot(fit, which = "profile")`, and is never the chosen
#'   `r`. An `r` at the end of its grid (above 0) has no standard error
#'   and a profile interval cut there. The profile (the penalised marginal
#'   log-likelihood at each `r` tried, column `penalised_logLik`; column
#'   `grid` marks the grid points) is in `$profile`;
#'   `confint(fit, "r", method = "profile")` gives a profile interval; the
#'   standard errors of the other parameters account for the estimation of
#'   `r` (see `condition.r` in [tovald.control()]); `$r_se` is the standard
#'   error of `r`. Above 20 the survival `(1 + r H)^(-1/r)` is close to 1
#'   for every cumulative hazard and the fit degenerates.
#' @param cure the covariates of the cure probability: `"covariates"` (all
#'   covariates of the formula, the default), `"intercept"` (one cure
#'   probability for all), `"none"` (no cure fraction: the transformation
#'   model with the cluster effect alone, cure probability 0; see Without
#'   a cure fraction) or a one-sided formula, e.g. `~ x1 + z1` or
#'   `~ x3 + factor(g)` (`~ 1` is `"intercept"`). The hazard part takes the
#'   covariates of the formula and the cure part those of the cure formula,
#'   which need not be among them: a coefficient not in a part is held at 0
#'   there; a `.` in the cure formula stands for the covariates of the
#'   formula (`cure = ~ . + x3`). The cure formula has a design of its own (factors, interactions
#'   and data-dependent terms as in the formula, predicted the same way;
#'   its variables are columns of `data`, and rows with a missing value in
#'   one of them are dropped as for the formula's). With `cure = ~ x3` and
#'   `x3` not in the formula the model is the one with `x3` in both parts
#'   and its hazard coefficient fixed at 0, so nested cure formulas are
#'   compared by [anova()]. See the vignette on choosing the two parts.
#'   The cure formula may hold `offset()` terms, which add to the cure
#'   linear predictor `logit(pi)`.
#' @param knots interior knots of the spline; `NULL` for the smallest
#'   observation time and quantiles of the observation times (see Defaults
#'   and `nknots` in [tovald.control()]).
#' @param lambda weight of the smoothing penalty (`>= 0`), or `NULL` to
#'   choose it from the data by the Laplace marginal likelihood (see
#'   Defaults); the steps of lambda and the criterion at each are in
#'   `$smoothing` of the fit. With a grid of `r`, lambda is chosen at the
#'   middle of the grid and held there.
#' @param nodes number of quadrature nodes (at least 2; at least 4 with
#'   `adaptive = TRUE`, one for each panel of the adaptive rule).
#' @param cauchy logical: include the Cauchy log-prior terms.
#' @param adaptive `NULL` (adaptive quadrature when a fixed table is not
#'   accurate), `TRUE` or `FALSE`.
#' @param subset an optional expression selecting the rows of `data` to
#'   use (logical or row indices), evaluated in `data` and then where
#'   `tovald()` is called, as in [lm()].
#' @param na.action function for missing values, as in [lm()]; the number of
#'   rows dropped is reported with a message. With [na.exclude()],
#'   `predict()` without new data pads its result with `NA` at the dropped
#'   rows.
#' @param weights `NULL`, or frequency weights: a column of `data` (unquoted)
#'   or a vector with one positive number per row, the number of subjects
#'   of its cluster the row stands for (see Counts, weights, offsets and
#'   fixed parameters).
#' @param fixed `NULL`, or parameters held at given values, a named
#'   numeric vector with the names of [coef()] on the user's scale, e.g.
#'   `fixed = c("hazard:x1" = 0)` or `c("log(sigma)" = log(0.5))`; unknown
#'   names are answered with the names that exist.
#' @param control a list from [tovald.control()].
#' @return An object of class `tovald`, whose components are listed on
#'   [tovald.object]: the estimates (non-aliased parameters; [coef()] adds
#'   the aliased ones as `NA`), their covariance matrix, the penalised and
#'   unpenalised log-likelihoods, the score at the estimates, the record of
#'   the fit (steps, starts, smoothing weight, quadrature check) and the
#'   data its methods need ([summary.tovald()], [predict.tovald()],
#'   [confint.tovald()], [plot.tovald()], ...).
#' @references
#' Dabrowska, D. M. and Doksum, K. A. (1988). Partial likelihood in
#' transformation models with censored data. *Scandinavian Journal of
#' Statistics*, 15, 1--23.
#'
#' Eilers, P. H. C. and Marx, B. D. (1996). Flexible smoothing with
#' B-splines and penalties. *Statistical Science*, 11, 89--121.
#'
#' Farewell, V. T. (1982). The use of mixture models for the analysis of
#' survival data with long-term survivors. *Biometrics*, 38, 1041--1046.
#'
#' Kuk, A. Y. C. and Chen, C.-H. (1992). A mixture model combining
#' logistic regression with proportional hazards regression.
#' *Biometrika*, 79, 531--541.
#'
#' Liu, Q. and Pierce, D. A. (1994). A note on Gauss-Hermite quadrature.
#' *Biometrika*, 81, 624--629.
#'
#' Louis, T. A. (1982). Finding the observed information matrix when using
#' the EM algorithm. *Journal of the Royal Statistical Society, Series B*,
#' 44, 226--233.
#'
#' Peng, Y. and Dear, K. B. G. (2000). A nonparametric mixture model for
#' cure rate estimation. *Biometrics*, 56, 237--243.
#'
#' Maller, R. A. and Zhou, X. (1996). *Survival Analysis with Long-Term
#' Survivors*. Chichester: Wiley.
#'
#' Ramsay, J. O. (1988). Monotone regression splines in action.
#' *Statistical Science*, 3, 425--441.
#'
#' Sun, J. (2006). *The Statistical Analysis of Interval-censored Failure
#' Time Data*. New York: Springer.
#'
#' Self, S. G. and Liang, K.-Y. (1987). Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions. *Journal of the American Statistical Association*, 82,
#' 605--610.
#'
#' Sy, J. P. and Taylor, J. M. G. (2000). Estimation in a Cox proportional
#' hazards cure model. *Biometrics*, 56, 227--236.
#'
#' Taylor, J. M. G. (1995). Semi-parametric estimation in failure time
#' mixture models. *Biometrics*, 51, 899--907.
#'
#' Wood, S. N. (2011). Fast stable restricted maximum likelihood and
#' marginal likelihood estimation of semiparametric generalized linear
#' models. *Journal of the Royal Statistical Society, Series B*, 73, 3--36.
#'
#' Zeng, D. and Lin, D. Y. (2007). Maximum likelihood estimation in
#' semiparametric regression models with censored data. *Journal of the
#' Royal Statistical Society, Series B*, 69, 507--564.
#' @seealso [tovald.control()] for the settings of the fit;
#'   [tovald.object] for what a fit holds; [summary.tovald()],
#'   [confint.tovald()], [predict.tovald()], [plot.tovald()],
#'   [anova.tovald()] and [tovald_boot()] for its results;
#'   [tovald_simulate()] for data from the model; the vignette,
#'   `vignette("tovald", package = "TOVALD")`, for a worked analysis.
#' @examples
#' fit <- tovald(event ~ x1 + x2 | z1 + z2, data = tovald_example,
#'               time = "obs_time", cluster = "id")
#' fit
#' summary(fit)
#' # the same model as lme4 writes it, the cluster covariates found in the data
#' fit2 <- tovald(event ~ x1 + x2 + z1 + z2 + (1 | id), data = tovald_example,
#'                time = obs_time)
#' # cure on x1 only, hazard on all four covariates
#' fit3 <- update(fit, cure = ~ x1)
#' # hazard on x1 and z1, cure on x2 and z2
#' fit4 <- tovald(event ~ x1 | z1, data = tovald_example, time = obs_time,
#'                cluster = id, cure = ~ x2 + z2)
#' # no cure fraction, and the test of one against it
#' fit5 <- tovald(event ~ x1 | z1, data = tovald_example, time = obs_time,
#'                cluster = id, cure = "none", lambda = 1)
#' anova(fit5, update(fit5, cure = "intercept"))
#' # the hazard coefficient of x1 held at 0
#' fit6 <- update(fit, fixed = c("hazard:x1" = 0))
#' @export
tovald <- function(formula, data, time, cluster = NULL, r = 0,
                   cure = c("covariates", "intercept", "none"), knots = NULL, lambda = NULL,
                   nodes = 20, cauchy = TRUE, adaptive = NULL, subset, na.action, weights = NULL,
                   fixed = NULL, control = tovald.control()) {
  call <- match.call()
  cure <- cure_arg(cure_dot(cure, formula))
  if (missing(na.action)) na.action <- getOption("na.action", "na.omit")
  control <- as_control(control)
  shards <- inherits(data, "tovald_shards")
  if (!shards && !is.data.frame(data))
    stop("'data' must be a data frame (or data on the nodes of a cluster, from tovald_shards())", call. = FALSE)
  if (missing(time))
    stop("'time' is missing: name the column of observation times, e.g. time = obs_time", call. = FALSE)
  # the columns, for data on shards their names
  cols <- if (shards) stats::setNames(vector("list", length(data$columns)), data$columns) else data
  time <- column_name(substitute(time), cols, parent.frame(), "time")
  cluster <- column_name(substitute(cluster), cols, parent.frame(), "cluster")
  # names passed on through a wrapper's '...' are kept in the call as
  # strings, so that update() can evaluate it
  for (a in c("time", "cluster")) if (is.name(call[[a]]) && grepl("^[.][.][0-9]+$", call[[a]])) call[[a]] <- get(a)
  if (!is.numeric(r) || !length(r) || any(!is.finite(r)) || any(r < 0))
    stop("'r' must be a number >= 0 or a vector of them", call. = FALSE)
  if (any(r > r_max))
    stop(sprintf("'r' = %g is too large: values above %g are not supported (as r grows the survival (1 + r H)^(-1/r) tends to 1 for every cumulative hazard H and the fit degenerates); use r in [0, %g]",
                 max(r), r_max, r_max), call. = FALSE)
  if (!is.null(lambda) && (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda < 0))
    stop("'lambda' must be NULL or a single number >= 0", call. = FALSE)
  if (!is.numeric(nodes) || length(nodes) != 1L || !is.finite(nodes) || nodes < 2 || nodes != round(nodes))
    stop("'nodes' must be a whole number >= 2", call. = FALSE)
  if (!is.logical(cauchy) || length(cauchy) != 1L || is.na(cauchy))
    stop("'cauchy' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(adaptive) && (!is.logical(adaptive) || length(adaptive) != 1L || is.na(adaptive)))
    stop("'adaptive' must be NULL, TRUE or FALSE", call. = FALSE)
  if (isTRUE(adaptive) && nodes < ADAPTIVE_MIN_NODES)
    stop(sprintf("'nodes' = %d is too few for the adaptive rule, whose four panels take at least one node each; use nodes >= %d, or adaptive = FALSE",
                 nodes, ADAPTIVE_MIN_NODES), call. = FALSE)
  if (shards) {
    if (!missing(subset))
      stop("'subset' is not taken with data on shards (tovald_shards()): subset the shares", call. = FALSE)
    if (!is.null(substitute(weights)) || !is.null(fixed))
      stop(sprintf("'%s' is not taken with data on shards (tovald_shards())", if (!is.null(fixed)) "fixed" else "weights"),
           call. = FALSE)
    return(tovald_on_shards(formula, data, time, cluster, r, cure, knots, lambda, nodes, cauchy, adaptive,
                            na.action, control, call))
  }

  data <- with_weights(data, substitute(weights), parent.frame())
  # the set-up's passes run on the fit's threads (those of this process
  # with a cluster of workers)
  threads <- if (inherits(control$workers, "cluster")) tovald_threads() else control$workers
  dat <- tovald_frame(formula, data, time, cluster, na.action,
                      subset = if (!missing(subset)) substitute(subset), subset_env = parent.frame(),
                      cure = cure, threads = threads)
  dat <- drop_aliased(dat, threads = threads)
  # the observation times sorted once, for the check of their order, the
  # default knots, the zero tail and the follow-up check's nonparametric
  # estimate
  times <- time_table(dat$time, dat$event, dat$weight, threads)
  check_time_order(times$ends[1L], times$ends[2L], time)
  times <- list(time = times$time, last = last_block_of(times))
  if (length(times$time) == 1L) {
    # the data say nothing of the baseline's shape: no weight to choose
    warning(sprintf("tovald: every subject was observed at %s = %g: the data determine the baseline at that time only, and the baseline at other times rests on the spline's shape; the smoothing weight is %s",
                    time, dat$time[1], if (is.null(lambda)) "not chosen from the data (lambda = 1)" else "as given"),
            call. = FALSE)
    if (is.null(lambda)) lambda <- 1
  }
  # the optimiser works on centred and scaled covariates (R/model-standardise.R)
  scaling <- standardise_spec(dat$X, dat$Z, dat$C, dat$weight, threads)
  nodes <- as.integer(nodes)
  events <- if (is.null(dat$weight)) sum(dat$event) else sum(dat$weight * dat$event)
  # the model of the optimiser with the settings `ctl` (the basis from them).
  # The forms of the baseline at time 0 share the knots (the default ones
  # formed once for the number of knots and the tail) and, where the same
  # parameters are held, the standardised designs.
  made <- list()
  model_for <- function(ctl) {
    same <- !is.null(made$key) && identical(made$key, ctl[c("nknots", "tail")])
    basis_spec <- make_basis_spec(dat$time, if (is.null(knots) && same) made$knots else knots, ctl, events = events,
                                  event = dat$event, weight = dat$weight, threads = threads, times = times)
    smod <- build_model(dat, basis_spec, cure, 1, cauchy, threads = threads)
    held <- held_params(fixed, smod, scaling)
    sdat <- if (identical(made$scaling, held$scaling)) made$sdat else standardise_data(dat, held$scaling, threads)
    made <<- list(key = ctl[c("nknots", "tail")], knots = basis_spec$knots, scaling = held$scaling, sdat = sdat)
    smod <- build_model(sdat, basis_spec, cure, if (is.null(lambda)) 1 else lambda, cauchy, like = smod)
    list(smod = hold_params(smod, held$std), basis_spec = basis_spec, held = held)
  }
  # (with `both`, over a grid of r: the form at time 0 chosen at each
  # point of the grid, between the model of `ctl` and the one with the
  # hazard free at time 0; the fit kept says which)
  one <- function(ctl, first, both = FALSE) {
    m <- model_for(ctl)
    smod <- m$smod
    # the warnings on the data, given whichever fit is kept
    counts <- if (first) with_warnings(list(check_counts(dat$event, dat$id, smod$ix$npar - sum(smod$held),
                                                         smod$ix$npar - smod$K - sum(smod$held), dat$weight, smod$m)))$warnings
    s <- optim_state(smod, r, quad_rule(nodes, adaptive), optim_settings(ctl))
    if (is.null(lambda)) s <- with_chosen_lambda(s)
    mf <- if (both) model_for(utils::modifyList(ctl, list(hazard0 = "free")))
    res <- fit_over_r(s, free = mf$smod)
    if (both && fit_form(res$fit) == "free") {
      m <- mf
      ctl$hazard0 <- "free"
    }
    list(res = res, smod = state_model(res$fit$state), basis_spec = m$basis_spec, control = ctl,
         counts = counts, scaling = m$held$scaling, fixed = m$held$user)
  }
  # the fit with the hazard free at time 0 from the estimates of fit `f`
  # (a run, its state at its r and lambda, made with the settings `ctl`)
  free_from <- function(f, ctl) {
    fmod <- model_for(utils::modifyList(ctl, list(hazard0 = "free")))$smod
    quick_form_fit(f$state, fmod, optim_settings(ctl))
  }
  a <- baseline_form_fit(one, control, free_from, grid = length(unique(r)) > 1L)
  mod <- build_model(dat, a$basis_spec, cure, a$smod$lambda, cauchy, like = a$smod)
  mod <- hold_params(mod, a$fixed)
  # (the follow-up check's nonparametric estimate is that of the frame's
  # order of the subjects: the same sums in the model's order without
  # weights, or where the model keeps the frame's order)
  finish_fit(a$res$fit, a$smod, mod, a$scaling, dat, call, cure, a$res$profile, a$control, threads,
             last = if (is.null(dat$weight) || identity_order(mod$ord)) times$last)
}

# tovald() on data that stay on the nodes of tovald_shards(): the steps
# above with the nodes building their frames, designs and models and this
# process working from their sums (R/fit-shards.R, R/engine-shards.R).
tovald_on_shards <- function(formula, sh, time, cluster, r, cure, knots, lambda, nodes, cauchy, adaptive,
                             na.action, control, call) {
  if (length(unique(r)) != 1L)
    stop("'r' must be one number with data on shards (tovald_shards()): fit the values of r one at a time and compare their logLik()",
         call. = FALSE)
  if (identical(control$tail, "zero"))
    stop("tovald.control(tail = \"zero\") is not taken with data on shards (tovald_shards()): it needs the nonparametric estimate of all the data",
         call. = FALSE)
  # the fit runs on the nodes; this process screens the starts on one thread
  control$workers <- 1L
  pre <- shard_frames(sh, formula, time, cluster, na.action, cure)
  dat <- pre$dat
  check_outcome_counts(pre$N, pre$events, pre$m, nocure = identical(cure, "none"))
  check_time_order(pre$t0, pre$t1, time)
  if (pre$t_hi == pre$t_lo) {
    warning(sprintf("tovald: every subject was observed at %s = %g: the data determine the baseline at that time only, and the baseline at other times rests on the spline's shape; the smoothing weight is %s",
                    time, pre$t_lo, if (is.null(lambda)) "not chosen from the data (lambda = 1)" else "as given"),
            call. = FALSE)
    if (is.null(lambda)) lambda <- 1
  }
  scaling <- shard_scaling(sh, pre)
  nodes <- as.integer(nodes)
  one <- function(ctl, first) {
    basis_spec <- make_basis_spec(NULL, knots, ctl, events = pre$events, upper = pre$t_hi,
                                  knots_of = function(nk) shard_default_knots(sh, nk))
    smod <- shard_model(sh, basis_spec, cure, if (is.null(lambda)) 1 else lambda, cauchy)
    counts <- if (first)
      with_warnings(list(check_count_numbers(pre$N, pre$events, pre$m, smod$ix$npar, smod$ix$npar - smod$K)))$warnings
    s <- optim_state(smod, r[1L], quad_rule(nodes, adaptive), optim_settings(ctl))
    if (is.null(lambda)) s <- with_chosen_lambda(s)
    res <- fit_over_r(s)
    list(res = res, smod = state_model(res$fit$state), basis_spec = basis_spec, control = ctl, counts = counts)
  }
  a <- baseline_form_fit(one, control)
  # the model on the user's scale holds the layout and the counts
  umod <- a$smod
  umod$events <- pre$events
  umod$time_range <- c(pre$t_lo, pre$t_hi)
  # not the start's sample
  umod$shards$cache <- NULL
  finish_fit(a$res$fit, a$smod, umod, scaling, dat, call, cure, a$res$profile, a$control)
}

# The fit (`one(control, first)`) with the baseline's form at time 0 chosen
# from the data when tovald.control(hazard0 =) is not given, by AIC (the
# log-likelihood less the effective degrees of freedom, form_aic()): the
# fit with a hazard of 0 at time 0 first; then the fit with the hazard
# free there from its estimates, at its r and lambda (`free_from(fit,
# control)`, three Newton steps: the two baselines differ by one term); when that one's AIC is lower by more than HAZARD0_MARGIN, or the
# first fit is in doubt (it
# did not converge, its quadrature check misses its tolerances tenfold, or a
# point of its grid of r did not converge: as when many subjects have had
# the event by the earliest observation time and the random-effect sd
# runs off to mimic the early rise), the whole fit is run with the hazard
# free at time 0 (with a grid of r, over the whole grid) and kept when it
# converges with an AIC lower by that margin (or the first did not
# converge). The AIC
# of both forms is kept in $control$hazard0_aic. Only the warnings of the
# kept fit are given; its general one on convergence is left to
# finish_fit(), which says why. Without `free_from` (data on the nodes of
# tovald_shards(), whose basis is not in this process) only a first fit in
# doubt is run again with the hazard free. Over a `grid` of r the form is
# chosen at each point of the grid instead (search_r(), form_at_r()): the
# profile says which form each point took (column hazard0), and
# $control$hazard0_aic the AIC of both forms (grid_form_aic()).
baseline_form_fit <- function(one, control, free_from = NULL, grid = FALSE) {
  run <- function(ctl, first, ...) {
    w <- character(0)
    a <- withCallingHandlers(one(ctl, first, ...), warning = function(cond) {
      w <<- c(w, conditionMessage(cond))
      invokeRestart("muffleWarning")
    })
    a$warnings <- w[!startsWith(w, "tovald: the fit did not converge (max |score|")]
    a
  }
  auto <- is.null(control$hazard0)
  if (auto && grid && !is.null(free_from)) return(grid_form_fit(run, control))
  a <- run(if (auto) utils::modifyList(control, list(hazard0 = "zero")) else control, TRUE)
  counts <- a$counts
  if (auto) {
    conv <- isTRUE(a$res$fit$result$converged)
    # (the warnings of these checks are not about the fit kept)
    aic <- c(zero = if (conv) suppressWarnings(form_aic(a$res$fit)) else NA_real_, free = NA_real_)
    if (conv && !is.null(free_from))
      aic[["free"]] <- unless_numeric(suppressWarnings(form_aic(free_from(a$res$fit, a$control))), NA_real_)
    doubt <- form_doubt(a$res)
    if (length(doubt) || (is.finite(aic[["free"]]) && aic[["free"]] < aic[["zero"]] - HAZARD0_MARGIN)) {
      b <- unless_numeric(run(utils::modifyList(control, list(hazard0 = "free")), FALSE))
      ok <- !is.null(b) && isTRUE(b$res$fit$result$converged)
      if (ok) aic[["free"]] <- suppressWarnings(form_aic(b$res$fit))
      # the free form replaces the default when the default's fit did not
      # converge, when it is in doubt and the free one's is not (unless the
      # default's AIC is clearly lower), or when its AIC is clearly lower
      take <- ok && (!conv || if (length(doubt) && !length(form_doubt(b$res))) aic[["zero"]] >= aic[["free"]] - HAZARD0_MARGIN
                              else aic[["free"]] < aic[["zero"]] - HAZARD0_MARGIN)
      if (take && !conv) {
        message("tovald: the fit with a baseline hazard of 0 at time 0 did not converge; refitted with the hazard free at time 0 (tovald.control(hazard0 = \"free\")), which converged")
        a <- b
      } else if (take) {
        message(sprintf("tovald: the baseline hazard is free at time 0 (tovald.control(hazard0 = \"free\")): %s; with the hazard free the fit converged%s",
                        paste0(c(doubt, "the fit with a hazard of 0 at time 0 has the higher AIC")[1],
                                    sprintf(" (AIC %.2f with the hazard free, %.2f with a hazard of 0)", aic[["free"]], aic[["zero"]])),
                        if (length(form_doubt(b$res))) "" else " cleanly"))
        a <- b
      } else if (!conv) a$tried_free <- TRUE
    }
    a$control$hazard0_aic <- aic
  }
  for (w in c(counts, a$warnings)) warning(w, call. = FALSE)
  a$control$tried_free <- isTRUE(a$tried_free)
  a
}

# baseline_form_fit() over a grid of r: the form chosen at each point
# (`run(control, first, both = TRUE)`); a message where the fit kept has
# the hazard free at time 0.
grid_form_fit <- function(run, control) {
  a <- run(utils::modifyList(control, list(hazard0 = "zero")), TRUE, both = TRUE)
  aic <- a$res$hazard0_aic
  if (identical(a$control$hazard0, "free"))
    message(sprintf("tovald: the baseline hazard is free at time 0 (tovald.control(hazard0 = \"free\")) at the chosen r: the form was chosen by AIC at each point of the grid of r (column hazard0 of the profile)%s",
                    if (!is.null(aic) && all(is.finite(aic)))
                      sprintf("; AIC %.2f with the hazard free, %.2f with a hazard of 0 at r = %g", aic[["free"]], aic[["zero"]], attr(aic, "r"))
                    else ""))
  a$control$hazard0_aic <- aic
  a$control$tried_free <- !isTRUE(a$res$fit$result$converged) && identical(a$control$hazard0, "zero")
  for (w in c(a$counts, a$warnings)) warning(w, call. = FALSE)
  a
}

# Why the fit of one form (`res`, of fit_over_r()) is in doubt: it did not
# converge, its quadrature check misses its tolerances tenfold (quad_misses()), or fits of its
# grid of r did not converge (before or after the search was repeated with
# a richer rule). Empty when none holds.
form_doubt <- function(res) {
  f <- res$fit$result
  c(if (!isTRUE(f$converged)) "the fit with a hazard of 0 at time 0 did not converge",
    if (quad_misses(res$fit, 10))
      sprintf("with a hazard of 0 at time 0 the quadrature misses by %.2g (the estimates by %s)", f$quad_check,
              shift_text(f$quad_shift)),
    if (any(res$profile$converged %in% FALSE))
      sprintf("with a hazard of 0 at time 0 the fits at %d values of r did not converge", sum(res$profile$converged %in% FALSE)),
    if (isTRUE(attr(res$profile, "failed_first") > 0))
      sprintf("with a hazard of 0 at time 0 the fits at %d values of r did not converge until the quadrature was made richer",
              attr(res$profile, "failed_first")))
}

# How much lower the AIC of the hazard free at time 0 must be for it to
# replace the default hazard of 0 there: the fit with the free form is
# kept only when the data support it clearly (a difference of AIC above 2,
# Burnham and Anderson 2002, section 2.6), not where the two are as good.
HAZARD0_MARGIN <- 2

# Data whose events all come after their non-events in time: the
# cumulative hazard jumps from 0 to infinity between the last non-event
# and the first event, and the likelihood has no maximum. From the last
# time without the event, t0, and the first with it, t1.
check_time_order <- function(t0, t1, name) {
  if (t0 < t1)
    stop(sprintf("the events are separated by time: every subject observed up to %s = %g is without the event and every one observed from %g on has it, so the cumulative hazard would jump from 0 to infinity between them and the model has no maximum; such data call for other methods (or more data around that time)",
                 name, t0, t1), call. = FALSE)
}

# The settings of tovald(): a list from tovald.control(), or a plain list
# of its arguments.
as_control <- function(control) {
  if (inherits(control, "tovald.control")) return(control)
  if (!is.list(control))
    stop("'control' must be a list from tovald.control(), e.g. control = tovald.control(maxit = 1000)",
         call. = FALSE)
  do.call(tovald.control, control)
}

# Largest transformation parameter accepted.
r_max <- 20

#' Tuning settings of tovald()
#'
#' The settings of the fit of [tovald()], checked in one place: when the
#' fit has converged (`tol`, `gtol`), how many steps it may take (`maxit`,
#' `em.maxit`), the spline of the baseline (`nknots`, `degree`,
#' `penalty.order`, `hazard0`), the starting points (`multistart`,
#' `nstart`), the standard errors (`se`, `condition.r`), the threads or
#' machines it runs on (`workers`) and its printed trace (`trace`). The
#' defaults serve most data; a fit that does not converge says which
#' setting to change.
#'
#' Progress: the long calls of the package (fits from several starting
#' points that take more than a few seconds, the bootstrap,
#' [drop1()][drop1.tovald()] and the others that do long work) show one
#' progress bar each (a call made inside another shows none) once they have
#' run for a couple of seconds; `options(TOVALD.progress = FALSE)` silences
#' them all.
#'
#' @param tol convergence tolerance on the change of the penalised marginal
#'   log-likelihood between steps; a fit has converged when this change is
#'   below `tol` and the score below `gtol`.
#' @param gtol convergence tolerance on the largest absolute element of the
#'   score of the penalised marginal log-likelihood.
#' @param maxit largest number of steps of one fit from one start
#'   (EM-gradient, Newton and quasi-Newton steps together; a quasi-Newton
#'   run counts its evaluations of the objective); a warning is given when
#'   it is reached without convergence. A refit with a richer quadrature
#'   rule takes at most 50.
#' @param em.maxit number of EM-gradient steps that begin a fit from a
#'   start: Newton steps with the information of the complete data (the
#'   data and the clusters' random effects) in place of the observed
#'   information, each with a line search, so that a step never lowers the
#'   penalised marginal log-likelihood. Far from the maximum the observed
#'   information is often not positive definite where the complete-data
#'   information is (a ridge is added to either where it is not); near the
#'   maximum Newton steps with the observed information converge faster,
#'   and they follow (EM-gradient steps: Lange 1995). A
#'   fit that goes on from estimates
#'   (the full fits of the maxima a multi-start found, refits with richer
#'   quadrature, and on large data the fit after a start from part of the
#'   data or with fewer nodes) takes Newton steps at once: with the default
#'   `multistart = TRUE` these steps are taken by the screening fits, and
#'   the fit reported usually counts none in `$iterations`.
#' @param trace logical: print one line per step of the fit (its kind,
#'   the penalised log-likelihood, its change, the largest score and the
#'   step length), and a line when the quadrature rule is made richer or
#'   the grid of `r` has been fitted; fits run as separate tasks (the
#'   screening fits of `multistart`, the other starts, the first fits over a
#'   grid of `r`) print nothing. Each line begins with the `r` and, where
#'   it has one, the starting point of the fit it belongs to
#'   (\code{r = 0.5, start 'cure-free': iter 3 ...}).
#' @param nknots number of interior knots when `knots` is `NULL`, the first
#'   at the smallest observation time and the others at quantiles of the
#'   distinct observation times; `NULL` (the default) for a number that
#'   grows with the number of events (see [tovald()]).
#' @param degree degree of the spline (of the M-splines whose integrals are
#'   the basis); the baseline has `degree` terms more than interior knots
#'   (one more with `hazard0 = "free"`).
#' @param penalty.order order of the difference penalty on the log spline
#'   coefficients (see Penalty in [tovald()]); at most the number of spline
#'   terms less 1.
#' @param hazard0 the baseline hazard at time 0: `"zero"` (the basis leaves
#'   out its first term, so the cumulative hazard rises as `t^2` from 0 and
#'   the hazard starts at 0) or `"free"` (the basis keeps it; a hazard that
#'   is positive from time 0, such as a constant one, is then a baseline of
#'   the model). By default (`NULL`) the data choose, by AIC (the
#'   log-likelihood and the effective degrees of freedom, as [AIC()] of the
#'   fit): the fit with `"zero"` is made first, then three Newton steps of
#'   the fit with `"free"` from its estimates at its `r` and `lambda`, and
#'   three more (up to 12 in all) while the last step still gains more than
#'   0.1 in log-likelihood, ending once a step would gain less than 0.01
#'   (the two baselines differ by one term; the AIC so
#'   found is not below that of the full fit, and on large data each step
#'   gains much; there the steps start from the estimates of `"zero"` moved
#'   as both forms' fits to every tenth block of clusters differ). When that one's AIC is lower by more
#'   than 2, or the first fit is in doubt (it did not converge, its
#'   quadrature check misses ten times its tolerances (see Quadrature in
#'   [tovald()]): as when many subjects have had the event by the earliest
#'   observation time and the random-effect sd runs off to mimic the early
#'   rise), the whole fit is made with `"free"` and kept, with a message,
#'   when it converges and
#'   either its AIC is lower by more than 2 or the first fit was in doubt
#'   and it is not (unless its AIC is higher by more than 2). Over a grid
#'   of `r` the form is chosen so at each point of the grid: the fit with
#'   `"zero"` there against three Newton steps of the fit with `"free"`
#'   (from the estimates of `"free"` at the neighbouring grid point, moved
#'   as those of `"zero"` moved), run to convergence and taken where its
#'   AIC is lower by more than 2 or the fit with `"zero"` did not converge;
#'   each point's profile value is that of its form (column `hazard0` of
#'   `$profile`), the points of the search between grid points take the
#'   form of the best grid point, and `r` is the best converged point. A
#'   difference of AIC of at most 2 is no clear support for either (Burnham
#'   and Anderson 2002): the default form is then kept. Both AIC are in
#'   `$control$hazard0_aic` of the fit and in [summary()] (over a grid, the
#'   other form's at the grid point nearest the chosen `r`). With the default
#'   knots the two forms differ only before the smallest observation time,
#'   where there are no data, so their AIC are usually close; they part
#'   where the penalty or the random-effect sd makes one of them fail.
#'   With the default knots the hazard is
#'   free from the smallest observation time on either way; `"free"` adds
#'   the cumulative hazard reached by that time as one more parameter (in
#'   the package's simulations, whose hazard is 0 at time 0, it did not
#'   lower the bias of the estimates).
#' @param tail the susceptibles' survival after the follow-up: `"free"`
#'   (the default: the spline's tail is fitted, and the fit says when the
#'   data do not separate it from the cure fraction) or `"zero"` (the
#'   zero-tail constraint: the susceptibles' survival is held at 0 from the
#'   time the nonparametric estimate of the probability of the event becomes
#'   flat, the spline ending there; every subject seen from then on without
#'   the event is cured). See "Follow-up and the cure fraction" in
#'   [tovald()] for when to use which.
#' @param se logical: compute standard errors. `FALSE` saves forming the
#'   observed information at the end of the fit; `vcov()` is then all `NA`.
#' @param multistart logical: fit from several starting points that cover
#'   the modes of the model and keep the best (the default). The likelihood
#'   of a mixture cure model can have several local maxima: a covariate's
#'   effect on the events can be carried by the cure part or by the hazard
#'   part, with either sign in each. The starts are the default start, one
#'   with almost no one cured, one with the covariates acting on the cure
#'   probability only, and, from the best of those, one per covariate with
#'   its cure and hazard coefficients negated and one with all of them
#'   negated (repeated once from a better maximum they find). The starts
#'   are screened cheaply: fits at `lambda = 1` (or the `lambda` given;
#'   with a grid of `r`, the one chosen at its middle) with
#'   at most 10 nodes, a loose tolerance and neither quadrature check nor
#'   standard errors, on every k-th cluster (about 20,000 subjects) when the
#'   data have more than 20,000 subjects (on fewer, mirror-image maxima
#'   with the signs of the cure coefficients swapped were missed); a screening fit stops when it
#'   comes within 0.1 of a point another start reached. The maxima so found
#'   are then fitted on the data with the full settings, the best first
#'   (with lambda chosen there when it is to be chosen), then up to three
#'   others whose screening value is within 10 of it, at the lambda of the best
#'   (a refit that comes within 0.1 of the best has reached it); the highest
#'   is kept. Screening fits run in parallel on the `workers`.
#'   The table of starts is in `$starts` of the fit: for each start the
#'   penalised log-likelihood and convergence of the full fit of the maximum
#'   it reached (`NA` where that maximum was not refitted; all at the same
#'   lambda, so they compare), the rank of that maximum (`maximum`, 1 the
#'   one kept) and the value its screening fit ended at (`screen_logLik`,
#'   on the screening data; `NA` for a fit stopped on reaching a point found
#'   before). [summary.tovald()] says when they ended at different maxima.
#'   `FALSE` fits from the default start only.
#' @param nstart number of starting points added to those of `multistart`:
#'   `nstart - 1` starts with the regression coefficients of the best fit
#'   perturbed at random (a fixed stream, so the fit is reproducible),
#'   fitted with the full settings at the lambda of the best fit.
#' @param workers number of threads, or a cluster object made by
#'   [parallel::makeCluster()] (for example socket workers over several
#'   machines, each with this package installed where its R looks for it).
#'   Every evaluation of the fit runs on the compiled kernel of package
#'   TOVALDengine, over chunks of whole clusters: with a number, on that
#'   many threads of this process; with a cluster object, each node is sent
#'   its share of the clusters once per fit and runs the kernel there on
#'   the threads of its host (shared among the nodes on one host), and an
#'   evaluation sends the parameters and receives sums, so that what
#'   travels does not grow with the data. The chunks' sums are added in a
#'   fixed order: the fit does not depend on the number of threads (nor,
#'   beyond rounding, on the cluster). A cluster that does not answer (one
#'   stopped, or one saved with a fit and read back) gives a warning and the
#'   fit runs on as many threads instead. Independent fits (starting points,
#'   the r grid, profiles, bootstrap replicates) run one after the other on
#'   all the workers, or side by side in forked processes where the data
#'   are too small to keep the threads busy. The default,
#'   [tovald_threads()], is all the processors of this host but one (at most 2
#'   under `R CMD check`, as `getOption("TOVALD.threads")` when that is
#'   set, never more than `OMP_THREAD_LIMIT`).
#'   The fit sets `TCP_NODELAY` on both ends of a socket cluster's
#'   connections (as `options(socketOptions = "no-delay")` would have made
#'   them; see [TOVALDengine::tcp_sockets()]), so that a node's result of a
#'   few KB does not wait about 40 ms for a delayed acknowledgement: a
#'   cluster as [parallel::makePSOCKcluster()] makes it serves as it is.
#'   With data on the nodes of a cluster ([tovald_shards()]) the fit runs
#'   there and `workers` is not used.
#' @param condition.r logical: when `r` is estimated (a grid of `r` in
#'   [tovald()]), give standard errors of the other parameters for `r` held
#'   at its estimate. By default (`FALSE`) they account for `r` having been
#'   chosen from the data: they come from the inverse of the information of
#'   all parameters and `r` together (the derivatives in `r` by central
#'   differences); `vcov(fit, condition.r = TRUE)` gives the other matrix.
#'   Where `r` has no standard error (`r` at 0, or an information with `r`
#'   that is not positive definite) they condition on `r`.
#' @return A list of class `tovald.control`, with the settings as given
#'   (whole numbers as integers); `$control` of a fit holds the one it ran
#'   with.
#' @references
#' Burnham, K. P. and Anderson, D. R. (2002). *Model Selection and
#' Multimodel Inference: A Practical Information-Theoretic Approach*, 2nd
#' ed. New York: Springer.
#'
#' Lange, K. (1995). A gradient algorithm locally equivalent to the EM
#' algorithm. *Journal of the Royal Statistical Society, Series B*, 57,
#' 425--437.
#' @seealso [tovald()], which takes these settings as `control`.
#' @examples
#' tovald.control(tol = 1e-8, trace = TRUE)
#' @export
tovald.control <- function(tol = 1e-6, gtol = 1e-3, maxit = 500, em.maxit = 2,
                           trace = FALSE, nknots = NULL, degree = 2,
                           penalty.order = 2, se = TRUE, nstart = 1,
                           multistart = TRUE, condition.r = FALSE, workers = tovald_threads(),
                           hazard0 = NULL, tail = c("free", "zero")) {
  tail <- match.arg(tail)
  if (!is.null(hazard0) && (!is.character(hazard0) || length(hazard0) != 1L || !(hazard0 %in% c("zero", "free"))))
    stop("tovald.control(): 'hazard0' must be NULL, \"zero\" or \"free\"", call. = FALSE)
  num1 <- function(v, nm, lo = 0, whole = FALSE, strict = TRUE) {
    ok <- is.numeric(v) && length(v) == 1L && is.finite(v) && (if (strict) v > lo else v >= lo)
    if (ok && whole) ok <- v == round(v)
    if (!ok) stop(sprintf("tovald.control(): '%s' must be a single %s %s %g", nm,
                          if (whole) "whole number" else "number", if (strict) ">" else ">=", lo),
                  call. = FALSE)
  }
  num1(tol, "tol"); num1(gtol, "gtol")
  num1(maxit, "maxit", 1, TRUE, FALSE); num1(em.maxit, "em.maxit", 0, TRUE, FALSE)
  if (!is.null(nknots)) num1(nknots, "nknots", 0, TRUE, FALSE)
  num1(degree, "degree", 1, TRUE, FALSE)
  num1(penalty.order, "penalty.order", 1, TRUE, FALSE)
  num1(nstart, "nstart", 1, TRUE, FALSE)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("tovald.control(): 'trace' must be TRUE or FALSE", call. = FALSE)
  if (!inherits(workers, "cluster")) {
    num1(workers, "workers", 1, TRUE, FALSE)
    workers <- as.integer(workers)
  }
  if (!is.logical(se) || length(se) != 1L || is.na(se))
    stop("tovald.control(): 'se' must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(multistart) || length(multistart) != 1L || is.na(multistart))
    stop("tovald.control(): 'multistart' must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(condition.r) || length(condition.r) != 1L || is.na(condition.r))
    stop("tovald.control(): 'condition.r' must be TRUE or FALSE", call. = FALSE)
  structure(list(tol = tol, gtol = gtol, maxit = as.integer(maxit), em.maxit = as.integer(em.maxit),
                 trace = trace, nknots = if (!is.null(nknots)) as.integer(nknots),
                 degree = as.integer(degree), penalty.order = as.integer(penalty.order), se = se,
                 nstart = as.integer(nstart), multistart = multistart,
                 condition.r = condition.r, workers = workers, hazard0 = hazard0, tail = tail),
            class = "tovald.control")
}

#' Number of threads a fit runs on by default
#'
#' The default of `tovald.control(workers =)`: all the processors of this
#' host but one, so that a fit as typed uses the machine and leaves a
#' processor to the rest of the session. (Half the processors, as
#' data.table takes, left a large fit about 1.3-1.4 times slower than all
#' but one: the kernel, most of such a fit's time, runs on every thread.)
#' `options(TOVALD.threads = n)` sets another default for the session, as
#' on a host shared with other work. Never more than the
#' environment's `OMP_THREAD_LIMIT`, and at most 2 when
#' `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` does). The
#' estimates do not depend on the number of threads: the kernel adds its
#' sums over fixed chunks of clusters in a fixed order.
#'
#' @return A whole number, at least 1.
#' @seealso [tovald.control()], whose `workers` it gives.
#' @examples
#' tovald_threads()
#' old <- options(TOVALD.threads = 2)
#' tovald_threads()
#' options(old)
#' @export
tovald_threads <- function() {
  n <- getOption("TOVALD.threads")
  if (is.null(n)) {
    n <- TOVALDengine::kernel_threads() - 1L
  } else if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n)) {
    stop("tovald_threads(): option 'TOVALD.threads' must be a single whole number >= 1", call. = FALSE)
  }
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (is.finite(limit) && limit >= 1) n <- min(n, floor(limit))
  chk <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(chk) && chk != "false") n <- min(n, 2)
  as.integer(max(1, n))
}

# The settings the fit was made with (fits made before they were stored
# with the fit: the defaults).
fit_control <- function(object) {
  ctl <- object$control
  if (is.null(ctl)) ctl <- tovald.control()
  ctl
}
