#include <gtest/gtest.h>

#include <cctype>

#include "platform/Identifiers.hpp"

TEST(Identifiers, NewUUIDIsVersion4UpperCaseAndParsesBack) {
  std::string a = Identifiers::newUUID();
  std::string b = Identifiers::newUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(static_cast<unsigned char>(a[i])))
          << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
  auto bytes = Identifiers::parseUUID(a);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Identifiers::formatUUID(*bytes), a);
}

TEST(Identifiers, ParseRejectsAnythingButTheTextForm) {
  EXPECT_TRUE(Identifiers::parseUUID("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0-4F89-41D3-9A0C-0305E82C33011",
                          "3F2504E0+4F89-41D3-9A0C-0305E82C3301", "3F2504E0-4F89-41D3-9A0C-0305E82C33G1"}) {
    EXPECT_FALSE(Identifiers::parseUUID(bad)) << bad;
  }
}
