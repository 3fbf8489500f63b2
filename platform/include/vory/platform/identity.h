#pragma once
// Who the program is to the operating system. The identifier names the application data and
// configuration folders and is the service name of the program's credential-store entries, so a build
// with another identifier neither finds the data nor the session token of this one.

#include <string_view>

namespace vory::platform {

// Reverse-domain: the maker's domain with its labels reversed, then the product label.
inline constexpr std::string_view kApplicationIdentifier = "com.vorytechnologies.vory-meeting";

static_assert(kApplicationIdentifier.size() == 33);
static_assert(kApplicationIdentifier.ends_with(".vory-meeting"));

}  // namespace vory::platform
