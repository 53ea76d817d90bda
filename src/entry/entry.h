// The call frame shared by every registered routine.
//
// A routine is Frame<&model_function, Args>::call: it takes one SEXP per
// argument of the model function, converts them strictly left to right
// (members of a class are initialised in declaration order), calls the model
// function once, wraps its result and turns every exception into an R error.
// Double vectors and matrices are seen in place, lists are copied into fields.
#ifndef TOVALD_ENTRY_ENTRY_H
#define TOVALD_ENTRY_ENTRY_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovald {
namespace entry {

// Name of argument `index` in a space-separated list of names.
std::string argument_name(const char* names, std::size_t index);

// Converter of one argument. Counts (the int arguments) refuse a missing
// value, which R's coercion would otherwise deliver as the smallest int.
template <typename T>
class Input {
 public:
  Input(SEXP x, const char*, std::size_t) : value_(x) {}
  const T& get() { return value_; }

 private:
  typename Rcpp::traits::input_parameter<const T&>::type value_;
};

template <>
class Input<int> {
 public:
  Input(SEXP x, const char* names, std::size_t index) : value_(Rcpp::as<int>(x)) {
    if (value_ == NA_INTEGER) {
      throw std::invalid_argument(argument_name(names, index) +
                                  " is a count and must not be NA or outside the integer range");
    }
  }
  const int& get() const { return value_; }

 private:
  int value_;
};

// Lists of vectors or matrices. When every element of the list is a double
// vector (for a field of matrices: a double matrix), the field's elements are
// seen in place, as a single vector or matrix argument is, instead of being
// copied one by one; the model functions only read them. Any other list (an
// element of another type or shape, or an argument that is not a list) is
// converted by copying, which coerces or fails exactly as that conversion
// does.
template <typename E>
class Input<arma::field<E>> {
 public:
  Input(SEXP x, const char*, std::size_t) {
    if (!view(x)) value_ = Rcpp::as<arma::field<E>>(x);
  }
  const arma::field<E>& get() const { return value_; }

 private:
  // Rows and columns of an element that can be seen in place.
  static bool shape(SEXP e, arma::uword& rows, arma::uword& cols, arma::Col<double>*) {
    if (TYPEOF(e) != REALSXP) return false;
    rows = static_cast<arma::uword>(XLENGTH(e));
    cols = 1;
    return true;
  }
  static bool shape(SEXP e, arma::uword& rows, arma::uword& cols, arma::Mat<double>*) {
    if (TYPEOF(e) != REALSXP) return false;
    SEXP dims = Rf_getAttrib(e, R_DimSymbol);
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2) return false;
    rows = static_cast<arma::uword>(INTEGER(dims)[0]);
    cols = static_cast<arma::uword>(INTEGER(dims)[1]);
    return true;
  }
  static void place(arma::Col<double>& slot, SEXP e, arma::uword rows, arma::uword) {
    slot.~Col<double>();
    new (&slot) arma::Col<double>(REAL(e), rows, false, true);
  }
  static void place(arma::Mat<double>& slot, SEXP e, arma::uword rows, arma::uword cols) {
    slot.~Mat<double>();
    new (&slot) arma::Mat<double>(REAL(e), rows, cols, false, true);
  }

  bool view(SEXP x) {
    if (TYPEOF(x) != VECSXP) return false;
    const R_xlen_t n = XLENGTH(x);
    arma::uword rows = 0, cols = 0;
    for (R_xlen_t i = 0; i < n; ++i)
      if (!shape(VECTOR_ELT(x, i), rows, cols, static_cast<E*>(nullptr))) return false;
    value_.set_size(static_cast<arma::uword>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP e = VECTOR_ELT(x, i);
      shape(e, rows, cols, static_cast<E*>(nullptr));
      E& slot = value_(static_cast<arma::uword>(i));
      // An empty element keeps its own (empty) storage, with the shape the
      // copying conversion gives it.
      if (rows * cols == 0) slot.set_size(rows, cols);
      else place(slot, e, rows, cols);
    }
    return true;
  }

  arma::field<E> value_;
};

// Converted arguments: head first, then the rest.
template <std::size_t I, typename... A>
struct Converted;

template <std::size_t I>
struct Converted<I> {
  Converted(const char*) {}
};

template <std::size_t I, typename H, typename... T>
struct Converted<I, H, T...> {
  Input<H> head;
  Converted<I + 1, T...> tail;
  template <typename... S>
  Converted(const char* names, SEXP h, S... t) : head(h, names, I), tail(names, t...) {}
};

template <std::size_t K, std::size_t I, typename H, typename... T>
decltype(auto) get(Converted<I, H, T...>& c) {
  if constexpr (K == 0) {
    return c.head.get();
  } else {
    return get<K - 1>(c.tail);
  }
}

template <std::size_t>
using sexp_t = SEXP;

template <auto F, typename Names, typename Signature = decltype(F),
          typename Indices = void>
struct Frame;

template <auto F, typename Names, typename R, typename... A>
struct Frame<F, Names, R (*)(const A&...), void>
    : Frame<F, Names, R (*)(const A&...), std::index_sequence_for<A...>> {};

template <auto F, typename Names, typename R, typename... A, std::size_t... I>
struct Frame<F, Names, R (*)(const A&...), std::index_sequence<I...>> {
  static constexpr int arity = sizeof...(A);

  static SEXP call(sexp_t<I>... args) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    try {
      Converted<0, A...> in(Names::value, args...);
      result = Rcpp::wrap(F(get<I>(in)...));
    } catch (const std::out_of_range& e) {
      // The matrix library reports index errors as out_of_range; callers
      // see them, like its other checks, as logic errors.
      throw std::logic_error(e.what());
    }
    return result;
    END_RCPP
  }
};

}  // namespace entry
}  // namespace tovald

#endif  // TOVALD_ENTRY_ENTRY_H
