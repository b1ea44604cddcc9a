/*
 * Passes each reported node change to the recorder as a Normal Event; any half other than kLabels
 * gets the reason TaintsRestored.
 */
#include "controller/node_events.h"

#include <utility>

namespace norvane::controller {

NodeEvents::NodeEvents(std::shared_ptr<events::Recorder> recorder)
    : recorder_(std::move(recorder)) {}

void NodeEvents::NodeChanged(const handler::NodeChange& change) {
  const char* reason = change.half == handler::Half::kLabels ? "LabelsRestored" : "TaintsRestored";
  recorder_->Record(events::NodeReference(change.node), "Normal", reason, change.summary);
}

}  // namespace norvane::controller
