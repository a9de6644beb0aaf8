// The application's own seam for alerts and questions: every sheet of the setup screens goes
// through it, so tests can read what was asked and answer it.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace tg::setup {

class MessageBox {
 public:
  enum class Style { Critical, Informational, ApplicationIcon };
  struct Alert {
    QString message;
    Style style = Style::Critical;
    // Button titles in order; empty: the platform's one default button.
    QStringList buttons;
  };
  // Receives the index of the button pressed (0 first button, 1 second), -1 for any other end.
  using Completion = std::function<void(int)>;

  virtual ~MessageBox() = default;
  // Presents the alert modal to the window (a sheet on macOS) and returns at once; the
  // completion runs later, when the alert is answered. window may be null (application-modal).
  virtual void present(QWidget* window, const Alert& alert, Completion completion) = 0;
};

// QMessageBox, window-modal. A fresh box for every alert, so buttons of one alert never show up
// on another.
class QtMessageBox final : public MessageBox {
 public:
  void present(QWidget* window, const Alert& alert, Completion completion) override;
};

}  // namespace tg::setup
