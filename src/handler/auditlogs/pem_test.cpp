#include "handler/auditlogs/pem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvane::auditlogs {
namespace {

struct Case {
  std::string name;
  std::string text;
  std::optional<std::string> label;  // nullopt: no block found
};

TEST(FindPEMBlockTest, Table) {
  const std::vector<Case> cases = {
      {"plain block", "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n",
       "CERTIFICATE"},
      {"no trailing newline", "-----BEGIN X-----\nTUlJQg==\n-----END X-----", "X"},
      {"text around", "# issued by us\n-----BEGIN X-----\nTUlJ\n-----END X-----\ntrailer", "X"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "X"},
      {"empty label", "-----BEGIN -----\nTUlJ\n-----END -----\n", ""},
      {"label with single separators", "-----BEGIN X509 CRL-----\n-----END X509 CRL-----",
       "X509 CRL"},
      {"blank lines and blanks in body",
       "-----BEGIN X-----\nTUlJ\n\n  Qk \t9D\nQw==\n-----END X-----", "X"},
      {"CRLF and trailing blanks", "-----BEGIN X----- \r\nTUlJ\r\n-----END X-----\t\r\n", "X"},
      {"headers",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES,00\n  folded\n\nTUlJ\n"
       "-----END X-----\n",
       "X"},
      {"second block when the first is broken",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nTUlJ\n-----END B-----\n", "B"},
      {"begin inside a broken block",
       "-----BEGIN A-----\nTUlJ\n-----BEGIN B-----\nTUlJ\n-----END B-----\n", "B"},
      {"no block", "just some text\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"begin without end", "-----BEGIN X-----\nTUlJ\n", std::nullopt},
      {"begin line only", "-----BEGIN X-----", std::nullopt},
      {"labels differ", "-----BEGIN X-----\nTUlJ\n-----END Y-----\n", std::nullopt},
      {"not base64", "-----BEGIN X-----\nTUl*\n-----END X-----\n", std::nullopt},
      {"length not a multiple of four", "-----BEGIN X-----\nTUlJQ\n-----END X-----\n",
       std::nullopt},
      {"padding inside", "-----BEGIN X-----\nTU=J\n-----END X-----\n", std::nullopt},
      {"three padding characters", "-----BEGIN X-----\nT===\n-----END X-----\n", std::nullopt},
      {"headers without blank line", "-----BEGIN X-----\nProc-Type: 4\nTUlJ\n-----END X-----\n",
       std::nullopt},
      {"begin not at line start", "x-----BEGIN X-----\nTUlJ\n-----END X-----\n", std::nullopt},
      {"end not at line start", "-----BEGIN X-----\nTUlJ\n -----END X-----\n", std::nullopt},
      {"double blank in label", "-----BEGIN A  B-----\n-----END A  B-----\n", std::nullopt},
      {"label ends with hyphen", "-----BEGIN X------\n-----END X------\n", std::nullopt},
      {"dashes missing", "-----BEGIN X----\nTUlJ\n-----END X----\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PEMBlock> block = FindPEMBlock(c.text);
    ASSERT_EQ(block.has_value(), c.label.has_value());
    if (block) {
      EXPECT_EQ(block->Label, *c.label);
    }
  }
}

TEST(FindPEMBlockTest, BodyIsTheTextBetweenTheBoundaries) {
  std::optional<PEMBlock> block =
      FindPEMBlock("-----BEGIN X-----\nProc-Type: 4\n\nTUlJ\nQw==\n-----END X-----\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Body, "TUlJ\nQw==\n");
}

}  // namespace
}  // namespace norvane::auditlogs
