/*
 * Feeds literal texts to ReadPEMBlocks and compares what comes back with hand-written
 * expectations. A table covers acceptance and refusal and looks at the labels alone, while a
 * second test pins down where the Headers and Body views begin and end. Reading is all or nothing,
 * so a stray line or one bad block is expected to cost the good blocks in the same text too.
 */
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
  std::optional<std::vector<std::string>> labels;  // nullopt: refused
};

TEST(ReadPEMBlocksTest, Table) {
  using Labels = std::vector<std::string>;
  // The body has four base64 characters and so passes the length check without padding. The final
  // line break matters when cases join blocks: it puts the next BEGIN at the start of a line.
  const std::string block = "-----BEGIN X-----\nTUlJ\n-----END X-----\n";
  // Some refusals hang on one count: "TUlJQ" has 5 characters and 5 % 4 is 1, "T===" has 4 but 3
  // of them are padding, and "X------" leaves the label "X-" once five dashes are cut off.
  const std::vector<Case> cases = {
      {"plain block", "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n",
       Labels{"CERTIFICATE"}},
      {"no trailing newline", "-----BEGIN X-----\nTUlJQg==\n-----END X-----", Labels{"X"}},
      {"blanks and empty lines around and between",
       "\n \t\r\n-----BEGIN A-----\nTUlJ\n-----END A-----\n\n  \n-----BEGIN B-----\nTUlJ\n"
       "-----END B-----\r\n\n",
       Labels{"A", "B"}},
      {"blocks back to back", block + block, Labels{"X", "X"}},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", Labels{"X"}},
      {"empty label", "-----BEGIN -----\nTUlJ\n-----END -----\n", Labels{""}},
      {"label with single separators", "-----BEGIN X509 CRL-----\n-----END X509 CRL-----",
       Labels{"X509 CRL"}},
      {"blank lines and blanks in body",
       "-----BEGIN X-----\nTUlJ\n\n  Qk \t9D\nQw==\n-----END X-----", Labels{"X"}},
      {"CRLF and trailing blanks", "-----BEGIN X----- \r\nTUlJ\r\n-----END X-----\t\r\n",
       Labels{"X"}},
      {"headers",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES,00\n  folded\n\nTUlJ\n"
       "-----END X-----\n",
       Labels{"X"}},
      {"text before", "# issued by us\n" + block, std::nullopt},
      {"text after", block + "trailer", std::nullopt},
      {"text between", block + "[OUTPUT]\n" + block, std::nullopt},
      {"text after the END line", "-----BEGIN X-----\nTUlJ\n-----END X----- x\n", std::nullopt},
      {"a broken block before a good one",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nTUlJ\n-----END B-----\n",
       std::nullopt},
      {"begin inside a broken block",
       "-----BEGIN A-----\nTUlJ\n-----BEGIN B-----\nTUlJ\n-----END B-----\n", std::nullopt},
      {"no block", "just some text\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"blanks only", " \n\t\n", std::nullopt},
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
      {"blank before begin", " -----BEGIN X-----\nTUlJ\n-----END X-----\n", std::nullopt},
      {"end not at line start", "-----BEGIN X-----\nTUlJ\n -----END X-----\n", std::nullopt},
      {"double blank in label", "-----BEGIN A  B-----\n-----END A  B-----\n", std::nullopt},
      {"label ends with hyphen", "-----BEGIN X------\n-----END X------\n", std::nullopt},
      {"dashes missing", "-----BEGIN X----\nTUlJ\n-----END X----\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<PEMBlock>> blocks = ReadPEMBlocks(c.text);
    // Fatal on a mismatch, because the labels are dereferenced below; after it, an empty result
    // means that the refusal was expected.
    ASSERT_EQ(blocks.has_value(), c.labels.has_value());
    if (!blocks) continue;
    std::vector<std::string> labels;
    for (const PEMBlock& b : *blocks) labels.emplace_back(b.Label);
    EXPECT_EQ(labels, *c.labels);
  }
}

TEST(ReadPEMBlocksTest, HeadersAndBodyAreTheTextBetweenTheBoundaries) {
  // The returned views point into the argument, which is a string literal here and so outlives the
  // call.
  std::optional<std::vector<PEMBlock>> blocks = ReadPEMBlocks(
      "-----BEGIN X-----\nProc-Type: 4\n\nTUlJ\nQw==\n-----END X-----\n"
      "-----BEGIN Y-----\nTUlJ\n-----END Y-----\n");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  // The blank line that closes the headers belongs to them, hence two line breaks. In the second
  // block the first line has no colon, so the reader steps back and that line opens the body.
  EXPECT_EQ((*blocks)[0].Headers, "Proc-Type: 4\n\n");
  EXPECT_EQ((*blocks)[0].Body, "TUlJ\nQw==\n");
  EXPECT_EQ((*blocks)[1].Headers, "");
  EXPECT_EQ((*blocks)[1].Body, "TUlJ\n");
}

}  // namespace
}  // namespace norvane::auditlogs
