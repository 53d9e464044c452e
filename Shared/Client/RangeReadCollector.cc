#include "Shared/Client/RangeReadCollector.h"

#include <algorithm>

namespace varnel {

RangeReadCollector::Collected RangeReadCollector::collect(
    HttpSession& session, const HttpRequest& request, std::size_t bodyLimit,
    std::function<bool(long status)> acceptsStatus, std::stop_token stop, BodyConsumer consume) {
  std::uint64_t id;
  std::shared_ptr<Collection> collection = std::make_shared<Collection>();
  collection->bodyLimit = bodyLimit;
  collection->acceptsStatus = std::move(acceptsStatus);
  collection->consume = std::move(consume);
  // Reserved up front so an accepted body is appended without growing; a
  // length beyond any block size is not reserved whole, so a wrong argument
  // cannot ask for memory the reply will never fill.
  if (!collection->consume) {
    collection->body.reserve(std::min<std::size_t>(bodyLimit, kLargestReservation));
  }
  {
    MutexLock lock(lock_);
    id = nextId_++;
    collections_[id] = collection;
  }
  struct Unregister {
    RangeReadCollector* self;
    std::uint64_t id;
    ~Unregister() {
      MutexLock lock(self->lock_);
      self->collections_.erase(id);
    }
  } unregister{this, id};

  HttpSession::BodySink sink = [this, id](const HttpResponse& head, std::string_view bytes) {
    return receive(id, head, bytes);
  };
  HttpResponse response = session.perform(request, stop, sink);

  MutexLock lock(lock_);
  Collected collected;
  collected.response = std::move(response);
  collected.body = std::move(collection->body);
  collected.bodyBytes = collection->consume ? collection->consumed : collected.body.size();
  collected.overflowed = collection->overflowed;
  return collected;
}

bool RangeReadCollector::receive(std::uint64_t id, const HttpResponse& head,
                                 std::string_view bytes) {
  std::shared_ptr<Collection> consuming;
  {
    MutexLock lock(lock_);
    auto it = collections_.find(id);
    if (it == collections_.end() || it->second->cutOff) return false;
    Collection& c = *it->second;
    if (!c.consume || !c.acceptsStatus(head.status)) return keep(c, head, bytes);
    if (c.consumed + bytes.size() > c.bodyLimit) {
      c.cutOff = true;
      c.overflowed = true;
      return false;
    }
    c.consumed += bytes.size();
    consuming = it->second;
  }
  // Outside the lock: the consumer writes files, and other transfers of the
  // client must not wait for that.
  consuming->consume(bytes);
  return true;
}

bool RangeReadCollector::keep(Collection& c, const HttpResponse& head, std::string_view bytes) {
  const bool accepted = c.acceptsStatus(head.status);
  const std::size_t limit = accepted ? c.bodyLimit : kRefusedBodyLimit;
  if (c.body.size() + bytes.size() <= limit) {
    c.body.append(bytes);
    return true;
  }
  c.body.append(bytes.substr(0, limit - std::min(limit, c.body.size())));
  c.cutOff = true;
  c.overflowed = accepted;
  return false;
}

std::size_t RangeReadCollector::transfersInFlight() const {
  MutexLock lock(lock_);
  return collections_.size();
}

}  // namespace varnel
