#include "app/leader_work.h"

#include <thread>
#include <utility>

namespace norvane::app {

// Shared with the term's threads, which are never joined and may outlive the term.
struct LeaderWork::Term {
  std::shared_ptr<LeaderOnlyClient> gate;
  StopSignal stop;
  std::shared_ptr<manifestkeeper::ManifestKeeper> keeper;
};

LeaderWork::LeaderWork(log::Logger logger, std::shared_ptr<kube::Client> client,
                       ControllerFactory new_controller, KeeperFactory new_keeper)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      new_controller_(std::move(new_controller)),
      new_keeper_(std::move(new_keeper)) {}

void LeaderWork::Start() {
  std::lock_guard lock(mutex_);
  if (term_ != nullptr) return;
  auto term = std::make_shared<Term>();
  term->gate = std::make_shared<LeaderOnlyClient>(client_, logger_);
  term->gate->Open();
  Result<std::shared_ptr<controller::Controller>> controller = new_controller_(term->gate);
  if (controller.ok()) {
    std::thread([term, controller = *controller] {
      // The term's end drops the Events still waiting: this host no longer writes them.
      controller->Run(term->stop, controller::Controller::OnStop::kDrop);
    }).detach();
  } else {
    logger_.Error("failed to init controller", controller.error());
  }
  term->keeper = new_keeper_(term->gate);
  std::thread([keeper = term->keeper] { keeper->Run(); }).detach();
  term_ = std::move(term);
}

void LeaderWork::Stop() {
  std::lock_guard lock(mutex_);
  if (term_ == nullptr) return;
  term_->gate->Close();
  term_->stop.close();
  term_->keeper->Cancel();
  term_ = nullptr;
}

}  // namespace norvane::app
