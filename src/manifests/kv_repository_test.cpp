/*
 * Checks how the key-value store's reads turn stored entries into group states, with an in-memory
 * store and no cluster. Each test fills a MemoryKV and calls GetLabels or GetTaints, which list
 * the keys under one prefix, decode each value and name the group after the key. MemoryKV also
 * records the prefixes it was asked for and can be told to fail. The Kubernetes client is null
 * throughout, because the reads do not use it; an Apply call here would dereference it.
 */
#include "manifests/kv_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/documents.h"

namespace norvane::manifests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An in-memory store that matches List prefixes as plain text, as Consul does.
class MemoryKV : public kv::KeyValueRepository {
 public:
  explicit MemoryKV(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}

  Status Delete(const std::string& key) override {
    entries_.erase(key);
    return OkStatus();
  }
  Result<std::string> Get(const std::string& key) override {
    auto it = entries_.find(key);
    if (it == entries_.end()) return kv::ErrKeyNotFound;
    return it->second;
  }
  Result<std::map<std::string, std::string>> List(const std::string& prefix) override {
    // Recorded before the error check, so failed calls are noted too.
    listed.push_back(prefix);
    if (list_error) return *list_error;
    std::map<std::string, std::string> found;
    // The map is sorted, so the keys with a given prefix lie next to each other and the walk can
    // stop at the first one without it. For "norvane/c-42/labels" it yields keys under
    // "labels-old/" as well as "labels/", the former first because "-" sorts before "/". An empty
    // prefix yields every entry.
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix); ++it) {
      found.insert(*it);
    }
    return found;
  }
  Status Set(const std::string& key, const std::string& value) override {
    entries_[key] = value;
    return OkStatus();
  }

  std::vector<std::string> listed;
  // While set, each List call fails with this error; nothing clears it.
  std::optional<Error> list_error;

 private:
  std::map<std::string, std::string> entries_;
};

const char kGpuTaints[] =
    "taints:\n  - key: dedicated\n    value: gpu\n    effect: NoSchedule\n"
    "nodes:\n  worker-gpu-0:\n";
// The taint has no "value" line, which the reads are expected to turn into an empty string.
const char kWebTaints[] = "taints:\n  - key: tier\n    effect: NoExecute\nnodes:\n  worker-0:\n";
const char kGpuLabels[] = "labels:\n  accelerator: nvidia\nnodes:\n  worker-gpu-0:\n";

std::map<std::string, bool> Members(std::initializer_list<std::string> names) {
  std::map<std::string, bool> nodes;
  for (const auto& name : names) nodes.emplace(name, true);
  return nodes;
}

TEST(KeyValueRepository, GetTaintsReadsOneGroupPerKey) {
  // The labels entry and the one of cluster c-4 must stay out: neither key begins with
  // "norvane/c-42/taints".
  auto kv = std::make_shared<MemoryKV>(std::map<std::string, std::string>{
      {"norvane/c-42/taints/gpu-pool", kGpuTaints},
      {"norvane/c-42/taints/web-pool", kWebTaints},
      {"norvane/c-42/labels/gpu-pool", kGpuLabels},
      {"norvane/c-4/taints/other", kWebTaints},
  });
  KeyValueRepository repository(kv, nullptr, "c-42", nodes::ServiceTaintKeys(), RealEnv());
  Result<TaintsState> got = repository.GetTaints();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got,
            (TaintsState{
                {"gpu-pool", {{{"dedicated", "gpu", "NoSchedule"}}, Members({"worker-gpu-0"})}},
                {"web-pool", {{{"tier", "", "NoExecute"}}, Members({"worker-0"})}},
            }));
  // Exactly one List call serves all groups, and its prefix has no "/" at the end.
  EXPECT_THAT(kv->listed, ElementsAre("norvane/c-42/taints"));
}

TEST(KeyValueRepository, GroupNameIsTheTextAfterTheLastSlash) {
  struct Case {
    std::string name;
    std::string cluster_id;
    std::map<std::string, std::string> entries;
    LabelsState want;
  };
  const NodegroupLabelsState gpu = {{{"accelerator", "nvidia"}}, Members({"worker-gpu-0"})};
  // The folder key ends in "/", so its group name is empty and its empty value decodes to an empty
  // state. For "labels/a/b" only "b" is left as the name. An empty cluster id leaves two slashes
  // in a row in the prefix, which must match the stored key as it is.
  const std::vector<Case> cases = {
      {"nothing stored", "c-42", {}, {}},
      {"folder key with an empty value", "c-42", {{"norvane/c-42/labels/", ""}}, {{"", {}}}},
      {"sibling prefix matches as text",
       "c-42",
       {{"norvane/c-42/labels-old/gpu-pool", kGpuLabels}},
       {{"gpu-pool", gpu}}},
      {"deeper key", "c-42", {{"norvane/c-42/labels/a/b", kGpuLabels}}, {{"b", gpu}}},
      {"empty cluster id", "", {{"norvane//labels/gpu-pool", kGpuLabels}}, {{"gpu-pool", gpu}}},
      {"other kinds and clusters ignored",
       "c-42",
       {{"norvane/c-42/taints/gpu-pool", kGpuTaints}, {"norvane/c-43/labels/gpu-pool", kGpuLabels}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyValueRepository repository(std::make_shared<MemoryKV>(c.entries), nullptr, c.cluster_id,
                                  nodes::ServiceTaintKeys(), RealEnv());
    Result<LabelsState> got = repository.GetLabels();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(KeyValueRepository, OneBadValueFailsTheWholeRead) {
  // Under each kind a good entry sorts before the bad one, so decoding has already succeeded once
  // when it fails; the read must still return an error and not the groups gathered so far.
  auto kv = std::make_shared<MemoryKV>(std::map<std::string, std::string>{
      {"norvane/c-42/labels/a", kGpuLabels},
      {"norvane/c-42/labels/b", "nodes: [worker-0]\n"},
      {"norvane/c-42/labels/c", kGpuLabels},
      {"norvane/c-42/taints/a", kGpuTaints},
      {"norvane/c-42/taints/b", "taints: {key: x}\n"},
  });
  KeyValueRepository repository(kv, nullptr, "c-42", nodes::ServiceTaintKeys(), RealEnv());

  Result<LabelsState> labels = repository.GetLabels();
  ASSERT_FALSE(labels.ok());
  EXPECT_THAT(labels.error().message(), StartsWith("cannot unmarshal stored labels: yaml-cpp: "));
  // The cause is the decoder's own error, kept beneath the added context.
  ASSERT_NE(labels.error().cause(), nullptr);
  EXPECT_THAT(labels.error().cause()->message(), HasSubstr("nodes: expected a mapping"));

  Result<TaintsState> taints = repository.GetTaints();
  ASSERT_FALSE(taints.ok());
  EXPECT_THAT(taints.error().message(), StartsWith("cannot unmarshal stored taints: yaml-cpp: "));
}

TEST(KeyValueRepository, AnUndecodableValueIsNamedByItsKey) {
  struct Case {
    std::string name;
    std::string bad_key;
    std::string bad_value;
    std::string want_suffix;
  };
  // The last case has a line break and a quote in its key. The expected suffix is a raw string, so
  // it holds the escapes \n and \" as two characters each, and the message stays on one line.
  const std::vector<Case> cases = {
      {"labels among nine groups", "norvane/c-42/labels/group-5", "labels: [a]\n",
       R"( (key "norvane/c-42/labels/group-5"))"},
      {"taints", "norvane/c-42/taints/group-5", "taints: {key: x}\n",
       R"( (key "norvane/c-42/taints/group-5"))"},
      {"a key with a line break and a quote", "norvane/c-42/labels/x\n\"y", "nodes: 1\n",
       R"( (key "norvane/c-42/labels/x\n\"y"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 9; ++i) {
      entries["norvane/c-42/labels/group-" + std::to_string(i)] = kGpuLabels;
      entries["norvane/c-42/taints/group-" + std::to_string(i)] = kGpuTaints;
    }
    // For the first two cases this replaces the good value of group-5, leaving nine groups of that
    // kind; the key of the third case is new and makes a tenth.
    entries[c.bad_key] = c.bad_value;
    KeyValueRepository repository(std::make_shared<MemoryKV>(entries), nullptr, "c-42",
                                  nodes::ServiceTaintKeys(), RealEnv());
    const bool labels = c.bad_key.starts_with("norvane/c-42/labels/");
    const Result<LabelsState> got_labels = repository.GetLabels();
    const Result<TaintsState> got_taints = repository.GetTaints();
    // Exactly one of the two reads may fail: a bad labels value must not disturb the taints, nor
    // the other way round.
    ASSERT_NE(got_labels.ok(), labels);
    ASSERT_NE(got_taints.ok(), !labels);
    const Error& error = labels ? got_labels.error() : got_taints.error();
    // Calling the decoder directly supplies its part of the text, so the test pins only what the
    // repository adds around it. The error is stored by value because the Result it comes from is
    // a temporary.
    const Error decoder_error = labels ? DecodeNodegroupLabelsState(c.bad_value).error()
                                       : DecodeNodegroupTaintsState(c.bad_value).error();
    EXPECT_EQ(error.message(), std::string(labels ? "cannot unmarshal stored labels: "
                                                  : "cannot unmarshal stored taints: ") +
                                   decoder_error.message() + c.want_suffix);
    ASSERT_NE(error.cause(), nullptr);
    // The key is added to the outer message alone; the cause keeps the decoder's text unchanged.
    EXPECT_EQ(error.cause()->message(), decoder_error.message());
  }
}

TEST(KeyValueRepository, ListFailureIsWrappedAndKept) {
  const Error cause = Error::Sentinel("Unexpected response code: 500");
  auto kv = std::make_shared<MemoryKV>(std::map<std::string, std::string>{});
  kv->list_error = cause;
  KeyValueRepository repository(kv, nullptr, "c-42", nodes::ServiceTaintKeys(), RealEnv());

  Result<LabelsState> labels = repository.GetLabels();
  ASSERT_FALSE(labels.ok());
  EXPECT_EQ(labels.error().message(), "cannot get labels from KV: Unexpected response code: 500");
  // Wrapping must keep the store's error in the chain, so that callers can still recognize it with
  // Is and need not compare texts.
  EXPECT_TRUE(labels.error().Is(cause));

  Result<TaintsState> taints = repository.GetTaints();
  ASSERT_FALSE(taints.ok());
  EXPECT_EQ(taints.error().message(), "cannot get taints from KV: Unexpected response code: 500");
  EXPECT_TRUE(taints.error().Is(cause));
}

}  // namespace
}  // namespace norvane::manifests
