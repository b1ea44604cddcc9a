/*
 * Checks StringMap against std::map, the type it is built from and converts back to. Most tests
 * fill a std::map, build a StringMap from it and compare the two through iteration, lookups and
 * equality. The sharing tests go below content and compare data() pointers, which shows whether
 * two live maps use the same bytes. The last test repeats building, comparing and dropping on four
 * threads, with key sets that overlap between them.
 */
#include "kube/string_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace norvane::kube {
namespace {

using Map = std::map<std::string, std::string>;

TEST(StringMapTest, ReadsLikeAConstStdMap) {
  // Edge cases for keys and values: an empty value, an empty key, and bytes that are not text. The
  // last value is given its length because a plain C string would end at its leading NUL.
  const Map source = {{"kubernetes.io/hostname", "node-1"},
                      {"a", ""},
                      {"topology.kubernetes.io/zone", "eu-1a"},
                      {"", "empty key"},
                      {"bin", std::string("\0\xff", 2)}};
  const StringMap map = source;
  EXPECT_EQ(map.size(), source.size());
  EXPECT_FALSE(map.empty());
  // Same order as std::map, same pairs.
  auto want = source.begin();
  for (const auto& [key, value] : map) {
    // ASSERT rather than EXPECT, since a map with too many entries would otherwise go on to
    // dereference end().
    ASSERT_NE(want, source.end());
    EXPECT_EQ(key, want->first);
    EXPECT_EQ(value, want->second);
    ++want;
  }
  for (const auto& [key, value] : source) {
    SCOPED_TRACE(key);
    ASSERT_NE(map.find(key), map.end());
    EXPECT_EQ(map.find(key)->second, value);
    EXPECT_EQ(map.at(key), value);
    EXPECT_TRUE(map.contains(key));
    EXPECT_EQ(map.count(key), 1u);
  }
  // Misses at telling places in the sort order: "A" falls between "" and "a", "b" and
  // "kubernetes.io" are prefixes of keys that exist, and "zzz" lies past the last key.
  for (const std::string missing : {"b", "kubernetes.io", "zzz", "A"}) {
    EXPECT_EQ(map.find(missing), map.end()) << missing;
    EXPECT_EQ(map.count(missing), 0u) << missing;
  }
  EXPECT_THROW(map.at("missing"), std::out_of_range);
  EXPECT_EQ(static_cast<Map>(map), source);
  EXPECT_EQ(map, source);
}

TEST(StringMapTest, EmptyMaps) {
  const StringMap none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.find("a"), none.end());
  EXPECT_EQ(none, StringMap(Map{}));
  EXPECT_EQ(none, StringMap::FromEntries({}));
  EXPECT_EQ(static_cast<Map>(none), Map{});
}

TEST(StringMapTest, FromEntriesSortsAndTheLastOfEqualKeysWins) {
  // "b" comes twice with another key between, so the later "3" must replace "1" even though the
  // two are not neighbours in the input.
  const StringMap map = StringMap::FromEntries({{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}});
  EXPECT_EQ(map, (Map{{"a", "2"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_NE(map, (Map{{"a", "2"}, {"b", "1"}, {"c", "4"}}));
  EXPECT_NE(map, (Map{{"a", "2"}, {"b", "3"}}));
}

TEST(StringMapTest, AssignedFromBracesAndCopiedCheaply) {
  StringMap map;
  map = {{"tier", "web"}, {"app", "x"}};
  const StringMap copy = map;
  EXPECT_EQ(copy.at("tier"), "web");
  // A copy shares the text, so its views point at the same bytes.
  EXPECT_EQ(copy.at("tier").data(), map.at("tier").data());
}

TEST(StringMapTest, FindsAmongManyKeys) {
  Map source;
  // Stores 100 of the 300 keys probed below. Many misses are near hits: "key-1" is absent while
  // "key-12", which it begins, is present.
  for (int i = 0; i < 300; i += 3) source["key-" + std::to_string(i)] = std::to_string(i);
  const StringMap map = source;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "key-" + std::to_string(i);
    EXPECT_EQ(map.contains(key), i % 3 == 0) << key;
  }
}

TEST(StringMapTest, MapsWithTheSameKeysShareTheirKeyText) {
  const Map node1 = {{"kubernetes.io/hostname", "node-1"}, {"topology.kubernetes.io/zone", "a"}};
  const Map node2 = {{"kubernetes.io/hostname", "node-2"}, {"topology.kubernetes.io/zone", "b"}};
  const Map other_keys = {{"kubernetes.io/hostname", "node-3"}, {"team", "x"}};
  struct Case {
    const char* name;
    const Map& a;
    const Map& b;
    bool shared;
  } cases[] = {{"same keys, other values", node1, node2, true},
               {"same keys and values", node1, node1, true},
               {"other keys", node1, other_keys, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StringMap a = c.a;
    const StringMap b = c.b;
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    // Both maps are alive here, so the pointers can be compared. In the "other keys" case the
    // first key has equal text in both maps and still must not be shared: sharing goes by the
    // whole key set, not by single keys.
    EXPECT_EQ(a.begin()->first.data() == b.begin()->first.data(), c.shared);
  }
  // Keys whose maps are all gone are made again, and read right.
  for (int round = 0; round < 200; ++round) {
    const Map source = {{"round-" + std::to_string(round), "v"}, {"z", std::to_string(round)}};
    EXPECT_EQ(StringMap(source), source);
  }
  // The maps built from node1 in the cases above are gone by now, so its key set has to work after
  // being dropped.
  EXPECT_EQ(StringMap(node1), node1);
}

TEST(StringMapTest, BuiltAndDroppedOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      std::vector<StringMap> kept;
      for (int i = 0; i < 2000; ++i) {
        // Key sets that other threads build too, and some of this thread only.
        const Map source = {{"key-" + std::to_string(i % 7), std::to_string(i)},
                            {i % 3 == 0 ? "only-" + std::to_string(t) : "shared", "v"}};
        StringMap map = source;
        if (map != source) ++wrong[t];
        if (i % 5 == 0) kept.push_back(std::move(map));
      }
      for (std::size_t i = 0; i < kept.size(); ++i) {
        // Every fifth map was kept, so kept[i] was built in round i * 5. For example kept[3] comes
        // from round 15 and must hold "key-1" (15 % 7) with the value "15", after many other maps
        // were dropped around it.
        if (kept[i].at("key-" + std::to_string(i * 5 % 7)) != std::to_string(i * 5)) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace norvane::kube
