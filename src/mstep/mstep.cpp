// M-step objectives.
//
// Both objectives weight node k of cluster j by gmat(k, j) * w_k / nconst(j),
// w_k the quadrature weight, and hold the E-step results fixed.
//
// Q1 (cure part): the expected cure indicator of every subject is the
// posterior mean of its conditional cure probability; the objective is the
// negated Bernoulli log-likelihood of these indicators under the logistic cure
// model at theta1, minus the Cauchy term of the whole theta1.
//
// Q2 (survival part): the survival of every subject at every node, clamped to
// [1e-11, 0.99999999999]; event subjects contribute log(1 - S), non-event
// subjects (1 - u) log S. Q2 is evaluated many times per M-step, so everything
// that does not depend on the node (exp of the spline block and of the scale
// element, the cumulative hazards, the covariate part of the linear predictor,
// r times the hazard) is computed once, the per-cluster survival tables are
// allocated once per call and the work buffers are reused across clusters.
// The values are those of the element-wise and matrix expressions of the
// model, evaluated by the same operations, and the checks come in the order in
// which the straightforward evaluation would meet them.
#include "mstep/mstep.h"

#include <algorithm>

namespace tovald {

namespace {

using arma::uword;

// Node weights of cluster j, t = gmat.col(j) % ghq.col(1), written into t.
void node_weights(vec& t, const mat& gmat, const mat& ghq, uword j) {
  const auto gj = gmat.col(j);
  const auto w = ghq.col(1);
  if (gj.n_elem != w.n_elem) size_mismatch("element-wise multiplication", gj.n_elem, 1, w.n_elem, 1);
  t = gj % w;
}

// Expected cure indicators of every subject of every cluster:
// e_j = (uF(j) * t_j) / nconst(j). nvec(j) is read at the start of each
// cluster (its value is not used here).
fvec expected_cure_indicators(const mat& ghq, int m, const vec& nvec, const mat& gmat, const vec& nconst,
                              const fmat& uF) {
  const uword M = static_cast<uword>(m);
  // Each cluster reads nvec(j) first, so clusters beyond the length of nvec
  // are never reached: nothing is allocated for them (a huge m allocates
  // nothing of its size).
  fvec e(std::min<uword>(M, nvec.n_elem));
  vec t;
  for (uword j = 0; j < M; ++j) {
    element(nvec, j);
    const double c = element(nconst, j);
    node_weights(t, gmat, ghq, j);
    const mat& u = uF(j);
    e(j) = (u * t) / c;
  }
  return e;
}

// Bernoulli log-likelihood of the expected indicators e under probabilities pi.
double cure_loglik(const vec& e, const vec& pi) {
  if (e.n_elem != pi.n_elem) size_mismatch("element-wise multiplication", e.n_elem, 1, pi.n_elem, 1);
  return arma::accu(e % arma::log(pi) + (1.0 - e) % arma::log(1.0 - pi));
}

// Cluster-level part of a linear predictor: the coefficients times row j of
// zmat, as a 1 x 1 matrix product.
template <typename C>
double cluster_term(const C& coef, const mat& zmat, uword j) {
  const auto zj = zmat.row(j);
  if (coef.n_elem != zj.n_elem) size_mismatch("matrix multiplication", 1, coef.n_elem, zj.n_elem, 1);
  return arma::as_scalar(coef.t() * zj.t());
}

// The objective shared by Q2 and Q2cure.
double survival_objective(const vec& theta2, const mat& ghq, const fvec& deltaF, int p, int q, int m,
                          const vec& nvec, const fmat& xF, const mat& zmat, const fmat& basisF, double r,
                          const mat& gmat, const vec& nconst, const fmat& uF, double lambda, const mat& omega,
                          bool cauchy) {
  // Split theta2: coefficients, scale element, spline block.
  const index_t n = theta2.n_elem;
  const index_t pq = index_t(p) + q;
  const auto bx = segment(theta2, 0, index_t(p) - 1);
  const auto bz = segment(theta2, p, pq - 1);
  const double s = element(theta2, pq);
  const auto g = segment(theta2, pq + 1, n - 1);
  check_cluster_count(m);

  double A = 0.0;
  double B = 0.0;
  if (m >= 1) {
    const uword M = static_cast<uword>(m);
    const uword H = ghq.n_rows;
    const bool odds = odds_type_in_em(r);
    const double c = odds ? odds_exponent(r) : 0.0;
    const vec eg = arma::exp(g);
    const double es = std::exp(s);
    vec bk;  // exp(s) * node k, filled when a cluster first reaches the nodes
    bool have_nodes = false;

    // Survival tables, clamped as they are filled.
    // Each cluster reads nvec(j) first: nothing is allocated for clusters
    // beyond its length, which are never reached. A table is allocated once
    // its row count is known to match the cluster's data, so that neither a
    // huge m nor a huge nvec(j) allocates anything of its size.
    fmat S(std::min<uword>(M, nvec.n_elem));
    vec lam, xb;
    for (uword j = 0; j < M; ++j) {
      const int nj = nonnegative_cluster_size(nvec, j);
      mat& Sj = S(j);
      const mat& basis = basisF(j);
      lam = basis.t() * eg;
      if (H == 0) {
        Sj.set_size(static_cast<uword>(nj), 0);
        continue;
      }
      if (!have_nodes) {
        if (ghq.n_cols < 1) bounds_error("Mat::operator(): index out of bounds");
        bk = es * ghq.col(0);
        have_nodes = true;
      }
      const double zeta = cluster_term(bz, zmat, j);
      const mat& x = xF(j);
      xb = x * bx;
      if (lam.n_elem != xb.n_elem) size_mismatch("element-wise multiplication", lam.n_elem, 1, xb.n_elem, 1);
      if (static_cast<uword>(nj) != lam.n_elem) size_mismatch("copy into submatrix", nj, 1, lam.n_elem, 1);
      Sj.set_size(static_cast<uword>(nj), H);

      const uword nr = static_cast<uword>(nj);
      const double* lp = lam.memptr();
      const double* xp = xb.memptr();
      double* out = Sj.memptr();
      for (uword k = 0; k < H; ++k, out += nr) {
        const double b = bk(k);
        for (uword i = 0; i < nr; ++i) {
          const double exp_eta = std::exp((xp[i] + zeta) + b);
          double v = odds ? survival_odds(lp[i], exp_eta, r, c) : survival_ph(lp[i], exp_eta);
          if (v > kSurvivalCap) {
            v = kSurvivalCap;
          } else if (v < kQ2SurvivalFloor) {
            v = kQ2SurvivalFloor;
          }
          out[i] = v;
        }
      }
    }

    // The clamp runs over i < nvec(j) compared as reals: a size that is
    // positive and not whole reaches a row the table does not have.
    for (uword j = 0; j < M; ++j) {
      const double nv = nvec(j);
      if (H >= 1 && nv > 0 && nv > static_cast<double>(S(j).n_rows))
        bounds_error("Mat::operator(): index out of bounds");
    }

    // Event part.
    mat weights(H, M);  // node weights of every cluster, reused by the non-event part
    mat W;
    vec t, v;
    for (uword j = 0; j < M; ++j) {
      node_weights(t, gmat, ghq, j);
      // Without a node the table has no rows and t is empty: the library's
      // column views of a matrix without rows bind a reference to its null
      // memory, so none is taken.
      if (H > 0) weights.col(j) = t;
      const mat& Sj = S(j);
      W.set_size(Sj.n_rows, Sj.n_cols);
      const double* sp = Sj.memptr();
      double* wp = W.memptr();
      for (uword i = 0; i < Sj.n_elem; ++i) wp[i] = std::log(1.0 - sp[i]);
      v = W * t;
      const vec& d = deltaF(j);
      if (d.n_elem != v.n_elem) size_mismatch("element-wise multiplication", d.n_elem, 1, v.n_elem, 1);
      const double aj = arma::accu(d % v);
      A += aj / element(nconst, j);
    }

    // Non-event part.
    for (uword j = 0; j < M; ++j) {
      const mat& Sj = S(j);
      const mat& u = uF(j);
      if (u.n_rows != Sj.n_rows || u.n_cols != Sj.n_cols)
        size_mismatch("element-wise multiplication", u.n_rows, u.n_cols, Sj.n_rows, Sj.n_cols);
      W.set_size(Sj.n_rows, Sj.n_cols);
      const double* sp = Sj.memptr();
      const double* up = u.memptr();
      double* wp = W.memptr();
      for (uword i = 0; i < Sj.n_elem; ++i) wp[i] = (1.0 - up[i]) * std::log(sp[i]);
      if (H > 0) {
        t = weights.col(j);
      } else {
        t.reset();
      }
      v = W * t;
      const vec& d = deltaF(j);
      const double dj = arma::accu((1.0 - d) % v);
      B += dj / nconst(j);
    }
  }

  // Penalties: the quadratic form is formed whatever lambda and cauchy are.
  const double P = quadratic_form(g, omega);
  double T = A + B;
  if (cauchy) T -= cauchy_sum(segment(theta2, 0, pq));
  T -= lambda * P;
  return -T;
}

}  // namespace

double Q1(const vec& theta1, const mat& ghq, const vec&, const vec&, const vec&, const double&, const fvec&,
          const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF, const mat& zmat, const vec&,
          const fmat&, const double&, const mat& gmat, const vec& nconst, const fmat& uF, const bool& cauchy) {
  check_cluster_count(m);
  const double c0 = element(theta1, 0);
  const auto cx = segment(theta1, 1, p);
  const auto cz = segment(theta1, index_t(p) + 1, index_t(p) + q);

  double L = 0.0;
  if (m >= 1) {
    const fvec e = expected_cure_indicators(ghq, m, nvec, gmat, nconst, uF);
    vec xc, pi;
    for (uword j = 0; j < static_cast<uword>(m); ++j) {
      element(nvec, j);
      const double zeta = cluster_term(cz, zmat, j);
      const mat& x = xF(j);
      xc = x * cx;
      pi.set_size(xc.n_elem);
      for (uword i = 0; i < xc.n_elem; ++i) pi(i) = cure_probability((xc(i) + c0) + zeta);
      L += cure_loglik(e(j), pi);
    }
  }
  if (cauchy) L -= cauchy_sum(theta1);
  return -L;
}

double Q1cure(const double& theta1, const mat& ghq, const vec&, const vec&, const vec&, const double&,
              const fvec&, const int&, const int&, const int& m, const vec& nvec, const fmat&, const mat&,
              const vec&, const fmat&, const double&, const mat& gmat, const vec& nconst, const fmat& uF,
              const bool& cauchy) {
  check_cluster_count(m);
  double L = 0.0;
  if (m >= 1) {
    const fvec e = expected_cure_indicators(ghq, m, nvec, gmat, nconst, uF);
    const double pi0 = cure_probability(theta1 * 1.0);
    vec pi;
    for (uword j = 0; j < static_cast<uword>(m); ++j) {
      const int nj = nonnegative_cluster_size(nvec, j);
      // The size check of cure_loglik, made before the nj entries are formed.
      if (e(j).n_elem != static_cast<uword>(nj)) size_mismatch("element-wise multiplication", e(j).n_elem, 1, nj, 1);
      pi.set_size(static_cast<uword>(nj));
      pi.fill(pi0);
      L += cure_loglik(e(j), pi);
    }
  }
  if (cauchy) L -= std::log(theta1 * theta1 / 6.25 + 1.0);
  return -L;
}

double Q2(const vec& theta2, const mat& ghq, const vec&, const vec&, const vec&, const double&,
          const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
          const mat& zmat, const vec&, const fmat& basisF, const double& r, const mat& gmat, const vec& nconst,
          const fmat& uF, const double& lambda, const mat& omega, const bool& cauchy) {
  return survival_objective(theta2, ghq, deltaF, p, q, m, nvec, xF, zmat, basisF, r, gmat, nconst, uF, lambda,
                            omega, cauchy);
}

double Q2cure(const vec& theta2, const mat& ghq, const vec&, const vec&, const vec&, const double&,
              const fvec& deltaF, const int& p, const int& q, const int& m, const vec& nvec, const fmat& xF,
              const mat& zmat, const vec&, const fmat& basisF, const double& r, const mat& gmat,
              const vec& nconst, const fmat& uF, const double& lambda, const mat& omega, const bool& cauchy) {
  return survival_objective(theta2, ghq, deltaF, p, q, m, nvec, xF, zmat, basisF, r, gmat, nconst, uF, lambda,
                            omega, cauchy);
}

}  // namespace tovald
