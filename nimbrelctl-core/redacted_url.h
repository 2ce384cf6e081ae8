#pragma once
// A repository URL as it may be printed. A registry's URL may carry the
// credentials git needs to clone it (`https://alice:s3cr3t@host/repo`).
// They are kept as typed where the URL is stored, since git needs them
// again to update the clone, but a terminal, a pasted listing or a shared
// screen must not show them; git's own messages leave them out too.
#include <string>
#include <string_view>

namespace nimbrel::core {

// Stands in for the credential that a printed URL leaves out.
inline constexpr std::string_view kRedactedCredential = "<redacted>";

// `url` with its password replaced by kRedactedCredential
// (`https://alice:<redacted>@host/repo`). Over http and https a user name
// alone is replaced too, since a token is often given as the user name
// (`https://<redacted>@host/repo`); elsewhere it names an account, not a
// secret (`ssh://git@host/repo`) and stays. A URL without a scheme (a path,
// or git's `user@host:repo`) holds no password and is returned unchanged.
std::string redacted_url(std::string_view url);

}  // namespace nimbrel::core
