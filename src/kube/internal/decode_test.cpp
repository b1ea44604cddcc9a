/*
 * Feeds JSON text through the node and secret decoders and compares the resulting fields or the
 * exact error message. The tests cover well-formed objects, absent and null fields, fields that
 * must be ignored whatever their type, and wrong types at each level. They go through one helper
 * that parses the text and picks the decoder, so a failure to parse also shows up as an error
 * Result.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <vector>

#include "kube/internal/decode.h"

namespace norvane::kube::internal {
namespace {

// The parser owns the memory behind `doc` and is destroyed on return. Tests look at the object
// after that, so a decoder that kept a view into the JSON instead of a copy would leave them
// reading freed memory.
Result<ObjectPtr> Decode(const std::string& text, bool secret = false) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) return Error("test input is not JSON");
  return secret ? DecodeSecret(doc) : DecodeNode(doc);
}

TEST(DecodeNodeTest, KeepsMetadataAndTaintsOnly) {
  Result<ObjectPtr> got = Decode(R"({
    "kind": "Node", "apiVersion": "v1",
    "metadata": {
      "name": "node-1", "uid": "u-1", "resourceVersion": "42",
      "creationTimestamp": "2024-03-01T10:00:00Z",
      "labels": {"b": "2", "a": "1", "empty": ""},
      "annotations": {"note": "x"},
      "managedFields": [{"manager": "kubelet", "fieldsV1": {"f:metadata": {}}}]
    },
    "spec": {
      "podCIDR": "10.0.0.0/24",
      "taints": [
        {"key": "z", "value": "v", "effect": "NoSchedule"},
        {"key": "a", "effect": "NoExecute", "timeAdded": "2024-03-01T10:00:00Z"}
      ]
    },
    "status": {"conditions": [{"type": "Ready"}]}
  })");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The decoders return a pointer to the common base, so the cast also checks which concrete type
  // was made. The assertion after it ends the test before a null pointer could be used.
  const auto* node = dynamic_cast<const Node*>(got->get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Kind, "Node");
  EXPECT_EQ(node->APIVersion, "v1");
  EXPECT_EQ(node->Metadata.Name, "node-1");
  EXPECT_EQ(node->Metadata.Namespace, "");
  EXPECT_EQ(node->Metadata.UID, "u-1");
  EXPECT_EQ(node->Metadata.ResourceVersion, "42");
  // The label with an empty value has to survive as an entry, not be treated as absent.
  EXPECT_EQ(node->Metadata.Labels,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"empty", ""}}));
  EXPECT_EQ(node->Metadata.Annotations, (std::map<std::string, std::string>{{"note", "x"}}));
  // Asserted rather than expected, because the lines below index the list. The taints come out as
  // "z" then "a", so they were not sorted by key.
  ASSERT_EQ(node->Taints.size(), 2u);  // in the node's order
  EXPECT_EQ(node->Taints[0].Key, "z");
  EXPECT_EQ(node->Taints[0].Value, "v");
  EXPECT_EQ(node->Taints[0].Effect, "NoSchedule");
  EXPECT_EQ(node->Taints[0].TimeAdded, "");
  EXPECT_EQ(node->Taints[1].Key, "a");
  EXPECT_EQ(node->Taints[1].Value, "");
  EXPECT_EQ(node->Taints[1].TimeAdded, "2024-03-01T10:00:00Z");
}

TEST(DecodeNodeTest, AbsentAndNullReadAsEmptyAndUnreadFieldsAreNeverChecked) {
  // The first input shows that no field is required, not even a name. The fourth gives
  // managedFields and status the wrong types, which passes because neither is read. The last puts
  // nulls inside a label map and a taint, one level deeper than the others.
  const std::vector<std::string> inputs = {
      R"({})",
      R"({"metadata": null, "spec": null})",
      R"({"metadata": {"name": "n", "labels": null, "annotations": null}, "spec": {"taints": null}})",
      R"({"metadata": {"name": "n", "managedFields": 7}, "status": "not an object"})",
      R"({"metadata": {"labels": {"a": null}}, "spec": {"taints": [{"key": null, "value": null}]}})",
  };
  for (const auto& input : inputs) {
    Result<ObjectPtr> got = Decode(input);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(got.ok()) << input << ": " << got.error().message();
  }
}

TEST(DecodeSecretTest, DecodesTypeAndData) {
  Result<ObjectPtr> got = Decode(R"({
    "kind": "Secret", "apiVersion": "v1",
    "metadata": {"name": "audit", "namespace": "kube-system", "resourceVersion": "7"},
    "type": "Opaque",
    "data": {"host": "ZXhhbXBsZS5jb20=", "ca.crt": "LS0t\nLS0=", "empty": "", "gone": null}
  })",
                                 /*secret=*/true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto* secret = dynamic_cast<const Secret*>(got->get());
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->Metadata.Namespace, "kube-system");
  EXPECT_EQ(secret->Type, "Opaque");
  // The escaped newline in "ca.crt" becomes a real line break inside the base64 text, and decoding
  // has to skip it to give the five dashes. "gone" was null and stays as a key with an empty
  // value.
  EXPECT_EQ(secret->Data,
            (std::map<std::string, std::string>{
                {"host", "example.com"}, {"ca.crt", "-----"}, {"empty", ""}, {"gone", ""}}));
}

// Each input has a single fault, and the whole message is compared, so the reported path is tested
// along with the wording. The flag chooses the decoder, which matters for "type" and "data", read
// only for secrets, and "spec", read only for nodes.
TEST(DecodeTest, BadForms) {
  struct Case {
    std::string input;
    bool secret;
    std::string error;
  };
  // Keys go into the path unescaped: the secret key "tls.key" appears as "data.tls.key", though it
  // is one key and not two levels.
  const std::vector<Case> cases = {
      {R"([])", false, "object: must be an object"},
      {R"("node")", true, "object: must be an object"},
      {R"({"kind": 1})", false, "kind: must be a string"},
      {R"({"apiVersion": {}})", false, "apiVersion: must be a string"},
      {R"({"metadata": []})", false, "metadata: must be an object"},
      {R"({"metadata": {"name": 5}})", false, "metadata.name: must be a string"},
      {R"({"metadata": {"namespace": true}})", true, "metadata.namespace: must be a string"},
      {R"({"metadata": {"resourceVersion": 12}})", false,
       "metadata.resourceVersion: must be a string"},
      {R"({"metadata": {"labels": ["a"]}})", false, "metadata.labels: must be an object"},
      {R"({"metadata": {"labels": {"a": 1}}})", false, "metadata.labels.a: must be a string"},
      {R"({"metadata": {"annotations": {"a": {}}}})", false,
       "metadata.annotations.a: must be a string"},
      {R"({"spec": "x"})", false, "spec: must be an object"},
      {R"({"spec": {"taints": {}}})", false, "spec.taints: must be a list"},
      {R"({"spec": {"taints": [{"key": "a"}, "b"]}})", false, "spec.taints[1]: must be an object"},
      {R"({"spec": {"taints": [{"key": 1}]}})", false, "spec.taints[0].key: must be a string"},
      {R"({"spec": {"taints": [{"key": "a", "timeAdded": 3}]}})", false,
       "spec.taints[0].timeAdded: must be a string"},
      {R"({"type": 1})", true, "type: must be a string"},
      {R"({"data": "x"})", true, "data: must be an object"},
      {R"({"data": {"k": 1}})", true, "data.k: must be a string"},
      {R"({"data": {"tls.key": "not base64!"}})", true, "data.tls.key: illegal base64 data"},
  };
  for (const auto& c : cases) {
    Result<ObjectPtr> got = Decode(c.input, c.secret);
    // Stops at the first input that decodes by mistake, since the next line needs an error to
    // read.
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace norvane::kube::internal
