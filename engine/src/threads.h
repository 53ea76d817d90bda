// The threads of the engine: units of work (chunks of clusters, blocks of
// rows) run on OpenMP threads, or in a plain loop where no thread may start.
#ifndef TOVALDENGINE_THREADS_H
#define TOVALDENGINE_THREADS_H

#include <algorithm>
#include <vector>

#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tovald_engine {

// The process whose thread pool has started. A process forked from it (as
// R's parallel::mclapply() forks) cannot enter a parallel region: the pool's
// threads are not in the copy, and the region would wait for them forever.
// There, and for one thread, the units run in a plain loop.
inline pid_t pool_owner = 0;

inline bool may_start_threads() {
  const pid_t me = getpid();
  if (pool_owner == 0) pool_owner = me;
  return pool_owner == me;
}

// Blocks of `size` rows of n as units of for_chunks(): block b is the
// unit from b to b + 1.
inline std::vector<int> blocks_of(long n, long size) {
  const long nb = n > 0 ? (n + size - 1) / size : 0;
  std::vector<int> blk(nb + 1);
  for (long b = 0; b <= nb; ++b) blk[b] = int(b);
  return blk;
}

// f(c) for every unit c of ch (units from ch[c] to ch[c + 1]; ch.size() - 1
// of them), on up to `threads` threads.
template <typename F>
void for_chunks(const std::vector<int>& ch, int threads, F f) {
  const int nch = int(ch.size()) - 1;
  if (threads <= 1 || nch <= 1 || !may_start_threads()) {
    for (int c = 0; c < nch; ++c) f(c);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::min(threads, nch))
#endif
  for (int c = 0; c < nch; ++c) f(c);
}

}  // namespace tovald_engine

#endif  // TOVALDENGINE_THREADS_H
