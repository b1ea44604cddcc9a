/*
 * Parses the command line and runs one of three things: the offline check, the plan, or, without a
 * subcommand, the controller. The options are bound to local variables that parsing fills in, so
 * they are read only afterwards. RootAction loads the configuration before it builds the logger
 * from it; failures up to that point go to stderr and end the process, later ones go to the log.
 */
#include "app/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/check.h"
#include "app/hangup.h"
#include "app/plan.h"
#include "app/runner.h"
#include "app/version.h"
#include "base/cut.h"
#include "config/config.h"
#include "log/logger.h"

namespace norvane::app {
namespace {

// Being noreturn, it lets callers use a Result right after the check that calls this. std::exit
// doesn't run the destructors of local objects.
[[noreturn]] void exitWithErr(const Error& error) {
  // The message may quote a configured value whole.
  std::fprintf(stderr, "application is exiting after error: %s\n", Cut(error.message()).c_str());
  std::exit(1);
}

void RootAction(const std::string& cfgFile) {
  // The keyword "struct" is needed because the function stat hides the type of the same name.
  struct stat info {};
  if (stat(cfgFile.c_str(), &info) != 0) {
    exitWithErr(Error::Wrap("config file " + cfgFile + " can't be read",
                            Error("stat " + cfgFile + ": " + std::strerror(errno))));
  }
  if (Status loaded = config::InitFromFile(cfgFile); !loaded.ok()) exitWithErr(loaded.error());

  // Valid only now that InitFromFile has succeeded.
  const config::LogConfig& settings = config::Config().Log;
  Result<log::Logger> logger = log::InitLogger(
      {.File = settings.File, .UseStdout = settings.UseStdout, .Debug = settings.Debug});
  if (!logger.ok()) exitWithErr(logger.error());
  logger->Info("Starting norvane", "version", Version(), "commit", Commit());
  // A misspelt key would otherwise leave its setting at the default without a word.
  for (const std::string& key : config::Config().UnknownKeys) {
    logger->Warn("unknown configuration key ignored", "key", key, "file", cfgFile);
  }
  // Set up before the controller starts, and only once there is a logger to reopen.
  ReopenLogOnHangup(*logger);

  if (Status run = RunController(*logger); !run.ok()) {
    logger->Fatal("error starting norvane app", "err", run.error());
  }
  logger->Sync();
}

// Positional arguments are accepted and ignored, so the usage line offers only the flags and,
// where there are any, the subcommands.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = get_label("Usage") + ": " + name + " [" + get_label("OPTIONS") + "]";
    // With a filter, CLI11 searches the registered subcommands; without arguments the call would
    // list those parsed, which says nothing about what can be offered.
    if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_disabled(); }).empty()) {
      usage += " [" + get_label("SUBCOMMAND") + "]";
    }
    return usage + "\n";
  }
};

}  // namespace

int RunRootCommand(int argc, char** argv) {
  CLI::App root("k8s-controller that watches and keeps objects desired state", "norvane");
  std::string cfgFile = "/etc/norvane/norvane.yaml";
  root.add_option("--config", cfgFile, "path to application config")->capture_default_str();
  root.set_version_flag("--version", VersionText(), "print the version and exit");
  // Positional arguments are accepted and ignored.
  std::vector<std::string> ignored;
  // The empty group name hides this option from the help.
  root.add_option("args", ignored)->group("");
  // This and the failure message are set before any subcommand is added, because CLI11 copies them
  // from the parent when it creates one.
  root.formatter(std::make_shared<UsageFormatter>());
  // A command-line error is followed by the usage text.
  root.failure_message(CLI::FailureMessage::help);

  CheckOptions check_options;
  CLI::App* check = root.add_subcommand(
      "check", "validate the configuration and desired-state documents offline");
  // Each command binds --config to its own variable: "norvane plan --config x" sets
  // plan_options.config and leaves cfgFile alone.
  check->add_option("--config", check_options.config, "configuration file to check");
  check->add_option("--labels", check_options.labels, "labels document (repeatable)");
  check->add_option("--taints", check_options.taints, "taints document (repeatable)");
  check
      ->add_option("--store", check_options.store,
                   "document form: configMap (group map) or kv (one group per file); default: "
                   "the configuration's manifest_repository")
      ->check(CLI::IsMember({"configMap", "kv"}));

  PlanOptions plan_options;
  CLI::App* plan = root.add_subcommand(
      "plan", "show what the next pass would change on every node; writes nothing");
  plan->add_option("--config", plan_options.config, "path to application config")
      ->capture_default_str();
  plan->add_option("--output", plan_options.output, "text or json")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));
  plan->add_flag("--all", plan_options.all, "list the nodes that need no change too");

  // CallForHelp and CallForVersion derive from ParseError, so they must be caught first; otherwise
  // --help would end with an error status. For both, exit prints the text and returns 0.
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return root.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return root.exit(version);
  } catch (const CLI::ParseError& error) {
    // Called for the message and help it prints; its return value is dropped in favour of the
    // codes below.
    root.exit(error);
    std::cerr << error.what() << std::endl;
    // check tells a usage error (2) from errors it found (1); for plan, 2 means changes.
    return check->parsed() ? 2 : 1;
  }
  if (check->parsed()) return RunCheck(check_options, std::cout, std::cerr);
  if (plan->parsed()) return RunPlan(plan_options, std::cout, std::cerr);
  // Failures in loading the configuration or creating the logger exit with 1 inside the call and
  // never reach the return.
  RootAction(cfgFile);
  return 0;
}

}  // namespace norvane::app
