/*
 * Rebuilds a section by dropping the old content widget and calling the builder on a fresh one.
 * scheduleRebuild queues a single rebuildNow and ignores further requests until that call runs.
 */
#include "Varnel/Views/LiveSection.h"

#include <QMetaObject>

namespace varnel {

LiveSection::LiveSection(Builder build, QWidget* parent)
    : QWidget(parent), build_(std::move(build)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  rebuildNow();
}

void LiveSection::scheduleRebuild() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      this, [this] { rebuildNow(); }, Qt::QueuedConnection);
}

void LiveSection::rebuildNow() {
  scheduled_ = false;
  if (content_) {
    content_->hide();
    layout_->removeWidget(content_);
    // Hidden and taken out of the layout now, but deleted later, because the control whose signal
    // led here may still be running.
    content_->deleteLater();
  }
  auto* content = new QWidget(this);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  build_(content, inner);
  layout_->addWidget(content);
  content_ = content;
  // A builder that adds nothing hides the whole section.
  setVisible(inner->count() > 0);
}

}  // namespace varnel
