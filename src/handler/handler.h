#pragma once

#include "kube/objects.h"

namespace norvane::handler {

// The contract of object event handlers. Arguments may be null; an implementation ignores
// kinds it does not handle. Objects belong to an informer's cache: handlers only read them.
// A handler may be called from several threads at once and protects its own state.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ObjectCreated(const kube::ObjectPtr& obj) = 0;
  virtual void ObjectDeleted(const kube::ObjectPtr& obj) = 0;
  virtual void ObjectUpdated(const kube::ObjectPtr& obj_old, const kube::ObjectPtr& obj_new) = 0;
};

}  // namespace norvane::handler
