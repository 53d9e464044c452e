#pragma once

// The first-run setup that fills the main window while the model says
// setup is unfinished: moving into an installed folder, signing in, making
// this computer able to mount Drives, and turning on a first Drive (or
// learning that the account has none yet). Around the stage it shows the
// latest failure, the signed-in account with "Sign Out", and three dots
// that mark the stage. It decides nothing about the next stage: the main
// window gives it the model's step.
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Varnel/Model/AppModel.h"
#include "Varnel/Model/ExtensionRegistration.h"

class QVBoxLayout;

namespace varnel {

// Where the running copy lies, as the move stage names it: a temporary
// copy the system made of a download, a removable disk or disk image, or
// the folder that holds the program.
std::string runningLocationDescription(const std::filesystem::path& program);

class SetupView final : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // Nothing: the desktop's default handler.
    std::function<void(const QUrl&)> openURL;
    // Nothing: the holding folder is opened with the default handler.
    std::function<void(const std::vector<std::filesystem::path>&)> showInFolder;
    // What the approval stage finds missing. Nothing: this computer's
    // check with this installation's mount helper.
    std::function<ExtensionRegistration()> checkExtension;
    std::filesystem::path mountHelper;
    // The running program; empty: this process's.
    std::filesystem::path program;
  };

  SetupView(AppModel& model, AppModel::SetupStep step, Options options = {},
            QWidget* parent = nullptr);

  AppModel::SetupStep step() const { return step_; }
  void setStep(AppModel::SetupStep step);

 private:
  void scheduleRebuild();
  void rebuild();
  void addMoveStage(QVBoxLayout& layout);
  void addLoadingStage(QVBoxLayout& layout);
  void addSignInStage(QVBoxLayout& layout);
  void addApprovalStage(QVBoxLayout& layout);
  void addChooseDriveStage(QVBoxLayout& layout);
  void addNoDrivesStage(QVBoxLayout& layout);
  void addAlert(QVBoxLayout& layout);
  void addAccountRow(QVBoxLayout& layout);
  void addIndicator(QVBoxLayout& layout);
  void openURL(const QUrl& url);

  AppModel& model_;
  AppModel::SetupStep step_;
  Options options_;
  QVBoxLayout* outer_ = nullptr;
  QWidget* content_ = nullptr;
  bool rebuildPending_ = false;
};

}  // namespace varnel
