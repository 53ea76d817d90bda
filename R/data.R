#' Example data: clustered current-status data with a cure fraction
#'
#' Simulated with [tovald_simulate()] (script `data-raw/tovald_example.R`):
#' 150 clusters of 2 to 8 subjects, proportional hazards (\code{r = 0}),
#' random-effect sd 0.7, cure coefficients (intercept, x1, x2, z1, z2) =
#' (-0.4, 0.5, -0.5, 0.4, 0.3), hazard coefficients (x1, x2, z1, z2) =
#' (0.5, -0.5, -0.4, 0.4), cumulative baseline hazard `0.3 t^1.5`,
#' observation times uniform on (0.1, 5).
#'
#' @format A data frame with one row per subject and columns
#' \describe{
#'   \item{id}{cluster identifier}
#'   \item{obs_time}{observation time}
#'   \item{event}{1 if the event had happened by `obs_time`, 0 if not}
#'   \item{x1, x2}{subject covariates (normal; 0/1)}
#'   \item{z1, z2}{cluster covariates (normal; 0/1)}
#' }
#' @source `data-raw/tovald_example.R`.
#' @seealso [tovald_simulate()], which made it; [tovald()].
#' @examples
#' head(tovald_example)
#' table(tovald_example$event)
"tovald_example"
