#include "nimbrelctl-core/redacted_url.h"

#include <gtest/gtest.h>

namespace nimbrel::core {
namespace {

TEST(RedactedUrl, HidesThePasswordAndATokenGivenAsTheUser) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://alice:s3cr3t@127.0.0.1:8080/lab.git", "http://alice:<redacted>@127.0.0.1:8080/lab.git"},
      {"ssh://git:pw@example.org/r", "ssh://git:<redacted>@example.org/r"},
      {"HTTPS://ghp_token@example.org/r", "HTTPS://<redacted>@example.org/r"},
      {"https://alice:p@ss:w@rd@example.org", "https://alice:<redacted>@example.org"},  // an "@" not encoded
      {"https://:@example.org/r", "https://:<redacted>@example.org/r"},
      // A token in the query: every value, and a parameter that is only a
      // token.
      {"https://example.org/r.git?private_token=glpat-abc", "https://example.org/r.git?private_token=<redacted>"},
      {"https://h/r?a=1&b=&ghp_abc&c=x=y", "https://h/r?a=<redacted>&b=&<redacted>&c=<redacted>"},
      {"http://tok@h/r?t=x", "http://<redacted>@h/r?t=<redacted>"},
      // A password holding a "/", "?" or "#" that was not encoded: it ends
      // where the host seems to end, and nothing of it shows.
      {"https://alice:pa/ss@example.org/r", "https://alice:<redacted>@example.org/r"},
      {"https://alice:pa?ss@example.org/r", "https://alice:<redacted>@example.org/r"},
      {"https://alice:pa#ss@example.org/r", "https://alice:<redacted>@example.org/r"},
      {"https://tok#en@example.org/r", "https://<redacted>@example.org/r"},
      {"https://x-access-token:ghs_abc@example.org/o/r?x=@#y", "https://x-access-token:<redacted>@#y"},
      {"https://example.org/r@v2", "https://<redacted>@v2"},
      // No credential to hide.
      {"ssh://git@example.org/r", "ssh://git@example.org/r"},
      {"ssh://example.org/r#x", "ssh://example.org/r#x"},
      {"git@example.org:o/r.git", "git@example.org:o/r.git"},
      {"file:///srv/a@b?c=d", "file:///srv/a@b?c=d"},
      {"/srv/user:pw@host?x=y", "/srv/user:pw@host?x=y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_url(c.in), c.out) << c.in;
    EXPECT_EQ(redacted_url(c.out), c.out) << c.in;  // what is hidden stays hidden
  }
}

TEST(UrlProblem, RefusesAUrlWhoseCredentialsCannotBeToldApart) {
  for (const char* fine : {"https://alice:s3cr3t@example.org/r", "https://alice:p%40s%2Fs@example.org/r",
                           "https://example.org/r?private_token=x", "ssh://git@example.org/r", "git@example.org:o/r",
                           "/srv/a@b", "file:///srv/a@b", "https://example.org/r#frag"})
    EXPECT_FALSE(url_problem(fine)) << fine;
  const std::string advice =
      ", so where its user name or password ends is open to guesses. Write each `@`, `/`, `?` and `#` inside a user "
      "name or password as `%40`, `%2F`, `%3F` and `%23`";
  for (const char* after : {"https://alice:pa/ss@example.org/r", "https://tok#en@example.org/r",
                            "https://alice:pa?ss@example.org", "https://example.org/r?email=a@b"})
    EXPECT_EQ(url_problem(after).value_or(""), "it holds an `@` after its host" + advice) << after;
  EXPECT_EQ(url_problem("https://alice:p@ss@example.org/r").value_or(""),
            "it holds more than one `@` before its host" + advice);
}

// What git writes about a registry's URL, as git 2.39 writes it.
TEST(RedactedText, HidesTheCredentialsOfTheUrlAndOfEveryUrlInGitsText) {
  struct Case {
    std::string url, text, out;
  } cases[] = {
      {"http://ghp_T0KEN@127.0.0.1:8080/mine.git",
       "fatal: could not read Password for 'http://ghp_T0KEN@127.0.0.1:8080': terminal prompts disabled\n",
       "fatal: could not read Password for 'http://<redacted>@127.0.0.1:8080': terminal prompts disabled\n"},
      // git percent-encodes the user name it quotes.
      {"http://ab'c d@h/r", "fatal: could not read Password for 'http://ab%27c%20d@h': No such device or address",
       "fatal: could not read Password for 'http://<redacted>@h': No such device or address"},
      {"http://h/r.git?private_token=SECRETQ", "fatal: repository 'http://h/r.git?private_token=SECRETQ/' not found",
       "fatal: repository 'http://h/r.git?private_token=<redacted>' not found"},
      // The server knows the token, and may say it.
      {"https://alice:p%2Fss@h/r", "remote: p/ss is revoked; so is p%2Fss\n",
       "remote: <redacted> is revoked; so is <redacted>\n"},
      {"https://alice:red@h/r", "could not read 'https://alice:red@h' red", "could not read 'https://alice:<redacted>@h' <redacted>"},
      // Another URL: hidden as the program hides one.
      {"file:///srv/lab", "warning: redirecting to https://bob:pw@other.example/r?t=1\n",
       "warning: redirecting to https://bob:<redacted>@other.example/r?t=<redacted>\n"},
      // Nothing to hide.
      {"ssh://git@h/r", "Cloning into '/c/lab'...\nssh://git@h/r: git", "Cloning into '/c/lab'...\nssh://git@h/r: git"},
      {"https://h/r", "://x a://b", "://x a://b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_text(c.text, c.url), c.out) << c.text;
}

}  // namespace
}  // namespace nimbrel::core
