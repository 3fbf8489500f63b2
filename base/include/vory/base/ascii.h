#pragma once
// ASCII-only text helpers for protocol text (header names, schemes, hosts, settings files, form bodies):
// the rules there are byte rules, so none of these look at the locale or at Unicode.

#include <string>
#include <string_view>

namespace vory {

// Lower-cases the ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view ascii_trim(std::string_view text);
// Removes the bytes of `bytes` at both ends, for formats whose white space is a smaller set.
std::string_view ascii_trim(std::string_view text, std::string_view bytes);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes '+', every other
// byte %XX with upper-case hex.
std::string form_encode(std::string_view bytes);

}  // namespace vory
