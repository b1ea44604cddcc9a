/*
 * Calls the start callback on Run's own thread, then blocks there until the stop signal closes.
 */
#include "app/lifelong_leader.h"

#include <utility>

namespace norvane::app {

LifelongLeader::LifelongLeader(std::function<void()> on_started_leading)
    : on_started_leading_(std::move(on_started_leading)) {}

void LifelongLeader::Run(const StopSignal& stop) {
  on_started_leading_();
  stop.Wait();
}

}  // namespace norvane::app
