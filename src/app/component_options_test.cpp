/*
 * Checks that settings from an AppConfig arrive in the right option of the right component.
 * DistinctSettings fills a configuration with values that differ from field to field, and the
 * first test passes it through the controller, watcher, store and elector functions and compares
 * the results one by one. The second test covers the manifest keeper, whose apply_stored_state is
 * derived from the storage kind instead of being copied from a setting.
 */
#include "app/component_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_env/fake_env.h"

namespace norvane::app {
namespace {

using namespace std::chrono_literals;

// Every setting a component takes, each with a value of its own, so a crossed wire shows.
config::AppConfig DistinctSettings() {
  // Events is left at its default, which the first test relies on to see the controller's events
  // option empty.
  config::AppConfig c;
  c.Kubernetes.AdminConfigPath = "/etc/admin.conf";
  // The one number that two components receive: both the controller and the secret watcher must
  // report 9 s.
  c.Kubernetes.RequestTimeout = 9;
  c.Controller = {.EventHandlerResyncPeriod = 31,
                  .ConfigMapRequestInterval = 11,
                  .PatchLabelsAttempts = 7,
                  .ProtectedTaintKeys = {"example.com/maintenance"}};
  c.Consul = {.Address = "consul:8500", .Token = "t", .Datacenter = "dc1"};
  // The watcher's resync period is 121 against the controller's 31, so reading the same-named
  // field of the wrong section fails the test.
  c.SecretWatcher = {.EventHandlerResyncPeriod = 121,
                     .AuditLogs = {.Enabled = true,
                                   .SecretName = "audit",
                                   .FluentBitTemplatePath = "/etc/tpl",
                                   .FluentBitConfigPath = "/etc/out.conf",
                                   .CACertFilePath = "/etc/ca.crt"}};
  c.LeaderElection = {.Enabled = true,
                      .LeaseNamespace = "norvane-system",
                      .LeaseName = "norvane-leader",
                      .Identity = "host-a",
                      .LeaseDuration = 17,
                      .RenewDeadline = 13,
                      .RetryPeriod = 3};
  return c;
}

TEST(ComponentOptions, EachSettingReachesItsComponent) {
  const config::AppConfig c = DistinctSettings();

  const controller::Options controller = ControllerOptions(c);
  EXPECT_EQ(controller.resync_period, 31s);
  EXPECT_EQ(controller.state_update_interval, 11s);
  EXPECT_EQ(controller.patch_attempts, 7);
  EXPECT_EQ(controller.protected_taint_keys, std::vector<std::string>{"example.com/maintenance"});
  EXPECT_EQ(controller.request_timeout, 9s);
  EXPECT_FALSE(controller.events.has_value());
  // Works on a copy, so the later checks still run on the unchanged settings.
  config::AppConfig with_events = c;
  with_events.Events.Enabled = true;
  const std::optional<events::RecorderOptions> events = ControllerOptions(with_events).events;
  // Stops the test here if the option is empty, since the next lines dereference it.
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->component, "norvane");
  // The recorder gets the configured identity as it is, without the random suffix that
  // ElectorOptions adds.
  EXPECT_EQ(events->instance, "host-a");

  const watcher::Options watcher = SecretWatcherOptions(c);
  EXPECT_EQ(watcher.resync_period, 121s);
  EXPECT_TRUE(watcher.audit_logs_enabled);
  EXPECT_EQ(watcher.audit_logs.secret_name, "audit");
  EXPECT_EQ(watcher.audit_logs.paths.fluent_bit_template_path, "/etc/tpl");
  EXPECT_EQ(watcher.audit_logs.paths.fluent_bit_config_path, "/etc/out.conf");
  EXPECT_EQ(watcher.audit_logs.paths.ca_cert_file_path, "/etc/ca.crt");
  EXPECT_EQ(watcher.request_timeout, 9s);

  const StorageOptions store = StoreOptions(c, manifests::StorageKind::kKeyValue);
  EXPECT_EQ(store.kind, manifests::StorageKind::kKeyValue);
  EXPECT_EQ(store.consul.Address, "consul:8500");
  EXPECT_EQ(store.consul.Token, "t");
  EXPECT_EQ(store.consul.Datacenter, "dc1");
  EXPECT_EQ(store.protected_taint_keys, std::vector<std::string>{"example.com/maintenance"});

  testing::FakeEnv env;
  const kube::LeaderElectionOptions election = ElectorOptions(c, env);
  EXPECT_EQ(election.lease_namespace, "norvane-system");
  EXPECT_EQ(election.lease_name, "norvane-leader");
  // The pattern has to match the whole string, so a longer or shorter suffix, or an upper-case
  // digit, fails.
  EXPECT_THAT(election.identity, ::testing::MatchesRegex("host-a_[0-9a-f]{8}"));
  // Two processes of one configuration are two candidates.
  EXPECT_NE(ElectorOptions(c, env).identity, election.identity);
  EXPECT_EQ(election.lease_duration, 17s);
  EXPECT_EQ(election.renew_deadline, 13s);
  EXPECT_EQ(election.retry_period, 3s);
}

// The kind is an argument and not part of the configuration, so both cases use the same settings
// and differ in the kind alone.
TEST(ComponentOptions, KeeperAppliesStoredStateOnlyFromTheKeyValueStore) {
  struct Case {
    manifests::StorageKind kind;
    bool apply_stored_state;
  };
  for (const Case& c : {Case{manifests::StorageKind::kConfigMap, false},
                        Case{manifests::StorageKind::kKeyValue, true}}) {
    const manifestkeeper::Options keeper = KeeperOptions(DistinctSettings(), c.kind);
    EXPECT_EQ(keeper.kubeconfig, "/etc/admin.conf");
    EXPECT_EQ(keeper.apply_stored_state, c.apply_stored_state);
  }
}

}  // namespace
}  // namespace norvane::app
