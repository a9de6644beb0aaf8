// The message-box seam for tests: records every alert and lets the test press its buttons.
#pragma once

#include <QPointer>
#include <QWidget>
#include <vector>

#include "setup/MessageBox.h"

namespace tg::setup {

class FakeMessageBox final : public MessageBox {
 public:
  struct Shown {
    QPointer<QWidget> window;
    bool hadWindow = false;
    Alert alert;
    Completion completion;
    bool answered = false;
  };

  void present(QWidget* window, const Alert& alert, Completion completion) override;

  const std::vector<Shown>& shown() const { return shown_; }
  // The messages of every alert shown, in order.
  QStringList messages() const;
  // The message of the last alert, empty when none was shown.
  QString lastMessage() const;
  // Presses the button (0 first, 1 second) on the last alert that is still waiting.
  void press(int button);
  void clear() { shown_.clear(); }

 private:
  std::vector<Shown> shown_;
};

}  // namespace tg::setup
