/*
 * Wires a store, a processor and a reflector into one informer and runs it on two threads. The
 * reflector is given the client, the store and the processor; look-ups go to the store, while
 * handlers and the sync state belong to the processor. Run blocks its caller until the stop signal
 * closes, so it needs a thread of its own, and handlers are added before it starts.
 */
#include "kube/informer.h"

#include <thread>
#include <utility>

#include "base/strings.h"
#include "kube/internal/decode.h"
#include "kube/internal/processor.h"
#include "kube/internal/reflector.h"
#include "kube/internal/thread_safe_store.h"

namespace norvane::kube {

using namespace std::chrono_literals;

std::optional<std::string> MetaNamespaceKeyFunc(const ObjectPtr& obj) {
  // The null test comes first because the second test reads through the pointer. A namespace alone
  // makes no key: "kube-system" with an empty name gives nullopt.
  if (!obj || obj->Metadata.Name.empty()) return std::nullopt;
  if (obj->Metadata.Namespace.empty()) return obj->Metadata.Name;
  return obj->Metadata.Namespace + "/" + obj->Metadata.Name;
}

// Each part is held by shared_ptr, so a reflector thread left behind in a request at stop
// still has what it uses when the request returns.
struct SharedInformer::Impl {
  // The processor takes a copy of env; only the reflector, built last, may move from it.
  Impl(std::shared_ptr<Client> client, std::string path, internal::ObjectDecoder decode,
       std::chrono::milliseconds resync, log::Logger logger, std::shared_ptr<Env> env,
       InformerOptions options)
      : store(std::make_shared<internal::ThreadSafeStore>()),
        processor(std::make_shared<internal::Processor>(store, resync, env)),
        reflector(std::make_shared<internal::Reflector>(
            std::move(client), std::move(path), std::move(decode), options, std::move(logger),
            std::move(env), store, processor)) {}

  // Members are initialised in the order declared here, so the store must stay ahead of the
  // processor, and both ahead of the reflector that receives them.
  const std::shared_ptr<internal::ThreadSafeStore> store;
  const std::shared_ptr<internal::Processor> processor;
  const std::shared_ptr<internal::Reflector> reflector;
};

SharedInformer::SharedInformer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedInformer::~SharedInformer() = default;

void SharedInformer::AddEventHandler(ResourceEventHandlerFuncs handler) {
  impl_->processor->AddHandler(std::move(handler));
}

bool SharedInformer::HasSynced() const { return impl_->processor->HasSynced(); }

Result<ObjectPtr> SharedInformer::GetByKey(const std::string& key) const {
  return impl_->store->GetByKey(key);
}

std::vector<ObjectPtr> SharedInformer::List() const { return impl_->store->List(); }

// Shares ownership, so the cache stays readable after the informer is destroyed.
std::shared_ptr<const StoreReader> SharedInformer::GetStore() const { return impl_->store; }

void SharedInformer::Run(const StopSignal& stop) {
  std::shared_ptr<internal::Reflector> reflector = impl_->reflector;
  std::shared_ptr<internal::Processor> processor = impl_->processor;
  // std::thread has no timed join, so this signal tells when the reflector has ended. It is shared
  // because a detached thread closes it after Run has returned.
  auto reflector_done = std::make_shared<StopSignal>();
  std::thread reflecting([reflector, reflector_done] {
    reflector->Run();
    reflector_done->Close();
  });
  std::thread delivery([processor] { processor->Run(); });
  stop.Wait();
  // Both parts are told to stop before either thread is waited for, so they wind down side by
  // side.
  processor->Stop();
  reflector->Stop();
  delivery.join();
  // A watch sees the stop at its next progress call, about once a second (later on a loaded
  // machine); a list request cannot be cut short, so a reflector still busy after 3 s is left
  // to end on its own (it holds what it uses).
  if (reflector_done->WaitFor(3s)) {
    reflecting.join();
  } else {
    // Destroying a std::thread that is still joinable would terminate the process.
    reflecting.detach();
  }
}

std::shared_ptr<SharedInformer> NewNodeInformer(std::shared_ptr<Client> client,
                                                std::chrono::milliseconds resync_period,
                                                log::Logger logger, std::shared_ptr<Env> env,
                                                InformerOptions options) {
  return std::make_shared<SharedInformer>(std::make_shared<SharedInformer::Impl>(
      std::move(client), "/api/v1/nodes", internal::DecodeNode, resync_period, std::move(logger),
      std::move(env), options));
}

std::shared_ptr<SharedInformer> NewSecretInformer(std::shared_ptr<Client> client,
                                                  const std::string& namespace_name,
                                                  std::chrono::milliseconds resync_period,
                                                  log::Logger logger, std::shared_ptr<Env> env,
                                                  InformerOptions options) {
  // Keys carry the namespace even though the path names just one: a Secret is found under
  // "kube-system/audit", not "audit".
  return std::make_shared<SharedInformer>(std::make_shared<SharedInformer::Impl>(
      std::move(client), "/api/v1/namespaces/" + EscapePathSegment(namespace_name) + "/secrets",
      internal::DecodeSecret, resync_period, std::move(logger), std::move(env), options));
}

}  // namespace norvane::kube
