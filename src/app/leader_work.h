#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/leader_only_client.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "controller/controller.h"
#include "kube/client.h"
#include "log/logger.h"
#include "manifestkeeper/manifest_keeper.h"

namespace norvane::app {

// The cluster-wide work, run only while this host leads: a fresh node event controller and
// manifest keeper for each term of leadership, each term writing through a gate of its own.
// Start and Stop come from the elector's callbacks, so neither waits for the work itself.
class LeaderWork {
 public:
  // Each builds a term's part over the term's client, whose writes end with the term.
  using ControllerFactory =
      std::function<Result<std::shared_ptr<controller::Controller>>(std::shared_ptr<kube::Client>)>;
  using KeeperFactory =
      std::function<std::shared_ptr<manifestkeeper::ManifestKeeper>(std::shared_ptr<kube::Client>)>;

  // `client` is what each term's gate forwards to.
  LeaderWork(log::Logger logger, std::shared_ptr<kube::Client> client,
             ControllerFactory new_controller, KeeperFactory new_keeper);
  LeaderWork(const LeaderWork&) = delete;
  LeaderWork& operator=(const LeaderWork&) = delete;

  // Opens a new gate and starts a term's controller and keeper on threads of their own.
  void Start();

  // Closes the term's gate for good first, so nothing of the term is written from here on,
  // then tells its parts to end. Returns at once: a part busy with a request or a pass ends
  // on its own thread.
  void Stop();

 private:
  struct Term;

  const log::Logger logger_;
  const std::shared_ptr<kube::Client> client_;
  const ControllerFactory new_controller_;
  const KeeperFactory new_keeper_;
  std::mutex mutex_;
  std::shared_ptr<Term> term_;  // guarded by mutex_; null between terms
};

}  // namespace norvane::app
