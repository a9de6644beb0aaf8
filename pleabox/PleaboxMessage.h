// One message of the daemon, as read from the message file.
#pragma once

#include <QString>

namespace tg::pleabox {

class PleaboxMessage {
 public:
  enum class Kind {
    Gameover,    // free time is ending; the child may ask for more
    Allowed,     // the request for more time was granted
    Denied,      // the request was refused
    Timeout,     // no decision came in time
    MonitorOff,  // free time has begun
    Breaktime,   // a mandatory break has begun; detail: its end as "hh:mm a"
    ScreenTime,  // the allowance is used up or the screen-off window has come
    KillTabs,    // a browser tab was closed
    Offline,     // free time is ending without a connection; more time cannot be asked for
    Unknown,     // a text that is none of the above
  };

  // The first line names the message; the second, when there is one, is its detail (the device
  // number of "gameover", the break's end of "breaktime").
  [[nodiscard]] static PleaboxMessage parse(const QString& text);

  Kind kind() const { return kind_; }
  const QString& detail() const { return detail_; }
  // Whether the child may answer by asking for more time.
  bool offersMoreTime() const { return kind_ == Kind::Gameover; }

 private:
  Kind kind_ = Kind::Unknown;
  QString detail_;
};

}  // namespace tg::pleabox
