#include "app/leader_work.h"

#include <thread>
#include <utility>

namespace norvane::app {

// Shared with the term's threads, which are never joined and may outlive the term.
struct LeaderWork::Term {
  std::shared_ptr<LeaderOnlyClient> gate;  // of an elected term only
  StopSignal stop;
  std::shared_ptr<manifestkeeper::ManifestKeeper> keeper;
};

LeaderWork::LeaderWork(log::Logger logger, std::shared_ptr<kube::Client> client,
                       ControllerFactory new_controller, KeeperFactory new_keeper, Terms terms)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      new_controller_(std::move(new_controller)),
      new_keeper_(std::move(new_keeper)),
      terms_(terms) {}

void LeaderWork::Start() {
  std::lock_guard lock(mutex_);
  if (term_ != nullptr) return;
  auto term = std::make_shared<Term>();
  std::shared_ptr<kube::Client> client = client_;
  if (terms_ == Terms::kElected) {
    term->gate = std::make_shared<LeaderOnlyClient>(client_, logger_);
    term->gate->Open();
    client = term->gate;
  }
  Result<std::shared_ptr<controller::Controller>> controller = new_controller_(client);
  if (controller.ok()) {
    // The end of an elected term drops the Events still waiting: this host no longer writes
    // them.
    const auto on_stop = terms_ == Terms::kElected ? controller::Controller::OnStop::kDrop
                                                   : controller::Controller::OnStop::kDrain;
    std::thread([term, controller = *controller, on_stop] {
      controller->Run(term->stop, on_stop);
    }).detach();
  } else {
    logger_.Error("failed to init controller", controller.error());
  }
  term->keeper = new_keeper_(std::move(client));
  std::thread([keeper = term->keeper] { keeper->Run(); }).detach();
  term_ = std::move(term);
}

void LeaderWork::Stop() {
  std::lock_guard lock(mutex_);
  if (term_ == nullptr) return;
  if (terms_ == Terms::kElected) {
    term_->gate->Close();
    term_->stop.Close();
    term_->keeper->Cancel();
  } else {
    term_->keeper->Stop();
    term_->stop.Close();
  }
  term_ = nullptr;
}

}  // namespace norvane::app
