// The TCP sockets of this process, and the option that makes one send at
// once (TCP_NODELAY). A socket cluster's messages of more than a few KB
// leave in more than one write; without the option the last write waits
// for the acknowledgement of the first, which the other end delays (about
// 40 ms on Linux). R's connections made without
// options(socketOptions = "no-delay") cannot be given the option from R, so
// the sockets are found here by their ports: each end lists its connected
// TCP sockets, and a socket of the master whose local and peer ports are a
// worker's peer and local ports is that worker's connection.
#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstdlib>
#endif

#include <vector>

namespace {

#ifndef _WIN32
// The port of a socket address of either family, or -1.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Local and peer ports of fd when it is a connected TCP socket.
bool tcp_ports(int fd, int* local, int* peer) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) return false;
  *local = port_of(a);
  *peer = port_of(b);
  return *local >= 0 && *peer >= 0;
}

// The open descriptors: from the system's list where it has one, otherwise
// the first 1024.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) d = opendir("/dev/fd");
  if (d) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && v >= 0 && v != dirfd(d)) fds.push_back(int(v));
    }
    closedir(d);
  } else {
    for (int fd = 0; fd < 1024; ++fd) fds.push_back(fd);
  }
  return fds;
}
#endif

}  // namespace

extern "C" {

// An integer matrix with one row per connected TCP socket of this process:
// descriptor, local port, peer port, 1 where TCP_NODELAY is set (no rows
// on Windows).
SEXP tovald_engine_tcp_sockets() {
  std::vector<int> rows;
#ifndef _WIN32
  for (int fd : open_fds()) {
    int local, peer, nd = 0;
    socklen_t len = sizeof nd;
    if (!tcp_ports(fd, &local, &peer)) continue;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, &len) != 0) nd = 0;
    rows.insert(rows.end(), {fd, local, peer, nd != 0});
  }
#endif
  const int n = int(rows.size() / 4);
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, n, 4));
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) INTEGER(out)[i + k * n] = rows[4 * i + k];
  UNPROTECT(1);
  return out;
}

// Sets TCP_NODELAY on each descriptor of `fds` that is a connected TCP
// socket; TRUE where it was set.
SEXP tovald_engine_tcp_nodelay(SEXP fds) {
  if (TYPEOF(fds) != INTSXP) Rf_error("tovald engine: 'fds' must be integer");
  const R_xlen_t n = Rf_xlength(fds);
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    int ok = 0;
#ifndef _WIN32
    const int fd = INTEGER(fds)[i];
    int local, peer, one = 1;
    if (fd != NA_INTEGER && fd >= 0 && tcp_ports(fd, &local, &peer))
      ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
#endif
    LOGICAL(out)[i] = ok;
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
