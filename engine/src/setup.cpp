// The set-up's passes over the subjects (see setup.h).
#include "setup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "threads.h"

namespace tovald_engine {

namespace {

// The key of a finite time whose unsigned order is that of the times: the
// sign bit set for positive times, every bit flipped for negative ones (0
// and -0 the same key).
inline std::uint64_t sort_key(double t) {
  if (t == 0.0) t = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &t, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

// Rows per block of the sort, and the bits of a digit of its keys.
constexpr long kSortRun = 65536;
constexpr int kDigitBits = 11;
constexpr long kDigits = 1L << kDigitBits;

// Rows per block of the scaling.
constexpr long kScaleRows = 65536;

// sorted_runs() over values whose missing ones `missing(v)` tells.
template <typename T, typename Missing>
long runs_of(const T* x, long n, Missing missing, int* first, int* index) {
  long k = 0;
  for (long i = 0; i < n; ++i) {
    if (missing(x[i]) || (i > 0 && x[i] < x[i - 1])) return -1;
    if (i == 0 || x[i] != x[i - 1]) {
      if (first) first[k] = int(i + 1);
      ++k;
    }
    if (index) index[i] = int(k);
  }
  return k;
}

// first_differing() over values whose missing ones `missing(v)` tells.
template <typename T, typename Missing>
long differing(const T* x, const int* g, long n, int m, Missing missing) {
  std::vector<T> lead(std::size_t(std::max(0, m)));
  std::vector<char> seen(std::size_t(std::max(0, m)), 0);
  for (long i = 0; i < n; ++i) {
    const int j = g[i] - 1;
    if (!seen[j]) {
      seen[j] = 1;
      lead[j] = x[i];
      continue;
    }
    const bool a = missing(x[i]), b = missing(lead[j]);
    if (a != b || (!a && x[i] != lead[j])) return i + 1;
  }
  return 0;
}

}  // namespace

long sorted_runs(const int* x, long n, int na, int* first, int* index) {
  return runs_of(x, n, [na](int v) { return v == na; }, first, index);
}

long sorted_runs(const double* x, long n, int* first, int* index) {
  return runs_of(x, n, [](double v) { return std::isnan(v); }, first, index);
}

long first_differing(const int* x, const int* g, long n, int m, int na) {
  return differing(x, g, n, m, [na](int v) { return v == na; });
}

long first_differing(const double* x, const int* g, long n, int m) {
  return differing(x, g, n, m, [](double v) { return std::isnan(v); });
}

Sorted sorted_times(const double* t, long n, int threads) {
  n = std::max(0L, n);
  // (buffers left uninitialised: their pages are first written on the threads)
  std::unique_ptr<Timed[]> a(new Timed[std::size_t(n)]), b;
  const std::vector<int> blk = blocks_of(n, kSortRun);
  const long nb = long(blk.size()) - 1;
  for_chunks(blk, threads, [&](int c) {
    const long r0 = long(c) * kSortRun, r1 = std::min(n, r0 + kSortRun);
    for (long i = r0; i < r1; ++i) a[i] = Timed{t[i], int(i)};
  });
  if (n < 2) return Sorted{std::move(a), n};
  b.reset(new Timed[std::size_t(n)]);
  // a least-significant-digit radix sort on the keys, kDigitBits at a time:
  // each pass is stable (every block counts its keys of each digit, then
  // writes them in row order after those of the blocks before it), so that
  // equal times keep the order of their positions
  std::vector<long> count(std::size_t(nb) * kDigits);
  for (int shift = 0; shift < 64; shift += kDigitBits) {
    std::fill(count.begin(), count.end(), 0L);
    for_chunks(blk, threads, [&](int c) {
      const long r0 = long(c) * kSortRun, r1 = std::min(n, r0 + kSortRun);
      long* cc = count.data() + std::size_t(c) * kDigits;
      for (long i = r0; i < r1; ++i) ++cc[(sort_key(a[i].t) >> shift) & (kDigits - 1)];
    });
    // a digit that all keys share leaves the order as it is
    long at = 0;
    bool one = false;
    for (long d = 0; d < kDigits; ++d) {
      long total = 0;
      for (long c = 0; c < nb; ++c) {
        long& k = count[std::size_t(c) * kDigits + d];
        const long m = k;
        k = at;
        at += m;
        total += m;
      }
      one = one || total == n;
    }
    if (one) continue;
    for_chunks(blk, threads, [&](int c) {
      const long r0 = long(c) * kSortRun, r1 = std::min(n, r0 + kSortRun);
      long* cc = count.data() + std::size_t(c) * kDigits;
      for (long i = r0; i < r1; ++i) b[cc[(sort_key(a[i].t) >> shift) & (kDigits - 1)]++] = a[i];
    });
    a.swap(b);
  }
  return Sorted{std::move(a), n};
}

long distinct_times(const Sorted& s) {
  const Timed* a = s.a.get();
  long k = s.n > 0 ? 1 : 0;
  for (long j = 1; j < s.n; ++j) k += a[j].t != a[j - 1].t;
  return k;
}

void time_table(const Sorted& s, const double* event, const double* weight, int threads, double* time, double* n,
                double* events, double* ends) {
  const Timed* a = s.a.get();
  const long N = s.n;
  long k = 0;
  for (long j = 0; j < N; ++j)
    if (j == 0 || a[j].t != a[j - 1].t) time[k++] = a[j].t;
  if (!event) return;
  // the weights and weighted events in the order of the times (read on
  // the threads, each from wherever its subject is), then summed backwards
  // (and each block's first subject with the event, 1, and last without
  // it, 0)
  std::unique_ptr<double[]> ws(weight ? new double[std::size_t(N)] : nullptr), es(new double[std::size_t(N)]);
  const std::vector<int> blk = blocks_of(N, kSortRun);
  std::vector<long> first1(blk.size(), N), last0(blk.size(), -1);
  for_chunks(blk, threads, [&](int c) {
    const long r0 = long(c) * kSortRun, r1 = std::min(N, r0 + kSortRun);
    for (long j = r0; j < r1; ++j) {
      const int i = a[j].i;
      const double w = weight ? weight[i] : 1.0;
      if (weight) ws[j] = w;
      es[j] = w * event[i];
      if (event[i] == 1.0 && first1[c] == N) first1[c] = j;
      if (event[i] == 0.0) last0[c] = j;
    }
  });
  long j1 = N, j0 = -1;
  for (std::size_t c = 0; c < blk.size(); ++c) {
    j1 = std::min(j1, first1[c]);
    j0 = std::max(j0, last0[c]);
  }
  ends[0] = j0 >= 0 ? a[j0].t : -std::numeric_limits<double>::infinity();
  ends[1] = j1 < N ? a[j1].t : std::numeric_limits<double>::infinity();
  long double sn = 0.0L, sd = 0.0L;
  for (long j = N; j-- > 0;) {
    sn += weight ? ws[j] : 1.0;
    sd += es[j];
    if (j == 0 || a[j].t != a[j - 1].t) {
      --k;
      n[k] = double(sn);
      events[k] = double(sd);
    }
  }
}

void scale_columns(const double* x, long n, int p, const double* centre, const double* scale, int threads,
                   double* out) {
  for_chunks(blocks_of(n, kScaleRows), threads, [&](int b) {
    const long r0 = long(b) * kScaleRows, r1 = std::min(n, r0 + kScaleRows);
    for (int j = 0; j < p; ++j) {
      const double* xj = x + std::size_t(j) * n;
      double* oj = out + std::size_t(j) * n;
      const bool moved = (!std::isnan(centre[j]) && centre[j] != 0.0) || (!std::isnan(scale[j]) && scale[j] != 1.0);
      if (!moved) {
        std::memcpy(oj + r0, xj + r0, sizeof(double) * std::size_t(r1 - r0));
        continue;
      }
      const double c = centre[j], s = scale[j];
      for (long i = r0; i < r1; ++i) oj[i] = (xj[i] - c) / s;
    }
  });
}

void bind_columns(const std::vector<const double*>& cols, long n, int threads, double* out) {
  for_chunks(blocks_of(n, kScaleRows), threads, [&](int b) {
    const long r0 = long(b) * kScaleRows, r1 = std::min(n, r0 + kScaleRows);
    for (std::size_t j = 0; j < cols.size(); ++j)
      std::memcpy(out + j * std::size_t(n) + r0, cols[j] + r0, sizeof(double) * std::size_t(r1 - r0));
  });
}

void map_rows(const double* s, long n, int p, const double* m, int q, int threads, double* out) {
  // each column's terms (their rows k of m) listed once
  std::vector<std::vector<int>> used(std::size_t(std::max(0, q)));
  for (int j = 0; j < q; ++j)
    for (int k = 0; k < p; ++k)
      if (m[std::size_t(j) * p + k] != 0.0) used[j].push_back(k);
  for_chunks(blocks_of(n, kScaleRows), threads, [&](int b) {
    const long r0 = long(b) * kScaleRows, r1 = std::min(n, r0 + kScaleRows);
    for (int j = 0; j < q; ++j) {
      double* oj = out + std::size_t(j) * n;
      std::fill(oj + r0, oj + r1, 0.0);
      for (const int k : used[j]) {
        const double mk = m[std::size_t(j) * p + k];
        const double* sk = s + std::size_t(k) * n;
        for (long i = r0; i < r1; ++i) oj[i] += mk * sk[i];
      }
    }
  });
}

}  // namespace tovald_engine
