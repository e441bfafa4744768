/*
 * Checks the choice of message type and the forwarding of lines. The first test calls errorLine
 * alone; the second sends lines through unifiedLog, both directly and from a logger and an exit
 * line, then reads them back from the log file that the simulated system log keeps under a fake
 * root.
 */
#include "daemon/unified_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/result.h"
#include "cli/writer.h"
#include "logfmt/logfmt.h"
#include "sim/ulog.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

std::vector<sim::LogRecord> Records(const testing::FakeRoot& root) {
  std::vector<sim::LogRecord> records;
  const std::string text = testing::ReadFileOrDie(root.Path(sim::kUnifiedLog));
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    auto r = sim::ReadLogRecord(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(r.ok()) << text;
    // EXPECT_TRUE does not stop the function, so the loop ends here before it would use a result
    // that holds no value.
    if (!r.ok()) break;
    records.push_back(*r);
    start = nl + 1;
  }
  return records;
}

// The match is on bytes, not on JSON structure: a nested object or plain text that holds the key
// and value counts, and a space beside the colon spoils it. The case with a quoted reply is false
// because its quotes are escaped, so a backslash stands where the pattern wants the quote after
// level.
TEST(UnifiedLogWriter, TypeFollowsTheLowerCaseErrorLevelAlone) {
  const struct {
    std::string_view line;
    bool error;
  } cases[] = {
      {R"({"timestamp":"2026-12-16T19:00:00Z","level":"error","message":"m","event":"e"})", true},
      {R"({"level":"warn","message":"m","event":"e"})", false},
      {R"({"level":"info","message":"m"})", false},
      {R"({"level": "error","message":"m"})", false},
      {R"({"level" :"error"})", false},
      {R"({"level":"ERROR","msg":"The service exited"})", false},
      {R"({"level":"errors"})", false},
      {R"({"level":"warn","message":"saw \"level\":\"error\" in a reply"})", false},
      {R"(plain text with "level":"error" inside)", true},
      {R"({"level":"info","detail":{"level":"error"}})", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(errorLine(c.line), c.error) << c.line;
}

TEST(UnifiedLogWriter, SendsEachLineWithoutItsLineFeedsAndNeverFails) {
  testing::FakeRoot root;
  EXPECT_FALSE(unifiedLog("{\"level\":\"error\",\"message\":\"a\"}\n\n"));
  EXPECT_FALSE(unifiedLog("{\"level\":\"info\",\"message\":\"b\"}\r\n"));
  EXPECT_FALSE(unifiedLog("no line feed"));

  // A structured logger and the result's exit line, as `service run` wires them.
  logfmt::Logger logger(logfmt::Handler(unifiedLog, logfmt::Level::kInfo));
  logger.Error("The shared agent stopped", "service.failed", {{"service", "tavmind"}, {"error_code", "cancelled"}});
  logger.Info("started", "service.started");
  cli::output o;
  o.out = std::make_shared<cli::DiscardWriter>();
  o.err = std::make_shared<cli::DiscardWriter>();
  // Standard output and standard error are discarded above, so the exit line can reach the log
  // only through this writer.
  o.exits = unifiedLog;
  EXPECT_EQ(o.fail("service_unprivileged", "Tavmin's installed files did not verify; the service will start again."),
            1);

  const std::vector<sim::LogRecord> records = Records(root);
  // Three lines sent directly, two from the logger and one from fail, in that order; the indexes
  // below rely on it.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].line, "{\"level\":\"error\",\"message\":\"a\"}");
  EXPECT_TRUE(records[0].error);
  // Only line feeds are stripped, so the carriage return before one stays.
  EXPECT_EQ(records[1].line, "{\"level\":\"info\",\"message\":\"b\"}\r");
  EXPECT_FALSE(records[1].error);
  EXPECT_EQ(records[2].line, "no line feed");
  EXPECT_TRUE(records[3].error);
  EXPECT_NE(records[3].line.find(R"("event":"service.failed")"), std::string::npos) << records[3].line;
  EXPECT_FALSE(records[4].error);
  // The exit line names its level in capitals, so it goes out with the default type.
  EXPECT_NE(records[5].line.find(R"("error_code":"service_unprivileged")"), std::string::npos) << records[5].line;
  EXPECT_FALSE(records[5].error);
  EXPECT_FALSE(records[5].line.ends_with('\n'));
}

}  // namespace
}  // namespace tavmin::daemon
