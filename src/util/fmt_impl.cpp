// fmt's compiled part, built once for the whole program.
//
// Header-only fmt compiles its formatting engine (the float conversion with
// its tables, the locale hooks, vformat) again in every file that includes
// <fmt/format.h>. Without FMT_HEADER_ONLY, those functions are only declared
// there and are defined here instead. Debian's libfmt-dev ships no static
// library, and the shared one would be a load-time dependency of every short
// command, so this file takes the place of that library inside velmora_core.
//
// format-inl.h defines the plain functions; the templates it defines that the
// headers declare but never instantiate need one explicit instantiation each,
// for the types fmt itself calls them with.
#include <fmt/format-inl.h>

#include <locale>

FMT_BEGIN_NAMESPACE
namespace detail {

template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl<char>(locale_ref) -> char;
template auto decimal_point_impl<wchar_t>(locale_ref) -> wchar_t;

namespace dragonbox {
template auto to_decimal<float>(float x) noexcept -> decimal_fp<float>;
template auto to_decimal<double>(double x) noexcept -> decimal_fp<double>;
}  // namespace dragonbox

}  // namespace detail
FMT_END_NAMESPACE
