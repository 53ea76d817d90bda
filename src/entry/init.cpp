// Routine table and library initialisation.
#include <R_ext/Rdynload.h>

#include "entry/entry.h"
#include "estep/estep.h"
#include "likelihood/likelihood.h"
#include "mstep/mstep.h"
#include "score/score.h"

namespace tovald {
namespace entry {

// Words are read off the list one at a time, so after the loop name holds word number index,
// counted from 0. With "t lambda omega" and index 1 the passes read t, then lambda, and the result
// is 'lambda'. An index past the end leaves the last word read in place, and an empty list gives
// just the two quotes.
std::string argument_name(const char* names, std::size_t index) {
  std::istringstream in(names);
  std::string name;
  // The bound is tested before the extraction. The other way round one word too many would be
  // read, and index 1 of "t lambda omega" would give omega.
  for (std::size_t k = 0; k <= index && (in >> name); ++k) {
  }
  // The quotes set the name off in the message Input<int> builds, as in 'ni' is a count and must
  // not be NA.
  return "'" + name + "'";
}

// Every registered routine: model function and its argument names, in the
// order of registration.
#define TOVALD_ROUTINES(X)                                                                            \
  X(firstderiv_i, "theta b delta x z ni r basis p q")                                                 \
  X(g0bmat, "ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r")                \
  X(NormalConstant, "ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r")        \
  X(uijq, "ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r")                  \
  X(Q1, "theta1 ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r gmat nconst " \
        "uF cauchy")                                                                                  \
  X(Q2, "theta2 ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r gmat nconst " \
        "uF lambda omega cauchy")                                                                     \
  X(likelihoodfunc_i, "b theta delta x z ni r basis p q")                                             \
  X(Loglikelihood, "theta ghq deltaF xF zmat m nvec r basisF p q lambda omega cauchy")                \
  X(loglikelihoodtest, "theta b delta x z ni r basis p q")                                            \
  X(logcauchy, "theta")                                                                               \
  X(penaltyterm, "t lambda omega")                                                                    \
  X(firstderiv_icure, "theta b delta x z ni r basis p q")                                             \
  X(g0bcure, "b betax betaz alpha0 logsigma p q delta x z gamma basis r ni")                          \
  X(g0bmatcure, "ghq betax betaz alpha0 logsigma deltaF p q m nvec xF zmat gamma basisF r")           \
  X(NormalConstantcure, "ghq betax betaz alpha0 logsigma deltaF p q m nvec xF zmat gamma basisF r")   \
  X(uicure, "b betax betaz alpha0 logsigma p q delta x z gamma basis r ni")                           \
  X(uijqcure, "ghq betax betaz alpha0 logsigma deltaF p q m nvec xF zmat gamma basisF r")             \
  X(Q1cure, "theta1 ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r gmat "    \
            "nconst uF cauchy")                                                                       \
  X(Q2cure, "theta2 ghq betax betaz alpha logsigma deltaF p q m nvec xF zmat gamma basisF r gmat "    \
            "nconst uF lambda omega cauchy")                                                          \
  X(likelihoodfunccure, "b theta delta x z ni r basis p q")                                           \
  X(Loglikelihoodcure, "theta ghq deltaF xF zmat m nvec r basisF p q lambda omega cauchy")            \
  X(loglikelihoodtestcure, "theta b delta x z ni r basis p q")                                        \
  X(likelihoodfunc1, "b theta delta x z ni r basis p q")                                              \
  X(testquadrature1, "theta ghq deltaF xF zmat m nvec r basisF p q cweights")

// A string literal cannot be a template argument, so each name list is wrapped in a type of its
// own. Frame receives that type as Names and reads Names::value when it converts the arguments.
#define TOVALD_NAMES(fn, names) \
  struct fn##_names {           \
    static constexpr const char* value = names; \
  };
// This expansion must come before the table, whose rows refer to the fn##_names types. The arity
// in a row is deduced from the function's signature, but nothing compares the name list with it: a
// name left out or moved compiles and only shifts the names in error messages.
TOVALD_ROUTINES(TOVALD_NAMES)
#undef TOVALD_NAMES

#define TOVALD_ROW(fn, names)                                             \
  {"_TOVALD_" #fn, reinterpret_cast<DL_FUNC>(&Frame<&tovald::fn, fn##_names>::call), \
   Frame<&tovald::fn, fn##_names>::arity},

const R_CallMethodDef call_routines[] = {TOVALD_ROUTINES(TOVALD_ROW){nullptr, nullptr, 0}};
#undef TOVALD_ROW

}  // namespace entry
}  // namespace tovald

// R looks this function up by the name R_init_ plus the library's name when it loads the library.
// Without C linkage the name would be mangled and the table would not be registered.
extern "C" void R_init_TOVALD(DllInfo* dll) {
  // The third argument is the .Call table; the null ones stand for the .C, .Fortran and .External
  // tables. R reads rows up to the one with a null name, so that row must stay last, and it checks
  // the number of arguments of a .Call against the arity.
  R_registerRoutines(dll, nullptr, tovald::entry::call_routines, nullptr, nullptr);
  // With dynamic lookup off, R finds only the names in the table, such as _TOVALD_Q1, so a routine
  // has to be listed in TOVALD_ROUTINES to be called from R.
  R_useDynamicSymbols(dll, FALSE);
}
