#include "setup/testing/FakeMessageBox.h"

#include <stdexcept>

namespace tg::setup {

void FakeMessageBox::present(QWidget* window, const Alert& alert, Completion completion) {
  shown_.push_back({window, window != nullptr, alert, std::move(completion), false});
}

QStringList FakeMessageBox::messages() const {
  QStringList all;
  for (const Shown& s : shown_) all.append(s.alert.message);
  return all;
}

QString FakeMessageBox::lastMessage() const {
  return shown_.empty() ? QString() : shown_.back().alert.message;
}

void FakeMessageBox::press(int button) {
  for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
    if (it->answered) continue;
    it->answered = true;
    // Copied: the completion may show further alerts, which grows the list.
    Completion completion = it->completion;
    if (completion) completion(button);
    return;
  }
  throw std::logic_error("no alert is waiting for an answer");
}

}  // namespace tg::setup
