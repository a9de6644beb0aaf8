// For demonstrations, where nobody sits at the screen: a picture of the window each time it
// shows a message, and a child who asks for more time by itself when a message offers it.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>

#include "pleabox/Pleabox.h"

namespace tg::pleabox {

class PleaboxCapture : public QObject {
  Q_OBJECT

 public:
  // Saves the window as a PNG picture in the folder (which must exist) whenever it shows a
  // message, the one shown already included, named "NNN-kind.png", its number one above the
  // highest in the folder (several Pleabox processes may write into one folder: the numbers
  // tell the order shown, and none overwrites another's picture).
  // Prints "Captured PATH" or why no picture was saved.
  PleaboxCapture(Pleabox& window, std::filesystem::path folder, Pleabox::PrintLine printLine);

  // The file name's word for a kind of message ("gameover", "breaktime", ...).
  [[nodiscard]] static QString kindName(PleaboxMessage::Kind kind);

 private slots:
  void capture();

 private:
  Pleabox& window_;
  std::filesystem::path folder_;
  Pleabox::PrintLine printLine_;
};

// Each time the window shows a message that offers more time, reads the child's script, a file
// holding "ask SECONDS", and presses "ask for more time" after those seconds of the scaled time
// (the time scale is a factor to real time), as a child at the screen would, unless another
// message has come meanwhile. Any other content of the file, or none, leaves the window alone,
// so the script can be changed while the day goes on.
void followChildScript(Pleabox& window, std::filesystem::path script, double timeScale);

// The delay of a script's text "ask SECONDS" at the time scale; nothing for any other text.
[[nodiscard]] std::optional<std::chrono::milliseconds> askDelayOf(const QString& script,
                                                                  double timeScale);

}  // namespace tg::pleabox
