// The library's method type: wraps a C++ callable (a pybind11 cpp_function) in an
// object that binds like a Python function (descriptor, LOAD_METHOD fast path) and
// carries a __dict__, so that inspect, abc, functools.wraps, pickle and deepcopy work.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelvane::core {

namespace py = pybind11;

// One parameter of a native function, for its inspect.Signature.
struct Param {
    enum Kind { positional_or_keyword, var_positional, keyword_only, var_keyword };
    std::string name;
    Kind kind = positional_or_keyword;
    py::object default_value;  // null handle: no default

    Param(const char *n) : name(n) {}  // NOLINT: implicit on purpose, {"self", "x"}
    Param(std::string n, Kind k = positional_or_keyword, py::object d = {})
        : name(std::move(n)), kind(k), default_value(std::move(d)) {}
};

using Params = std::vector<Param>;

inline Param with_default(const char *name, py::object value) {
    return Param(name, Param::positional_or_keyword, std::move(value));
}
inline Param var_args(const char *name = "args") { return Param(name, Param::var_positional); }
inline Param var_kwargs(const char *name = "kwargs") { return Param(name, Param::var_keyword); }
inline Param keyword_only(const char *name, py::object value = {}) {
    return Param(name, Param::keyword_only, std::move(value));
}

namespace detail {

template <typename T>
struct callable_traits : callable_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> { using args = std::tuple<A...>; };
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> { using args = std::tuple<A...>; };
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> { using args = std::tuple<A...>; };
template <typename R, typename... A>
struct callable_traits<R(A...)> { using args = std::tuple<A...>; };

struct NamedArg {
    std::string name;
    py::object default_value;
    bool keyword_only;
};

inline void collect(std::vector<NamedArg> &out, bool &kw_only, const py::arg &a) {
    out.push_back({a.name, py::object(), kw_only});
}
inline void collect(std::vector<NamedArg> &out, bool &kw_only, const py::arg_v &a) {
    out.push_back({a.name, a.value, kw_only});
}
inline void collect(std::vector<NamedArg> &, bool &kw_only, const py::kw_only &) { kw_only = true; }
template <typename T>
void collect(std::vector<NamedArg> &, bool &, const T &) {}

template <typename Tuple, std::size_t... I>
std::optional<Params> build_params(const std::vector<NamedArg> &named, std::index_sequence<I...>) {
    constexpr std::size_t count = sizeof...(I);
    constexpr bool is_args[] = {false, std::is_same_v<std::decay_t<std::tuple_element_t<I, Tuple>>, py::args>...};
    constexpr bool is_kwargs[] = {false,
                                  std::is_same_v<std::decay_t<std::tuple_element_t<I, Tuple>>, py::kwargs>...};
    std::size_t plain = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!is_args[i + 1] && !is_kwargs[i + 1]) ++plain;
    if (plain != named.size()) return std::nullopt;
    Params params;
    std::size_t next = 0;
    bool after_star = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (is_args[i + 1]) {
            params.push_back(var_args());
            after_star = true;
        } else if (is_kwargs[i + 1]) {
            params.push_back(var_kwargs());
        } else {
            const NamedArg &a = named[next++];
            bool kw = a.keyword_only || after_star;
            params.emplace_back(a.name, kw ? Param::keyword_only : Param::positional_or_keyword, a.default_value);
        }
    }
    return params;
}

}  // namespace detail

// The Python signature that pybind11 gives `F` with these extras (py::arg, py::arg_v,
// py::kw_only), or nothing when the extras do not name every parameter.
template <typename F, typename... Extra>
std::optional<Params> signature_of(const Extra &...extra) {
    std::vector<detail::NamedArg> named;
    bool kw_only = false;
    (detail::collect(named, kw_only, extra), ...);
    using Args = typename detail::callable_traits<std::decay_t<F>>::args;
    return detail::build_params<Args>(named, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

// Builds inspect.Signature(params).
py::object make_signature(const Params &params);

// Wraps `impl` as a library function named `qualname` in module `module`.
// `signature`, when given, becomes __signature__.
py::object make_function(py::object impl, const std::string &qualname, const std::string &module,
                         const Params *signature = nullptr, const char *doc = nullptr);

// Gives `fn` (one of the library's functions) attributes that are costly to build, such as
// a signature annotated with a type from a heavy module: `setter(fn)` runs at the first
// lookup that misses, or at the first read of __dict__, and sets them.
void defer_attributes(py::handle fn, py::object setter);

// True when `obj` is one of the library's functions.
bool is_native_function(py::handle obj);

// Marks a function abstract for abc.
inline void mark_abstract(py::handle fn) { py::setattr(fn, "__isabstractmethod__", py::bool_(true)); }

// Registers the function type; called once by the root body.
void init_function_type(py::module_ &root);

}  // namespace kelvane::core
