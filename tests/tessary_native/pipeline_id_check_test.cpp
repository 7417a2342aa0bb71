// The library's answer to "would a write accept this pipeline id?", which the
// engine asks before the first iteration: the same rules and reasons as a
// write, through the exported C function.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qv/tessary_native.h"

namespace qv::test {
namespace {

struct IdCase {
  const char* id;
  const char* reason;  // empty when accepted
};

const IdCase kIdCases[] = {
    {"line-1", ""},
    {"Kühlkreis", ""},
    {"", "pipeline id is empty"},
    {"..", "pipeline id '..' is not a directory name"},
    {"a/b", "pipeline id 'a/b' contains a path separator"},
    {"tab\there", "pipeline id 'tab\\x09here' contains a control character"},
    {"\xff", "pipeline id '\xff' is not valid UTF-8"},
};

TEST(CheckPipelineId, SameRulesAsAWrite) {
  for (const IdCase& c : kIdCases) {
    SCOPED_TRACE(c.id);
    char reason[TESSARY_TEXT_CAPACITY] = "untouched";
    const bool accepted = qv_tessary_check_pipeline_id(c.id, reason, sizeof reason) != 0;
    EXPECT_EQ(accepted, c.reason[0] == '\0');
    if (!accepted) {
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

TEST(CheckPipelineId, ReasonIsCutToTheBufferOrLeftOut) {
  char small[16];
  EXPECT_EQ(qv_tessary_check_pipeline_id("a/b", small, sizeof small), 0);
  EXPECT_STREQ(small, "pipeline id ...");
  EXPECT_EQ(qv_tessary_check_pipeline_id("a/b", nullptr, 0), 0);
  char reason[64];
  EXPECT_EQ(qv_tessary_check_pipeline_id(nullptr, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "pipeline id is missing");
}

}  // namespace
}  // namespace qv::test
