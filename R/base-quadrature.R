#' Gauss-Hermite quadrature table
#'
#' Nodes and weights of `n`-point Gauss-Hermite quadrature for the weight
#' function `exp(-x^2)`: an integral against a normal density, such as a
#' cluster's likelihood over its random effect, from `n` values of the
#' integrand. The low-level routines ([tovald-likelihood]) take it as
#' their table `ghq`; [tovald()] takes the nodes of this table and forms
#' the weights in log space, so that the smallest of 200 nodes stay
#' exact.
#'
#' The table is computed by the Golub-Welsch method: the nodes are
#' the eigenvalues of the symmetric tridiagonal Jacobi matrix of the Hermite
#' polynomials and the weights `sqrt(pi)` times the squared first components
#' of its normalised eigenvectors.
#'
#' @param n number of nodes, at least 1.
#' @return A matrix with `n` rows and columns `node` and `weight`, nodes in
#'   increasing order. `sum(w * f(x))` approximates the integral of
#'   `f(x) exp(-x^2)`; with `f(x) = g(x) dnorm(x) exp(x^2)` it approximates the
#'   integral of `g` against the standard normal density.
#' @references
#' Golub, G. H. and Welsch, J. H. (1969). Calculation of Gauss quadrature
#' rules. *Mathematics of Computation*, 23, 221--230.
#' @seealso [tovald()] (its arguments `nodes` and `adaptive`, and the
#'   section on quadrature); [tovald-likelihood] for the compiled routines
#'   that take the table.
#' @examples
#' gh <- gauss_hermite(20)
#' sum(gh[, "weight"])           # sqrt(pi)
#' sum(gh[, "weight"] * gh[, "node"]^2)  # sqrt(pi) / 2
#' @export
gauss_hermite <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n))
    stop("'n' must be a single positive whole number")
  n <- as.integer(n)
  if (n == 1L) return(cbind(node = 0, weight = sqrt(pi)))
  off <- sqrt(seq_len(n - 1L) / 2)
  J <- matrix(0, n, n)
  J[cbind(seq_len(n - 1L), 2:n)] <- off
  J[cbind(2:n, seq_len(n - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  x <- e$values[ord]
  x <- (x - rev(x)) / 2  # the nodes are symmetric about 0
  w <- sqrt(pi) * e$vectors[1L, ord]^2
  w <- (w + rev(w)) / 2
  cbind(node = x, weight = w)
}
