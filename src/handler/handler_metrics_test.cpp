/*
 * Runs one node event through the labels handler for each case and compares the counters it leaves
 * behind with the expected ones. Values owns the real counters and the gauge and lends their
 * addresses to the handler, and Counts is the plain copy that can be compared and printed. The
 * mocked repository gives the desired state and the mocked client answers the patches in order, so
 * each case fixes which path is taken.
 */
#include "handler/handler_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handler/persistent_labels.h"
#include "handler/test_support.h"

namespace norvane::handler {
namespace {

using ::testing::_;
using ::testing::Return;

struct Counts {
  std::uint64_t ok = 0, conflict = 0, error = 0, skipped = 0, reads_ok = 0, reads_error = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "ok=" << c.ok << " conflict=" << c.conflict << " error=" << c.error
             << " skipped=" << c.skipped << " reads_ok=" << c.reads_ok
             << " reads_error=" << c.reads_error;
}

struct Values {
  metrics::Counter ok, conflict, error, skipped, reads_ok, reads_error;
  metrics::Gauge read_time;
  // The initializers follow the field order of HandlerMetrics, where a swap of two counters would
  // still compile.
  HandlerMetrics Pointers() {
    return {&ok, &conflict, &error, &skipped, &reads_ok, &reads_error, &read_time};
  }
  Counts Read() const {
    return {ok.Value(),      conflict.Value(), error.Value(),
            skipped.Value(), reads_ok.Value(), reads_error.Value()};
  }
};

std::shared_ptr<kube::Node> Worker(LabelMap labels) {
  auto node = std::make_shared<kube::Node>();
  node->Metadata.Name = "worker-0";
  node->Metadata.Labels = std::move(labels);
  return node;
}

TEST(HandlerMetricsTest, CountsPatchesByResultSkipsAndStoreReads) {
  // The node comes with tier=drifted where its group wants tier=batch, so this state calls for a
  // patch.
  const LabelsState wants_tier = {
      {"pool", NodegroupLabelsState{{{"tier", "batch"}}, {{"worker-0", false}}}}};
  const Error server_error("Internal error", 500);
  struct Case {
    std::string name;
    Result<LabelsState> state;
    std::vector<Result<std::string>> responses;  // to the patches, in order
    Counts want;
  };
  // A conflict is counted apart from an error: three conflicts in a row give conflict=3 and leave
  // error at 0.
  const std::vector<Case> cases = {
      {"patched", wants_tier, {std::string("{}")}, {.ok = 1, .reads_ok = 1}},
      {"conflicts then patched",
       wants_tier,
       {testing::ConflictError(), testing::ConflictError(), std::string("{}")},
       {.ok = 1, .conflict = 2, .reads_ok = 1}},
      {"every attempt conflicts",
       wants_tier,
       {testing::ConflictError(), testing::ConflictError(), testing::ConflictError()},
       {.conflict = 3, .reads_ok = 1}},
      {"server error ends the attempts", wants_tier, {server_error}, {.error = 1, .reads_ok = 1}},
      {"nothing differs", LabelsState{}, {}, {.skipped = 1, .reads_ok = 1}},
      {"store read fails", Error("store down"), {}, {.reads_error = 1}},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    auto env = testing::PausingEnv();
    env->SetWallNow(Env::WallTime(std::chrono::seconds(1700000000)));
    auto client = std::make_shared<::testing::StrictMock<testing::MockClient>>();
    auto repo = std::make_shared<::testing::StrictMock<testing::MockRepository>>();
    EXPECT_CALL(*repo, GetLabels()).WillOnce(Return(c.state));
    // With no responses this expects zero calls, so a patch in the skipped or failed-read case
    // fails the test.
    auto& patch = EXPECT_CALL(*client, Patch(_, _, _)).Times(c.responses.size());
    for (const Result<std::string>& response : c.responses) patch.WillOnce(Return(response));
    // Declared before the handler, which keeps pointers into it, and so destroyed after it.
    Values values;
    auto handler = NewPersistentNodeLabelsHandler(logs.Logger(), client, std::chrono::seconds(10),
                                                  3, repo, env, values.Pointers());

    handler->ObjectCreated(Worker({{"tier", "drifted"}}));

    EXPECT_EQ(values.Read(), c.want) << c.name;
    // The gauge takes the wall time set above only after a good read; a failed one leaves it at 0.
    EXPECT_EQ(values.read_time.Value(), c.state.ok() ? 1700000000.0 : 0.0) << c.name;
  }
}

}  // namespace
}  // namespace norvane::handler
