/*
 * Table-driven test of LoadAccessCodeFrom. The environment value is used first, with the file
 * "flashcode" in the given folder as the fallback. Successful cases compare the code. Failing
 * cases check that the error starts with "E:", ends with a newline, names its cause and never
 * repeats the environment value.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "BoardFixture.h"
#include "Writer.h"

using namespace writertest;

namespace {

// ok selects which fields are checked: code on success, errorPart on failure.
struct CodeCase {
  const char* name;
  const char* environment;  // null: unset
  const char* file;         // null: no file
  bool ok;
  const char* code;
  const char* errorPart;
};

TEST(AccessCode, EnvironmentFirstThenTheFileBesideTheWriter) {
  const CodeCase cases[] = {
      {"environment", "0123456789", "1111111111\n", true, "0123456789", ""},
      {"environment blanks", " 0123456789\n", nullptr, true, "0123456789", ""},
      {"empty environment falls back", "", "2222222222\r\nmore\n", true, "2222222222", ""},
      {"file without newline", nullptr, "3333333333", true, "3333333333", ""},
      {"nine digits", "012345678", "1111111111\n", false, "", "ZT9300K_FLASH_CODE"},
      {"letters", "01234x6789", nullptr, false, "", "not ten digits"},
      {"eleven digits in file", nullptr, "01234567890\n", false, "", "flashcode is not ten digits"},
      {"empty file", nullptr, "", false, "", "no flash access code"},
      {"nothing", nullptr, nullptr, false, "", "no flash access code"},
  };
  // Each case gets a fresh ScratchDir, so a file from one case never reaches the next.
  for (const CodeCase& c : cases) {
    ScratchDir dir;
    if (c.file) std::ofstream(dir.Path() + "/flashcode", std::ios::binary) << c.file;
    AccessCodeSetting s = LoadAccessCodeFrom(c.environment, dir.Path());
    EXPECT_EQ(s.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.code, c.code) << c.name;
    } else {
      EXPECT_EQ(s.error.rfind("E:", 0), 0u) << c.name;
      EXPECT_EQ(s.error.back(), '\n') << c.name;
      EXPECT_NE(s.error.find(c.errorPart), std::string::npos) << c.name << ": " << s.error;
      if (c.environment) {
        // The rejected environment value must not be echoed back in the error message.
        EXPECT_EQ(s.error.find(c.environment), std::string::npos) << c.name;
      }
    }
  }
}

}  // namespace
