// The application object's delegate: nothing to do at launch or at termination.
#pragma once

#include <QObject>

namespace tg::setup {

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  void applicationDidFinishLaunching() {}
  void applicationWillTerminate() {}
};

}  // namespace tg::setup
