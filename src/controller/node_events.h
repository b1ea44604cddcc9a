#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "events/recorder.h"
#include "handler/observer.h"

namespace norvane::controller {

// Each change the node handlers make becomes an Event on the Node, so `kubectl describe node`
// tells why a label or a taint came back: reason LabelsRestored or TaintsRestored, the change
// as message.
class NodeEvents final : public handler::Observer {
 public:
  explicit NodeEvents(std::shared_ptr<events::Recorder> recorder);

  void StateRead(handler::Half, const std::map<std::string, std::size_t>&) override {}
  void NodeChanged(const handler::NodeChange& change) override;

 private:
  const std::shared_ptr<events::Recorder> recorder_;
};

}  // namespace norvane::controller
