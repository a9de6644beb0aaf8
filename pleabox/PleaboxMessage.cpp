/*
 * Turns the raw text of the message file into a kind and a detail by an exact, case-sensitive
 * look-up of its first line; lines after the second are ignored.
 */
#include "pleabox/PleaboxMessage.h"

#include <QStringList>

#include <array>
#include <utility>

namespace tg::pleabox {

PleaboxMessage PleaboxMessage::parse(const QString& text) {
  static const std::array<std::pair<const char*, Kind>, 9> kNames = {{
      {"gameover", Kind::Gameover},
      {"allowed", Kind::Allowed},
      {"denied", Kind::Denied},
      {"timeout", Kind::Timeout},
      {"monitoroff", Kind::MonitorOff},
      {"breaktime", Kind::Breaktime},
      {"screentime", Kind::ScreenTime},
      {"killtabs", Kind::KillTabs},
      {"offline", Kind::Offline},
  }};
  QString normalized = text;
  normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  const QStringList lines = normalized.split(QLatin1Char('\n'));
  const QString name = lines.value(0).trimmed();

  PleaboxMessage message;
  for (const auto& [known, kind] : kNames) {
    if (name == QLatin1String(known)) message.kind_ = kind;
  }
  // "breaktime\r\n03:15 PM" gives Breaktime with "03:15 PM"; value(1) yields an empty string when
  // there is no second line, and an unknown name keeps no detail.
  if (message.kind_ != Kind::Unknown) message.detail_ = lines.value(1).trimmed();
  return message;
}

}  // namespace tg::pleabox
