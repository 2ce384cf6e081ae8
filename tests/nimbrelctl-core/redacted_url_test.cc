#include "nimbrelctl-core/redacted_url.h"

#include <gtest/gtest.h>

namespace nimbrel::core {
namespace {

TEST(RedactedUrl, HidesThePasswordAndATokenGivenAsTheUser) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://alice:s3cr3t@127.0.0.1:8080/lab.git", "http://alice:<redacted>@127.0.0.1:8080/lab.git"},
      {"https://x-access-token:ghs_abc@example.org/o/r?x=@#y",
       "https://x-access-token:<redacted>@example.org/o/r?x=@#y"},
      {"ssh://git:pw@example.org/r", "ssh://git:<redacted>@example.org/r"},
      {"HTTPS://ghp_token@example.org/r", "HTTPS://<redacted>@example.org/r"},
      {"https://alice:p@ss:w@rd@example.org", "https://alice:<redacted>@example.org"},  // an "@" not encoded
      {"https://:@example.org/r", "https://:<redacted>@example.org/r"},
      // No credential to hide.
      {"ssh://git@example.org/r", "ssh://git@example.org/r"},
      {"https://example.org/r@v2", "https://example.org/r@v2"},
      {"git@example.org:o/r.git", "git@example.org:o/r.git"},
      {"file:///srv/a@b", "file:///srv/a@b"},
      {"/srv/user:pw@host", "/srv/user:pw@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nimbrel::core
