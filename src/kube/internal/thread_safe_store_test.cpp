/*
 * Drives the store through its writing methods with a listener that logs each call as a string.
 * The log is compared whole, so an extra, absent or misplaced notice fails the test, and the store
 * is then read back to see that its contents agree with the log.
 */
#include "kube/internal/thread_safe_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace norvane::kube::internal {
namespace {

// The version tells two objects of the same name apart, so a test can see which one was stored or
// reported.
ObjectPtr NodeAt(const std::string& name, const std::string& version) {
  auto node = std::make_shared<Node>();
  node->Metadata.Name = name;
  node->Metadata.ResourceVersion = version;
  return node;
}

std::string Name(const ObjectPtr& obj) {
  return obj->Metadata.Name + "@" + obj->Metadata.ResourceVersion;
}

// Writes down what it hears as "add a@1", "update a@1->2", "delete a@2".
class Heard final : public StoreListener {
 public:
  void OnAdd(const ObjectPtr& obj) override { seen.push_back("add " + Name(obj)); }
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override {
    seen.push_back("update " + Name(old_obj) + "->" + new_obj->Metadata.ResourceVersion);
  }
  void OnDelete(const ObjectPtr& obj) override { seen.push_back("delete " + Name(obj)); }
  std::vector<std::string> seen;
};

TEST(ThreadSafeStoreTest, TellsEachChangeAndKeepsTheLatestObject) {
  ThreadSafeStore store;
  Heard heard;
  store.Add("a", NodeAt("a", "1"), heard);
  store.Add("b", NodeAt("b", "2"), heard);
  store.Add("a", NodeAt("a", "3"), heard);
  store.Delete("b", NodeAt("b", "4"), heard);
  // No entry has this key, so the expected log holds nothing for it.
  store.Delete("never-there", NodeAt("never-there", "5"), heard);
  EXPECT_EQ(heard.seen,
            (std::vector<std::string>{"add a@1", "add b@2", "update a@1->3", "delete b@4"}));
  EXPECT_EQ(Name(*store.GetByKey("a")), "a@3");
  // The star unwraps the Result, which is a success here; the pointer inside is null.
  EXPECT_EQ(*store.GetByKey("b"), nullptr);
  ASSERT_EQ(store.List().size(), 1u);
}

TEST(ThreadSafeStoreTest, DeleteAllExceptRemovesTheRestInKeyOrder) {
  ThreadSafeStore store;
  Heard heard;
  for (const char* key : {"d", "b", "a", "c"}) store.Add(key, NodeAt(key, "1"), heard);
  // Drops the four "add" entries, so the comparison below sees the deletions alone.
  heard.seen.clear();
  // "x" is kept but was never stored, which must neither add an entry nor raise a notice.
  store.DeleteAllExcept({"b", "x"}, heard);
  EXPECT_EQ(heard.seen, (std::vector<std::string>{"delete a@1", "delete c@1", "delete d@1"}));
  std::vector<std::string> left;
  store.Visit([&](const ObjectPtr& obj) { left.push_back(Name(obj)); });
  EXPECT_EQ(left, std::vector<std::string>{"b@1"});
}

}  // namespace
}  // namespace norvane::kube::internal
