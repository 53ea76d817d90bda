#' The TCP sockets of this process
#'
#' `tcp_sockets()` lists the connected TCP sockets of this R process and
#' `tcp_nodelay()` makes some of them send at once (the option
#' `TCP_NODELAY`, which R sets on the sockets it opens with
#' `options(socketOptions = "no-delay")`). TOVALD sets it on both ends of
#' the connections of a socket cluster that a fit runs on, found by their
#' ports, so that a result of a few KB does not wait for a delayed
#' acknowledgement. On Windows there are no rows and nothing is set.
#'
#' @param fds descriptors, from the first column of `tcp_sockets()`.
#' @return `tcp_sockets()`: an integer matrix with columns `fd`, `local`
#'   and `peer` (the ports) and `nodelay` (1 where the option is set), one
#'   row per socket. `tcp_nodelay()`: `TRUE`
#'   for each descriptor that is a connected TCP socket and got the option.
#' @export
tcp_sockets <- function() {
  x <- .Call(C_tovald_engine_tcp_sockets)
  colnames(x) <- c("fd", "local", "peer", "nodelay")
  x
}

#' @rdname tcp_sockets
#' @export
tcp_nodelay <- function(fds) .Call(C_tovald_engine_tcp_nodelay, as.integer(fds))
