/*
 * Runs the repository against a test Consul server, through a real client and real HTTP requests.
 * The fixture starts a server that requires a token and builds the repository on a client with
 * that token and a datacenter. Tests then either let the server store values and compare its
 * contents, or make it answer with a chosen status and body to see how each operation reports it.
 */
#include "consul/repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "consul_server/consul_server.h"

namespace norvane::consul {
namespace {

using testing::ConsulServer;

// Finds no variable at all, so CONSUL_ settings on the developer's machine cannot change a result.
EnvLookup NoEnv() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

class RepositoryTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "s3cret-t0ken";

  void SetUp() override {
    server_ = std::make_unique<ConsulServer>(
        testing::ConsulServerOptions{.datacenter = "dc3", .required_token = kToken});
    ASSERT_TRUE(server_->Start().ok());
    // Building the client already sends the leader probe, so the server has recorded one request
    // before a test body starts.
    Result<std::shared_ptr<Client>> client = NewClient({server_->Url(), kToken, "dc3"}, NoEnv());
    ASSERT_TRUE(client.ok()) << client.error().message();
    repo_ = std::make_unique<Repository>(*client);
  }

  // Declared before repo_ and therefore destroyed after it.
  std::unique_ptr<ConsulServer> server_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, SetGetDeleteRoundTrip) {
  struct Case {
    std::string key;
    std::string stored_as;
    std::string value;
  };
  // The stored key differs from the given one only by a single leading slash; everything else must
  // arrive byte for byte. The binary value states its length of 8 because it contains a zero byte,
  // at which the literal would otherwise end after "bin". The last value is exactly as large as
  // the server permits.
  const std::vector<Case> cases = {
      {"plain", "plain", "v"},
      {"a/b/c", "a/b/c", "nested"},
      {"/leading", "leading", "one leading slash goes"},
      {"//two", "/two", "only one"},
      {"with space", "with space", ""},
      {"q?x=1&recurse#frag", "q?x=1&recurse#frag", "query characters stay in the key"},
      {"pct%41+plus", "pct%41+plus", "escapes stay literal"},
      {"dots/../up/./here", "dots/../up/./here", "dot segments are kept"},
      {"line\r\nX-Injected: 1", "line\r\nX-Injected: 1", "no header injection"},
      {"unicode/é", "unicode/é", std::string("bin\0ary\xff", 8)},
      {"big", "big", std::string(ConsulServer::kMaxValueSize, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(repo_->Set(c.key, c.value).ok());
    // Looks into the server directly: a key mangled the same way by Set and Get would still
    // survive a round trip through the repository.
    EXPECT_EQ(server_->Value(c.stored_as), c.value);
    Result<std::string> got = repo_->Get(c.key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
    ASSERT_TRUE(repo_->Delete(c.key).ok());
    EXPECT_EQ(server_->Value(c.stored_as), std::nullopt);
    Result<std::string> gone = repo_->Get(c.key);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().Is(kv::ErrKeyNotFound));
    EXPECT_EQ(gone.error().message(), "key not found");  // itself, unwrapped
  }
  // Every case deleted what it wrote, so a leftover would be a value stored under an unexpected
  // key.
  EXPECT_TRUE(server_->Keys().empty());
}

TEST_F(RepositoryTest, DeleteOfAMissingKeySucceeds) {
  // The client accepts only 200 for a delete, so this passes because the server answers 200 for an
  // absent key too.
  EXPECT_TRUE(repo_->Delete("never/there").ok());
}

TEST_F(RepositoryTest, ListsFullKeysUnderAPlainTextPrefix) {
  server_->PutValue("norvane/c-42/labels/gpu-pool", "gpu: true\n");
  server_->PutValue("norvane/c-42/labels/web-pool", "web: true\n");
  server_->PutValue("norvane/c-42/labels/", "");
  server_->PutValue("norvane/c-42/labels-old/gpu-pool", "old");
  server_->PutValue("norvane/c-42/taints/gpu-pool", "taints");
  struct Case {
    std::string prefix;
    std::map<std::string, std::string> want;
  };
  // A prefix does not stop at a slash: "norvane/c-42/labels" also matches "labels-old/gpu-pool".
  // In the second case the leading slash is dropped from the request, and the returned key has
  // none. The last prefix matches nothing and gives an empty map, not an error.
  const std::vector<Case> cases = {
      {"norvane/c-42/labels",
       {{"norvane/c-42/labels/", ""},
        {"norvane/c-42/labels/gpu-pool", "gpu: true\n"},
        {"norvane/c-42/labels/web-pool", "web: true\n"},
        {"norvane/c-42/labels-old/gpu-pool", "old"}}},
      {"/norvane/c-42/taints", {{"norvane/c-42/taints/gpu-pool", "taints"}}},
      {"norvane/c-42/labels/web", {{"norvane/c-42/labels/web-pool", "web: true\n"}}},
      {"norvane/c-43", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<std::map<std::string, std::string>> got = repo_->List(c.prefix);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RepositoryTest, EveryRequestCarriesDatacenterAndToken) {
  // Drops the probe from SetUp, leaving the four requests below.
  server_->ClearRequests();
  ASSERT_TRUE(repo_->Set("k", "v").ok());
  ASSERT_TRUE(repo_->Get("k").ok());
  ASSERT_TRUE(repo_->List("k").ok());
  ASSERT_TRUE(repo_->Delete("k").ok());
  std::vector<testing::RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Same order as the calls above. Only the list adds recurse, after dc.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PUT", "dc=dc3"}, {"GET", "dc=dc3"}, {"GET", "dc=dc3&recurse="}, {"DELETE", "dc=dc3"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, want[i].first);
    EXPECT_EQ(requests[i].path, "/v1/kv/k");
    EXPECT_EQ(requests[i].query, want[i].second);
    EXPECT_EQ(requests[i].Header("X-Consul-Token"), kToken);
  }
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
}

// The message of each operation when Consul answers with status and body.
std::vector<std::pair<std::string, std::string>> AllOperationErrors(Repository& repo) {
  // Each failing operation runs twice, once to test it and once for its message, so the server's
  // answer must stay the same across calls. An operation that succeeds yields an empty text. The
  // order of get, list, set and delete is what callers index by.
  return {{"get", repo.Get("k").ok() ? "" : repo.Get("k").error().message()},
          {"list", repo.List("p").ok() ? "" : repo.List("p").error().message()},
          {"set", repo.Set("k", "v").ok() ? "" : repo.Set("k", "v").error().message()},
          {"delete", repo.Delete("k").ok() ? "" : repo.Delete("k").error().message()}};
}

TEST_F(RepositoryTest, UnexpectedStatusesAreErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {500, "  rpc error: leadership lost \n",
       "Unexpected response code: 500 (rpc error: leadership lost)"},
      {403, "Permission denied", "Unexpected response code: 403 (Permission denied)"},
      {429, "", "Unexpected response code: 429 ()"},
  };
  // In the order of AllOperationErrors, since the two are matched by index below.
  const std::vector<std::string> prefixes = {
      "cannot get value from consul: ", "cannot list keys from consul: ",
      "cannot put KV to Consul: ", "delete key failed: "};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_->FailWith(c.status, c.body);
    std::vector<std::pair<std::string, std::string>> got = AllOperationErrors(*repo_);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, prefixes[i] + c.want_text) << got[i].first;
    }
    Result<std::string> get = repo_->Get("k");
    ASSERT_FALSE(get.ok());
    // The HTTP status stays readable through the wrapping, so callers need not parse the message.
    EXPECT_EQ(get.error().http_status(), c.status);
    EXPECT_FALSE(get.error().Is(kv::ErrKeyNotFound));
  }
  // Writes accept 200 only.
  server_->FailWith(404, "");
  // On a read the same 404 would mean a missing key.
  EXPECT_EQ(repo_->Set("k", "v").error().message(),
            "cannot put KV to Consul: Unexpected response code: 404 ()");
  EXPECT_EQ(repo_->Delete("k").error().message(),
            "delete key failed: Unexpected response code: 404 ()");
}

TEST_F(RepositoryTest, ValueOverTheLimitIsRefused) {
  // One byte over the limit: 524288 + 1 = 524289, the size quoted in the server's answer. The
  // round trip test covers the limit itself.
  Status s = repo_->Set("big", std::string(ConsulServer::kMaxValueSize + 1, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "cannot put KV to Consul: Unexpected response code: 413 (Request body(524289 bytes) "
            "too large, max size: 524288 bytes. See "
            "https://developer.hashicorp.com/docs/agent/config/config-files#kv_max_value_size.)");
  EXPECT_EQ(server_->Value("big"), std::nullopt);
}

TEST_F(RepositoryTest, DecodesConsulAnswers) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want_get;  // nullopt: ErrKeyNotFound
    std::map<std::string, std::string> want_list;
  };
  // null and an empty array both mean that nothing was found, so Get reports a missing key and
  // List an empty map. An entry without a value is different: the key exists and its value is
  // empty. "QQ==" decodes to the single byte "A" and "QUI=" to "AB".
  const std::vector<Case> cases = {
      {"null", "null", std::nullopt, {}},
      {"empty array", "[]", std::nullopt, {}},
      {"value", R"([{"Key":"k","Value":"QQ==","Flags":0}])", "A", {{"k", "A"}}},
      {"null value", R"([{"Key":"k","Value":null}])", "", {{"k", ""}}},
      {"no value", R"([{"Key":"k"}])", "", {{"k", ""}}},
      {"unknown members",
       R"([{"Key":"k","Value":"QUI=","Session":"s","X":[1]}])",
       "AB",
       {{"k", "AB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Despite its name, the call here sets up a successful answer with this body.
    server_->FailWith(200, c.body);
    Result<std::string> got = repo_->Get("k");
    if (c.want_get) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want_get);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(kv::ErrKeyNotFound));
    }
    Result<std::map<std::string, std::string>> list = repo_->List("k");
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(*list, c.want_list);
  }
}

TEST_F(RepositoryTest, RejectsGarbageAnswers) {
  // In turn: bodies that do not parse, JSON that is not an array, array elements that are not
  // objects, members of the wrong type, and malformed base64 such as missing or misplaced padding.
  // The last one lacks its closing bracket.
  const std::vector<std::string> bodies = {
      "not json",
      "",
      "{}",
      R"("text")",
      "[1]",
      "[null]",
      R"([{"Key":5}])",
      R"([{"Key":"k","Value":5}])",
      R"([{"Key":"k","Value":"%%%%"}])",
      R"([{"Key":"k","Value":"QQ"}])",
      R"([{"Key":"k","Value":"Q=Q="}])",
      R"([{"Key":"k","Value":"QQ==QQ=="}])",
      R"([{"Key":"k","Value":"QQ==-x=="}])",
      R"([{"Key":"k","Value":"QQ=="})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    server_->FailWith(200, body);
    Result<std::string> got = repo_->Get("k");
    ASSERT_FALSE(got.ok());
    // Just the prefix is compared, because the rest differs with the stage at which decoding
    // failed.
    EXPECT_EQ(got.error().message().rfind("cannot get value from consul: ", 0), 0u)
        << got.error().message();
    Result<std::map<std::string, std::string>> list = repo_->List("k");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message().rfind("cannot list keys from consul: ", 0), 0u)
        << list.error().message();
  }
}

TEST_F(RepositoryTest, TokenNeverAppearsInErrors) {
  // The fixture's client holds the right token, so a refusal needs a server of its own.
  ConsulServer guarded({.required_token = "the-right-one"});
  ASSERT_TRUE(guarded.Start().ok());
  const std::string secret = "super-secret-token-value";
  // The status endpoint needs no token, so the probe passes.
  Result<std::shared_ptr<Client>> client = NewClient({guarded.Url(), secret, ""}, NoEnv());
  ASSERT_TRUE(client.ok()) << client.error().message();
  Repository repo(*client);
  for (const auto& [op, message] : AllOperationErrors(repo)) {
    EXPECT_NE(message.find("403 (ACL not found)"), std::string::npos) << op << ": " << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << op;
  }
  // The second round covers failures to connect, whose messages quote the request URL. The token
  // travels in a header and must not show up there either.
  guarded.Stop();
  for (const auto& [op, message] : AllOperationErrors(repo)) {
    EXPECT_EQ(message.find(secret), std::string::npos) << op << ": " << message;
  }
}

TEST_F(RepositoryTest, UnreachableConsul) {
  // Taken before the server stops, for use in the expected message.
  const std::string url = server_->Url();
  server_->Stop();
  Result<std::map<std::string, std::string>> got = repo_->List("norvane/c-42/labels");
  ASSERT_FALSE(got.ok());
  // The message quotes the whole target: slashes inside the key stay unescaped, and dc comes
  // before recurse.
  EXPECT_EQ(got.error().message().rfind("cannot list keys from consul: GET \"" + url +
                                            "/v1/kv/norvane/c-42/labels?dc=dc3&recurse=\": ",
                                        0),
            0u)
      << got.error().message();
}

TEST_F(RepositoryTest, ConcurrentOperations) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  // Threads count failures here, and the total is checked once at the end; a fatal assertion in a
  // thread would leave only its lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // The trailing slash keeps each thread's listing to its own keys.
      const std::string prefix = "load/" + std::to_string(t) + "/";
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = prefix + std::to_string(i);
        // Unique for each thread and round, since rounds stay below 1000: thread 3 in round 7
        // writes "value 3007". A read that got another request's answer would not match.
        const std::string value = "value " + std::to_string(t * 1000 + i);
        if (!repo_->Set(key, value).ok()) ++failures;
        Result<std::string> got = repo_->Get(key);
        if (!got.ok() || *got != value) ++failures;
        Result<std::map<std::string, std::string>> list = repo_->List(prefix);
        // After round i the thread has stored keys 0 to i, which makes i + 1 entries.
        if (!list.ok() || list->size() != static_cast<size_t>(i + 1)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 keys each leave 200 keys.
  EXPECT_EQ(server_->Keys().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace norvane::consul
