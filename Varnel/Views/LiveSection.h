#pragma once

// A part of a view that is built from the model and built again whenever
// one of the model's signals it follows fires. Rebuilds are queued and
// merged, so a burst of changes draws once, and a control that started the
// change is never deleted inside its own signal.
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

namespace varnel {

class LiveSection final : public QWidget {
  Q_OBJECT

 public:
  // `build` fills the fresh content widget's vertical layout.
  using Builder = std::function<void(QWidget* content, QVBoxLayout* layout)>;

  explicit LiveSection(Builder build, QWidget* parent = nullptr);

  // Rebuilds after `signal` of `sender` fires.
  template <typename Sender, typename Signal>
  void follow(Sender* sender, Signal signal) {
    connect(sender, signal, this, &LiveSection::scheduleRebuild);
  }
  void scheduleRebuild();
  void rebuildNow();

 private:
  Builder build_;
  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  bool scheduled_ = false;
};

}  // namespace varnel
