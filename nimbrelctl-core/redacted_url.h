#pragma once
// A repository URL as it may be printed. A registry's URL may carry the
// credentials git needs to clone it (`https://alice:s3cr3t@host/repo`, or
// a token in its query, `https://host/repo?private_token=…`). They are kept
// as typed where the URL is stored, since git needs them again to update
// the clone, but a terminal, a pasted listing or a shared screen must not
// show them, whether this program writes the line or git does.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::core {

// Stands in for the credential that a printed URL leaves out.
inline constexpr std::string_view kRedactedCredential = "<redacted>";

// `url` with its credentials replaced by kRedactedCredential:
// - the password (`https://alice:<redacted>@host/repo`). Over http and
//   https a user name alone is replaced too, since a token is often given
//   as the user name (`https://<redacted>@host/repo`); elsewhere it names
//   an account, not a secret (`ssh://git@host/repo`) and stays;
// - the value of every query parameter (`?private_token=<redacted>`), and
//   a parameter without a value whole, except in a file:// URL, whose `?`
//   is part of a path;
// - when an `@` follows the end of the host (a password holding an
//   unencoded `/`, `?` or `#`), everything up to the last `@`, so that
//   nothing of such a password shows, whichever `@` a reader takes for
//   the end of it.
// A URL without a scheme (a path, or git's `user@host:repo`) holds no
// password and is returned unchanged. Redacting a redacted URL changes
// nothing.
std::string redacted_url(std::string_view url);

// Why `url` cannot be told apart into its credentials and the rest, when
// it cannot: an `@` after its host, or more than one before it, leaves
// where a user name or password ends to each reader's guess, and git and
// its HTTP library may guess differently from redacted_url (git would then
// send part of a password as the host name). Nothing for a URL without a
// scheme or a file:// URL. The text names no part of the URL.
std::optional<std::string> url_problem(std::string_view url);

// Text that git wrote while working with `url` (its messages, a server's
// `remote:` lines, an error quoting either), as it may be printed: every
// URL in it redacted as redacted_url does, and every credential that
// redacted_url hides in `url` replaced wherever it appears, as typed, with
// its percent-escapes decoded, or re-encoded as git quotes a user name.
std::string redacted_text(std::string_view text, std::string_view url);

}  // namespace nimbrel::core
