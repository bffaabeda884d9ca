#pragma once
// The common shape of the typed errors whose cases carry data: one of several case structs,
// converted from any case so a failure reads `return std::unexpected(SomeError::Case{});`. An
// error type declares its cases in a struct it also derives from, so they stay reachable as
// `SomeError::Case`, and adds only its description(). Errors whose cases carry nothing are a
// plain enum class with a free `std::string description(SomeError)` beside it.

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

template <class... Cases>
class VariantError {
 public:
  using Case = std::variant<Cases...>;

  // Excluding the error types themselves keeps copies on the copy constructor.
  template <class C>
  requires std::is_constructible_v<Case, C&&> &&
      (!std::derived_from<std::remove_cvref_t<C>, VariantError>)VariantError(C&& value)
      : value_(std::forward<C>(value)) {}

  const Case& value() const noexcept { return value_; }
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(value_);
  }
  template <class C>
  const C* getIf() const noexcept {
    return std::get_if<C>(&value_);
  }

  friend bool operator==(const VariantError&, const VariantError&) = default;

 private:
  Case value_;
};

// The visitor a description() is written with: one lambda per case.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace kestrune
