// The set-up of a fit on large data, in passes over the subjects that R
// would make several times over (with a copy of a long vector each): the
// observation times sorted, the runs of a cluster index, whether a cluster
// covariate varies within a cluster, and the centring and scaling of design
// columns. Plain C++ with no R calls, so that it runs on threads.
#ifndef TOVALDENGINE_SETUP_H
#define TOVALDENGINE_SETUP_H

#include <memory>
#include <vector>

namespace tovald_engine {

// A time and the position of its subject.
struct Timed {
  double t;
  int i;
};

// The n times t (finite) with their positions, sorted by time and, within
// a time, by position: the order of a stable sort, R's order(t) (0 and -0
// one time). A radix sort on up to `threads` threads; the order is unique,
// so it does not depend on the threads.
struct Sorted {
  std::unique_ptr<Timed[]> a;
  long n;
};
Sorted sorted_times(const double* t, long n, int threads);

// Number of distinct times of the sorted times.
long distinct_times(const Sorted& s);

// The distinct times of the sorted times in `time` and, where event is not null,
// for each of them the sums over the subjects observed then or later of
// the weights (1 where weight is null) in `n` and of the weighted events in
// `events`, added from the last subject of the order backwards (as R's
// rev(cumsum(rev(w))), in long double, read at the first subject of each
// time). The weights and events are gathered on `threads`. ends[0] and
// ends[1]: the time of the last subject whose event is 0 and of the first
// whose event is 1 (-Inf and Inf without one).
void time_table(const Sorted& s, const double* event, const double* weight, int threads, double* time, double* n,
                double* events, double* ends);

// Runs of equal values of the n values x: their number, or -1 when x is
// not non-decreasing or holds a missing value (NA_INTEGER `na` of R for
// integers, NaN for doubles). With first and index not null, the 1-based
// first position of every run and each value's run (1-based).
long sorted_runs(const int* x, long n, int na, int* first, int* index);
long sorted_runs(const double* x, long n, int* first, int* index);

// The first value (1-based) that differs from the first value of its group
// (g[i] in 1..m, the groups in any order), 0 when none does. Missing values
// equal each other and differ from every other value.
long first_differing(const int* x, const int* g, long n, int m, int na);
long first_differing(const double* x, const int* g, long n, int m);

// The centred and scaled columns of the n x p matrix x (column-major) into
// out: (x - centre[j]) / scale[j] for the columns with centre[j] != 0 or
// scale[j] != 1 (either known: a NaN centre with a scale of 1 is not
// taken), the others copied.
void scale_columns(const double* x, long n, int p, const double* centre, const double* scale, int threads,
                   double* out);

// The p columns cols[j] of n values side by side into out (n x p,
// column-major), in blocks of rows on up to `threads` threads (so that the
// pages of a new matrix are first written there).
void bind_columns(const std::vector<const double*>& cols, long n, int threads, double* out);

// The rows of the n x p matrix s (column-major) mapped by the p x q matrix
// m into out (n x q): out[i, j] the sum over the k with m[k, j] != 0, in
// increasing k, of s[i, k] m[k, j], added to 0 one term after the other (as
// a matrix-vector product of those columns adds them), so that a value of s
// that is not finite reaches only the elements whose column uses it.
void map_rows(const double* s, long n, int p, const double* m, int q, int threads, double* out);

}  // namespace tovald_engine

#endif  // TOVALDENGINE_SETUP_H
