#include "Varnel/Model/DetachedWait.h"

#include <QMetaObject>

namespace varnel {

void ResumeRelay::post(std::function<void()> resume) {
  MutexLock lock(mu_);
  // Posted under the lock, so the target cannot go between the test and
  // the post; Qt drops what is still queued when the target is destroyed.
  if (target_ != nullptr)
    QMetaObject::invokeMethod(target_, std::move(resume), Qt::QueuedConnection);
}

void ResumeRelay::cut() {
  MutexLock lock(mu_);
  target_ = nullptr;
}

}  // namespace varnel
