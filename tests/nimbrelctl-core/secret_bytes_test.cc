/*
 * Checks that a secret's bytes have one owner at a time: a move passes the buffer on, a copy makes
 * a separate one, and wipe() empties just the object it is called on.
 */
#include "nimbrelctl-core/secret_bytes.h"

#include <gtest/gtest.h>

#include <utility>

namespace nimbrel::core {
namespace {

TEST(SecretBytes, MovingHandsOverTheOneBufferAndEmptiesTheSource) {
  SecretBytes a(std::string_view("12345678"));
  const std::uint8_t* buffer = a.data();
  SecretBytes b(std::move(a));
  EXPECT_EQ(b.data(), buffer);  // no second copy of the bytes anywhere
  EXPECT_EQ(b.view(), "12345678");
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);

  SecretBytes c(std::string_view("87654321"));
  c = std::move(b);
  EXPECT_EQ(c.view(), "12345678");
  EXPECT_TRUE(b.empty());

  SecretBytes d = c;  // a copy owns its own buffer
  EXPECT_NE(d.data(), c.data());
  // Wiping `c` after `d` was copied from it shows that the two share no storage.
  c.wipe();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(d.view(), "12345678");
}

TEST(SecretBytes, ComparesContentsAndLength) {
  const SecretBytes s(std::string_view("abc"));
  // `longer` begins with all of "abc", so a comparison over the shorter length alone would wrongly
  // report a match.
  const std::uint8_t same[] = {'a', 'b', 'c'}, other[] = {'a', 'b', 'd'}, longer[] = {'a', 'b', 'c', 'd'};
  EXPECT_TRUE(s.equals(same));
  EXPECT_FALSE(s.equals(other));
  EXPECT_FALSE(s.equals(longer));
  EXPECT_TRUE(SecretBytes().equals({}));
}

}  // namespace
}  // namespace nimbrel::core
