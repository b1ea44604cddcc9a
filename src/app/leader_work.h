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
// manifest keeper for each term of leadership. Start comes from the elector's callbacks, Stop
// from them or from the runner's stop, so neither waits for the work itself.
class LeaderWork {
 public:
  // How terms end, which decides how much a term's work may still do once it is told to stop.
  enum class Terms {
    // Elected terms end while the process goes on: each term writes through a gate of its
    // own, closed at its end, and its ended work drops the Events waiting and ends a pass early.
    kElected,
    // One term lasts the process's whole life: its work writes through the client itself, and
    // at the stop finishes the pass in hand and the Events waiting.
    kLifelong,
  };

  // Each builds a term's part over the term's client, whose writes end with the term.
  using ControllerFactory =
      std::function<Result<std::shared_ptr<controller::Controller>>(std::shared_ptr<kube::Client>)>;
  using KeeperFactory =
      std::function<std::shared_ptr<manifestkeeper::ManifestKeeper>(std::shared_ptr<kube::Client>)>;

  // `client` is what each term's gate forwards to.
  LeaderWork(log::Logger logger, std::shared_ptr<kube::Client> client,
             ControllerFactory new_controller, KeeperFactory new_keeper, Terms terms);
  LeaderWork(const LeaderWork&) = delete;
  LeaderWork& operator=(const LeaderWork&) = delete;

  // Starts a term's controller and keeper on threads of their own, an elected term's behind a
  // new gate.
  void Start();

  // Ends the term, if one runs. An elected term's gate closes for good first, so nothing of
  // the term is written from here on; then its parts are told to end. Returns at once: a part
  // busy with a request or a pass ends on its own thread.
  void Stop();

 private:
  struct Term;

  const log::Logger logger_;
  const std::shared_ptr<kube::Client> client_;
  const ControllerFactory new_controller_;
  const KeeperFactory new_keeper_;
  const Terms terms_;
  std::mutex mutex_;
  std::shared_ptr<Term> term_;  // guarded by mutex_; null between terms
};

}  // namespace norvane::app
