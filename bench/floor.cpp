// A hand-written floor for one evaluation of the kernel (log-likelihood,
// score and observed information on a common rule), on one thread: the same
// formulas (TOVALDengine's header) and the same sums, but one pass over the
// subjects of a cluster. Every subject x node term is formed once, with its
// second derivatives, and kept in a buffer of the cluster's size until the
// posterior node weights are known. Nothing is checked.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include <tovald/formulas.h>

#include <vector>

// [[Rcpp::export]]
Rcpp::List floor_eval(Rcpp::NumericVector theta, double r, Rcpp::NumericMatrix xc, Rcpp::NumericMatrix xh,
                      Rcpp::NumericMatrix basis, Rcpp::NumericVector delta, Rcpp::IntegerVector start,
                      Rcpp::IntegerVector icure, Rcpp::IntegerVector ihaz, int is, Rcpp::NumericVector node,
                      Rcpp::NumericVector lw) {
  // icure: 0-based positions of the cure intercept and nc coefficients;
  // ihaz: those of the nh hazard and K spline coefficients; is: log sigma
  const int N = delta.size(), m = start.size() - 1, H = node.size(), P = theta.size();
  const int nc = xc.ncol(), nh = xh.ncol(), K = basis.ncol(), n1 = 1 + nc, nv = nh + K;
  const double sigma = std::exp(theta[is]);
  std::vector<double> eg(K), L(H), W(H), S(P), G(std::size_t(P) * H), score(P, 0.0), hess(std::size_t(P) * P, 0.0);
  for (int k = 0; k < K; ++k) eg[k] = std::exp(theta[ihaz[nh + k]]);
  std::vector<double> T, D;  // per subject: 5 terms at every node; its design rows
  double ll = 0.0;
  auto at = [&](int r_, int c_) -> double& { return hess[std::max(r_, c_) + std::size_t(P) * std::min(r_, c_)]; };
  for (int j = 0; j < m; ++j) {
    const int i0 = start[j], n = start[j + 1] - i0;
    T.resize(std::size_t(n) * H * 5);
    D.resize(std::size_t(n) * (n1 + nv));
    for (int k = 0; k < H; ++k) L[k] = lw[k];
    std::fill(G.begin(), G.end(), 0.0);
    for (int s = 0; s < n; ++s) {
      const int i = i0 + s;
      double* dc = &D[std::size_t(s) * (n1 + nv)];
      double* dv = dc + n1;
      double c = theta[icure[0]], lam = 0.0, e = 0.0;
      dc[0] = 1.0;
      for (int a = 0; a < nc; ++a) c += (dc[1 + a] = xc(i, a)) * theta[icure[1 + a]];
      for (int a = 0; a < nh; ++a) e += (dv[a] = xh(i, a)) * theta[ihaz[a]];
      for (int k = 0; k < K; ++k) lam += basis(i, k) * eg[k];
      for (int k = 0; k < K; ++k) dv[nh + k] = basis(i, k) * eg[k] / lam;
      const tovald::CureTerms ct = tovald::cure_terms(c);
      const double u0 = std::log(lam) + e;
      const bool ev = delta[i] == 1.0;
      double* t = &T[std::size_t(s) * H * 5];
      for (int k = 0; k < H; ++k) {
        const tovald::LogTerms lt = tovald::subject_log_terms(ev, ct, u0 + sigma * node[k], r, 2);
        L[k] += lt.l;
        t[5 * k] = lt.lc; t[5 * k + 1] = lt.lu; t[5 * k + 2] = lt.lcc; t[5 * k + 3] = lt.lcu; t[5 * k + 4] = lt.luu;
      }
      for (int a = 0; a < n1; ++a)
        for (int k = 0; k < H; ++k) G[std::size_t(icure[a]) * H + k] += dc[a] * t[5 * k];
      for (int a = 0; a < nv; ++a)
        for (int k = 0; k < H; ++k) G[std::size_t(ihaz[a]) * H + k] += dv[a] * t[5 * k + 1];
      for (int k = 0; k < H; ++k) G[std::size_t(is) * H + k] += sigma * node[k] * t[5 * k + 1];
    }
    double mx = L[0];
    for (int k = 1; k < H; ++k) mx = std::max(mx, L[k]);
    double sw = 0.0;
    for (int k = 0; k < H; ++k) sw += std::exp(L[k] - mx);
    const double llj = mx + std::log(sw);
    ll += llj;
    for (int k = 0; k < H; ++k) W[k] = std::exp(L[k] - llj);
    for (int a = 0; a < P; ++a) {
      double v = 0.0;
      for (int k = 0; k < H; ++k) v += W[k] * G[std::size_t(a) * H + k];
      S[a] = v;
      score[a] += v;
    }
    for (int a = 0; a < P; ++a)
      for (int b = 0; b <= a; ++b) {
        double v = 0.0;
        for (int k = 0; k < H; ++k) v += W[k] * G[std::size_t(a) * H + k] * G[std::size_t(b) * H + k];
        hess[a + std::size_t(P) * b] += v - S[a] * S[b];
      }
    // posterior-weighted complete-data Hessians, from the buffer
    for (int s = 0; s < n; ++s) {
      const double* t = &T[std::size_t(s) * H * 5];
      const double* dc = &D[std::size_t(s) * (n1 + nv)];
      const double* dv = dc + n1;
      double acc = 0, acu0 = 0, acu1 = 0, auu0 = 0, auu1 = 0, auu2 = 0, eu = 0, eub = 0;
      for (int k = 0; k < H; ++k) {
        const double w = W[k], b = node[k];
        acc += w * t[5 * k + 2];
        acu0 += w * t[5 * k + 3];
        acu1 += w * t[5 * k + 3] * b;
        auu0 += w * t[5 * k + 4];
        auu1 += w * t[5 * k + 4] * b;
        auu2 += w * t[5 * k + 4] * b * b;
        eu += w * t[5 * k + 1];
        eub += w * t[5 * k + 1] * b;
      }
      for (int a = 0; a < n1; ++a) {
        for (int b = 0; b <= a; ++b) at(icure[a], icure[b]) += acc * dc[a] * dc[b];
        for (int b = 0; b < nv; ++b) at(icure[a], ihaz[b]) += acu0 * dc[a] * dv[b];
        at(icure[a], is) += sigma * acu1 * dc[a];
      }
      for (int a = 0; a < nv; ++a) {
        for (int b = 0; b <= a; ++b) at(ihaz[a], ihaz[b]) += auu0 * dv[a] * dv[b];
        at(ihaz[a], is) += sigma * auu1 * dv[a];
      }
      at(is, is) += sigma * sigma * auu2 + sigma * eub;
      for (int a = 0; a < K; ++a)
        for (int b = 0; b <= a; ++b)
          at(ihaz[nh + a], ihaz[nh + b]) += eu * ((a == b ? dv[nh + a] : 0.0) - dv[nh + a] * dv[nh + b]);
    }
  }
  Rcpp::NumericMatrix h(P, P);
  for (int a = 0; a < P; ++a)
    for (int b = 0; b <= a; ++b) h(a, b) = h(b, a) = hess[a + std::size_t(P) * b];
  (void)N;
  return Rcpp::List::create(Rcpp::_["ll"] = ll, Rcpp::_["score"] = score, Rcpp::_["hess"] = h);
}
