#pragma once

#include <type_traits>
#include <variant>

namespace qm {

// Matching on a std::variant with one lambda per case:
//
//   std::visit(Overloaded{[](const ControlMessage::Cursor& c) { ... },
//                         [](const auto&) {}},
//              message.value);
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

namespace detail {
template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// T (after removing references and const) is one of the variant's cases; the
// wire types take their cases implicitly through it:
//   ControlMessage m = ControlMessage::Cursor{0.5, 0.5};
template <class T, class V>
concept AlternativeOf = detail::IsAlternative<std::remove_cvref_t<T>, V>::value;

}  // namespace qm
