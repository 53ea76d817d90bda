// Weight functions: the node functions tabulated over every cluster and every
// quadrature node.
//
// A node function's checks depend on the cluster's data and on the arguments
// shared by all clusters, never on the node. So each cluster's terms are
// computed once, at the point where its first node call would run, with its
// arguments fetched in the order of that call (nvec, basisF, zmat, xF, deltaF,
// then the node from ghq) and the checks in the order of the node function;
// every further node of that cluster then evaluates only what depends on the
// node and cannot fail.
//
// uijq and NormalConstant run clusters in the outer loop and nodes in the
// inner one, so this is their literal order. g0bmat runs nodes outside and
// clusters inside: its first failure is that of the first cluster that fails
// at node 0, and since a cluster that passes node 0 passes every node, running
// the clusters in the outer loop meets exactly the same first failure. Its
// result does not depend on the order.
#include "estep/estep.h"
#include "estep/node.h"

#include <algorithm>
#include <sstream>

namespace tovald {

namespace {

using estep::NodeTerms;
using estep::Params;
using estep::Use;

std::string nvec_name(const vec& nvec, index_t i) {
  std::ostringstream s;
  s << "nvec[" << (i + 1) << "] = " << nvec[static_cast<arma::uword>(i)];
  return s.str();
}

// Number of clusters for which anything is allocated. Every cluster reads its
// entry of nvec (when there is a node, or always in uijq), so a call with m
// beyond the length of nvec fails at that entry at the latest: nothing is
// allocated for clusters it cannot reach, and a huge m allocates nothing of
// its size.
arma::uword reachable_clusters(int m, const vec& nvec) {
  return static_cast<arma::uword>(std::min<index_t>(m, nvec.n_elem));
}

// A cluster size that must be allocated (uijq's result) cannot be negative.
[[noreturn]] void negative_size(const vec& nvec, index_t i) {
  argument_error(nvec_name(nvec, i) + " is not a valid cluster size: it must not be negative");
}

// The arguments of the node call for cluster i, fetched in the order of the call.
struct NodeCall {
  int ni = 0;
  const mat* basis = nullptr;
  vec z;
  const mat* x = nullptr;
  const vec* delta = nullptr;

  void fetch(index_t i, const vec& nvec, const fmat& basisF, const mat& zmat, const fmat& xF, const fvec& deltaF) {
    const arma::uword u = static_cast<arma::uword>(i);
    ni = cluster_size(nvec, i);
    basis = &basisF(u);
    z = zmat.row(u).t();
    x = &xF(u);
    delta = &deltaF(u);
  }
};

// Fetches cluster i's arguments and its first node, then computes its terms.
// Needs at least one node.
void cluster_terms(NodeTerms& terms, NodeCall& call, const Params& P, Use use, const mat& ghq, index_t i,
                   const vec& nvec, const fmat& basisF, const mat& zmat, const fmat& xF, const fvec& deltaF) {
  call.fetch(i, nvec, basisF, zmat, xF, deltaF);
  (void)ghq(0, 0);
  const bool cure = P.alpha == nullptr;
  terms.compute(P, use, *call.delta, *call.x, call.z, *call.basis, call.ni,
                cure && call.ni < 0 ? nvec_name(nvec, i) : std::string());
}

fmat uijq_all(const Params& P, const mat& ghq, const fvec& deltaF, int m, const vec& nvec, const fmat& xF,
              const mat& zmat, const fmat& basisF) {
  check_cluster_count(m);
  const arma::uword H = ghq.n_rows;
  fmat out(reachable_clusters(m, nvec));
  NodeTerms terms;
  NodeCall call;
  for (int i = 0; i < m; ++i) {
    const int n = cluster_size(nvec, i);
    if (n < 0) negative_size(nvec, i);
    mat& u = out(static_cast<arma::uword>(i));
    if (H == 0) {
      u.set_size(static_cast<arma::uword>(n), 0);
      continue;
    }
    cluster_terms(terms, call, P, Use::ui, ghq, i, nvec, basisF, zmat, xF, deltaF);
    // Each node's vector is copied into its column of the n x H matrix. The
    // matrix is allocated once its row count is known to be that length, so a
    // cluster size beyond the cluster's data allocates nothing of its size.
    arma::arma_assert_same_size(static_cast<arma::uword>(n), 1, terms.ui_length(), 1, "copy into submatrix");
    u.zeros(static_cast<arma::uword>(n), H);
    for (arma::uword k = 0; k < H; ++k) terms.ui_at(ghq.at(k, 0), u.colptr(k));
  }
  return out;
}

vec normal_constants(const Params& P, const mat& ghq, const fvec& deltaF, int m, const vec& nvec, const fmat& xF,
                     const mat& zmat, const fmat& basisF) {
  check_cluster_count(m);
  const arma::uword H = ghq.n_rows;
  // Without a node no cluster reads nvec, and the result would be m zeros
  // whatever nvec holds: a call with m beyond the length of nvec is refused
  // with the error of that short nvec instead of allocating m entries.
  if (H == 0 && index_t(m) > index_t(nvec.n_elem)) element(nvec, nvec.n_elem);
  vec out(reachable_clusters(m, nvec), arma::fill::zeros);
  vec g(H);
  NodeTerms terms;
  NodeCall call;
  for (int i = 0; i < m; ++i) {
    if (H > 0) {
      cluster_terms(terms, call, P, Use::g0b, ghq, i, nvec, basisF, zmat, xF, deltaF);
      for (arma::uword k = 0; k < H; ++k) g[k] = terms.g0b_at(ghq.at(k, 0));
    }
    out[static_cast<arma::uword>(i)] = arma::accu(g % ghq.col(1));
  }
  return out;
}

mat g0b_table(const Params& P, const mat& ghq, const fvec& deltaF, int m, const vec& nvec, const fmat& xF,
              const mat& zmat, const fmat& basisF) {
  check_cluster_count(m);
  const arma::uword H = ghq.n_rows;
  if (H == 0) return mat(0, static_cast<arma::uword>(m));
  mat out(H, reachable_clusters(m, nvec), arma::fill::zeros);
  NodeTerms terms;
  NodeCall call;
  // Clusters outside, nodes inside: see the note at the top of this file.
  for (int i = 0; i < m; ++i) {
    cluster_terms(terms, call, P, Use::g0b, ghq, i, nvec, basisF, zmat, xF, deltaF);
    double* column = out.colptr(static_cast<arma::uword>(i));
    for (arma::uword k = 0; k < H; ++k) column[k] = terms.g0b_at(ghq.at(k, 0));
  }
  return out;
}

}  // namespace

fmat uijq(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
          const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
          const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  const Params P(betax, betaz, &alpha, 0.0, logsigma, p, q, gamma, r);
  return uijq_all(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

vec NormalConstant(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
                   const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
                   const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  const Params P(betax, betaz, &alpha, 0.0, logsigma, p, q, gamma, r);
  return normal_constants(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

mat g0bmat(const mat& ghq, const vec& betax, const vec& betaz, const vec& alpha, const double& logsigma,
           const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
           const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  const Params P(betax, betaz, &alpha, 0.0, logsigma, p, q, gamma, r);
  return g0b_table(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

fmat uijqcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
              const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
              const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  const Params P(betax, betaz, nullptr, alpha0, logsigma, p, q, gamma, r);
  return uijq_all(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

vec NormalConstantcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0,
                       const double& logsigma, const fvec& deltaF, const int& p, const int& q, const int& m,
                       const vec& nvec, const fmat& xF, const mat& zmat, const vec& gamma, const fmat& basisF,
                       const double& r) {
  const Params P(betax, betaz, nullptr, alpha0, logsigma, p, q, gamma, r);
  return normal_constants(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

mat g0bmatcure(const mat& ghq, const vec& betax, const vec& betaz, const double& alpha0, const double& logsigma,
               const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
               const mat& zmat, const vec& gamma, const fmat& basisF, const double& r) {
  const Params P(betax, betaz, nullptr, alpha0, logsigma, p, q, gamma, r);
  return g0b_table(P, ghq, deltaF, m, nvec, xF, zmat, basisF);
}

}  // namespace tovald
