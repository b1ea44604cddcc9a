/*
 * Loads one text with both yaml-cpp and YamlTree, compares the errors and then walks the two trees
 * in step, with yaml-cpp's result as the reference. An empty string means agreement at each level,
 * so the first difference found is passed straight up and ends the walk.
 */
#include "yaml_tree/yaml_tree_compare.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "common/yaml_tree.h"

namespace norvane::testing {
namespace {

std::string Where(const YAML::Mark& mark) {
  return fmt::format("{}:{}:{}", mark.pos, mark.line, mark.column);
}

std::string Difference(const YAML::Node& want, const YamlNode& got, int depth, long& budget) {
  // The budget is shared by the whole walk through the reference; once it is spent, the remaining
  // nodes count as equal.
  if (--budget < 0) return "";
  if (got.Type() != want.Type()) {
    return fmt::format("type {} instead of {} at {}", static_cast<int>(got.Type()),
                       static_cast<int>(want.Type()), Where(want.Mark()));
  }
  if (Where(got.Mark()) != Where(want.Mark())) {
    return fmt::format("mark {} instead of {}", Where(got.Mark()), Where(want.Mark()));
  }
  if (want.IsScalar() && got.Scalar() != want.Scalar()) {
    return fmt::format("scalar '{}' instead of '{}' at {}", got.Scalar(), want.Scalar(),
                       Where(want.Mark()));
  }
  // yaml-cpp has no quoted flag but gives a quoted scalar the tag "!". An explicit string tag is
  // expected to read as quoted too.
  const bool quoted = want.Tag() == "!" || want.Tag() == "tag:yaml.org,2002:str";
  if (want.IsScalar() && got.IsQuoted() != quoted) {
    return fmt::format("quoted {} with tag '{}' at {}", got.IsQuoted(), want.Tag(),
                       Where(want.Mark()));
  }
  if (!want.IsMap() && !want.IsSequence()) return "";
  if (got.size() != want.size()) {
    return fmt::format("size {} instead of {} at {}", got.size(), want.size(), Where(want.Mark()));
  }
  // At depth 0 the node itself and its size have been compared, but not its children.
  if (depth == 0) return "";
  std::size_t i = 0;
  for (const auto& entry : want) {
    if (want.IsSequence()) {
      if (std::string d = Difference(entry, got.Child(i++), depth - 1, budget); !d.empty())
        return d;
      continue;
    }
    // A map's children lie flat in YamlNode, key before value: the third entry, i = 2, is Child(4)
    // and Child(5).
    if (std::string d = Difference(entry.first, got.Child(2 * i), depth - 1, budget); !d.empty()) {
      return d;
    }
    if (std::string d = Difference(entry.second, got.Child(2 * i + 1), depth - 1, budget);
        !d.empty()) {
      return d;
    }
    ++i;
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    // With a repeated key both lookups must pick the same entry. The node is const, so looking up
    // a missing key adds nothing to it.
    const YAML::Node first = want[key];
    const std::optional<YamlNode> found = got.Find(key);
    if (found.has_value() != first.IsDefined()) {
      return fmt::format("lookup of '{}' {} at {}", key, found ? "found" : "missed",
                         Where(want.Mark()));
    }
    if (found) {
      // Depth 0 is enough to tell which entry was found.
      if (std::string d = Difference(first, *found, 0, budget); !d.empty()) return "lookup: " + d;
    }
  }
  return "";
}

}  // namespace

std::string YamlTreeDifference(std::string_view text, int depth) {
  std::optional<YAML::Node> want;
  std::string want_error;
  bool deep = false;
  try {
    want = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // YamlTree says what the depth guard refused, and where.
    want_error = fmt::format(": nesting deeper than {} levels", e.depth() - 1);
    deep = true;
  } catch (const YAML::Exception& e) {
    want_error = e.what();
  }
  std::optional<YamlTree> got;
  std::string got_error;
  try {
    got = YamlTree::Load(text);
  } catch (const YAML::Exception& e) {
    got_error = e.what();
  }
  // For a depth error only the ending must match, because YamlTree puts its own position in front.
  if (deep ? !got_error.ends_with(want_error) : got_error != want_error) {
    return fmt::format("error '{}' instead of '{}'", got_error, want_error);
  }
  // Both loads failed alike. Past this point the errors were both empty, so got holds a tree.
  if (!want) return "";
  long budget = 100'000;  // nodes compared: aliases can make a small text a huge tree
  return Difference(*want, got->Root(), depth, budget);
}

}  // namespace norvane::testing
